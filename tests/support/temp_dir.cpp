// SPDX-License-Identifier: MIT
#include "support/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace ce::test {

std::string temp_root() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

TempDir::TempDir(std::string_view prefix)
    : path_(temp_root() + "/" + std::string(prefix) + "-XXXXXX") {
  // mkdtemp replaces the six X's in place, so path_ must be writable here and holds the real name
  // afterwards.
  if (mkdtemp(path_.data()) == nullptr)
    throw std::runtime_error("mkdtemp " + path_ + ": " + std::strerror(errno));
}

TempDir::~TempDir() {
  // With an error_code a failed removal is dropped; an exception out of a destructor would end the
  // test program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::operator/(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

}  // namespace ce::test
