// SPDX-License-Identifier: MIT
// A directory of a test's own, removed with everything in it when the test
// leaves its scope, an early ASSERT included.
#pragma once

#include <string>
#include <string_view>

namespace ce::test {

// $TMPDIR, or /tmp where it is unset or empty.
std::string temp_root();

class TempDir {
 public:
  // A new directory <temp_root()>/<prefix>-XXXXXX.
  explicit TempDir(std::string_view prefix = "ce-events-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of name inside the directory.
  std::string operator/(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace ce::test
