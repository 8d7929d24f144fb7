// SPDX-License-Identifier: MIT
#include "support/test_ca.h"

#include <fstream>
#include <stdexcept>

#include "support/process.h"

#ifndef CE_OPENSSL
#define CE_OPENSSL "openssl"
#endif

namespace ce::test {

namespace {

// Throws on a non-zero exit, with openssl's stderr as the reason. Once the program is inserted at
// the front, args[1] is the subcommand, such as "req".
void openssl(std::vector<std::string> args) {
  args.insert(args.begin(), CE_OPENSSL);
  SpawnOptions spawn;
  spawn.host_program = true;
  const Exit e = run(args, std::move(spawn));
  if (e.code != 0) throw std::runtime_error("openssl " + args[1] + ": " + e.err);
}

}  // namespace

// cert_ and key_ are built from dir_, not from the moved-from parameter, so dir_ must stay
// declared before them.
TestCa::TestCa(std::string dir, std::string name)
    : dir_(std::move(dir)), cert_(dir_ + "/" + name + ".crt"),
      key_(dir_ + "/" + name + ".key") {
  // -nodes leaves the key unencrypted, so that issue() can sign with it without a passphrase
  // prompt.
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
           "-nodes", "-days", "2", "-subj", "/CN=" + name, "-keyout", key_, "-out", cert_});
}

TestCa::Issued TestCa::issue(const std::string& name, std::string_view subject_alt_names,
                             const std::string& not_before,
                             const std::string& not_after) const {
  const Issued issued{dir_ + "/" + name + ".crt", dir_ + "/" + name + ".key"};
  const std::string csr = dir_ + "/" + name + ".csr";
  const std::string ext = dir_ + "/" + name + ".ext";
  {
    // The block closes the stream, so the extensions are on disk before openssl reads them.
    std::ofstream out(ext);
    out << "basicConstraints=CA:FALSE\n"
        << "subjectAltName=" << subject_alt_names << "\n";
    if (!out) throw std::runtime_error("writing " + ext);
  }
  openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
           "-nodes", "-subj", "/CN=" + name, "-keyout", issued.key, "-out", csr});
  // not_before alone decides: when it is empty, not_after is not looked at.
  if (not_before.empty()) {
    openssl({"x509", "-req", "-in", csr, "-CA", cert_, "-CAkey", key_, "-CAcreateserial",
             "-days", "2", "-extfile", ext, "-out", issued.cert});
    return issued;
  }
  // Dates of one's choosing: openssl ca, with a database of its own for
  // this one certificate.
  const std::string db = dir_ + "/" + name + ".db";
  const std::string config = dir_ + "/" + name + ".cnf";
  {
    // openssl ca wants its database to exist, even empty, and a serial file to take the
    // certificate's number from.
    std::ofstream(db + ".index").close();
    std::ofstream(db + ".serial") << "01\n";
    std::ofstream out(config);
    out << "[ca]\ndefault_ca = this\n[this]\ndatabase = " << db << ".index\n"
        << "new_certs_dir = " << dir_ << "\nserial = " << db << ".serial\n"
        << "default_md = sha256\npolicy = any\n[any]\ncommonName = supplied\n";
    if (!out) throw std::runtime_error("writing " + config);
  }
  // -batch signs without asking for confirmation, and -notext keeps the readable dump out of the
  // certificate file.
  openssl({"ca", "-batch", "-notext", "-config", config, "-cert", cert_, "-keyfile", key_,
           "-in", csr, "-extfile", ext, "-startdate", not_before, "-enddate", not_after,
           "-out", issued.cert});
  return issued;
}

}  // namespace ce::test
