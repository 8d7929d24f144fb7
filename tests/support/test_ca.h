// SPDX-License-Identifier: MIT
// A certificate authority of a test's own, made with openssl: its
// certificate, and certificates it signs for the host names and addresses
// given, each with its key, as files in a directory.
#pragma once

#include <string>
#include <string_view>

namespace ce::test {

class TestCa {
 public:
  // dir/name.crt and dir/name.key, a new CA with common name name.
  TestCa(std::string dir, std::string name);

  const std::string& cert() const { return cert_; }

  struct Issued {
    std::string cert, key;
  };
  // A certificate for subject_alt_names ("IP:127.0.0.1,DNS:localhost"),
  // signed by this CA, in dir/name.crt and dir/name.key; valid from now for
  // two days, or from not_before to not_after ("20200101000000Z"), which
  // may lie in the past or the future.
  Issued issue(const std::string& name, std::string_view subject_alt_names,
               const std::string& not_before = {}, const std::string& not_after = {}) const;

 private:
  std::string dir_;
  std::string cert_, key_;
};

}  // namespace ce::test
