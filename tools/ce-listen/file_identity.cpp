// SPDX-License-Identifier: MIT
#include "file_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "cli.h"

namespace ce::listen {

namespace {

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;  // for a file not there yet: its name in that folder
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity_of(const std::string& path, int standard) {
  struct stat st;
  if (path == "-") {
    if (fstat(standard, &st) != 0 || S_ISCHR(st.st_mode)) return std::nullopt;
    return Identity{st.st_dev, st.st_ino, {}};
  }
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISCHR(st.st_mode)) return std::nullopt;
    return Identity{st.st_dev, st.st_ino, {}};
  }
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  const std::string name =
      slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || stat(dir.c_str(), &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino, name};
}

std::string named(const std::string& option, const std::string& path,
                  const char* standard) {
  if (path == "-") return option + " " + standard;
  // Appended, not "'" + ...: GCC 12 takes that insert() for a copy that
  // overlaps itself (a false -Wrestrict) in a Release build.
  std::string q = option;
  q += " '";
  q += ce::cli::printable(path);
  q += '\'';
  return q;
}

}  // namespace

void refuse_shared_files(
    const std::string& read,
    const std::vector<std::unique_ptr<OutputConfig>>& outputs) {
  struct Written {
    std::string option, path;
    Identity id;
  };
  std::vector<Written> written;
  for (const auto& c : outputs) {
    const std::string path = c->file();
    if (path.empty()) continue;
    if (const auto id = identity_of(path, STDOUT_FILENO))
      written.push_back({"--" + c->kind(), path, *id});
  }
  if (!read.empty())
    if (const auto r = identity_of(read, STDIN_FILENO))
      for (const Written& w : written) {
        if (!(w.id == *r)) continue;
        if (read != "-" && w.path != "-")
          throw ce::cli::UsageError(
              named(w.option, w.path, "standard output") +
              " is the capture that --read reads: it would be overwritten");
        throw ce::cli::UsageError(
            named(w.option, w.path, "standard output") + " and " +
            named("--read", read, "standard input") +
            " are the same file: it would be overwritten");
      }
  for (size_t i = 0; i < written.size(); ++i)
    for (size_t j = i + 1; j < written.size(); ++j)
      if (written[i].id == written[j].id)
        throw ce::cli::UsageError(
            named(written[i].option, written[i].path, "standard output") +
            " and " +
            named(written[j].option, written[j].path, "standard output") +
            " are the same file: give each output a file of its own");
}

}  // namespace ce::listen
