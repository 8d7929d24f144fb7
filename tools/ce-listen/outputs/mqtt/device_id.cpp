// SPDX-License-Identifier: MIT
#include "outputs/mqtt/device_id.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ce/receive/error.h"
#include "outputs/mqtt/machine_id.h"

namespace ce::listen::mqtt {

namespace {

std::string reason(const std::string& path, int error) {
  return ce::receive::printable(path) + ": " + std::strerror(error);
}

// The id in path, or empty with errno set (EINVAL: not an id).
std::string read_id(const std::string& path) {
  // O_NONBLOCK keeps a FIFO at this path from holding the open until a writer comes.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  char text[64];
  ssize_t n;
  do n = read(fd, text, sizeof text);
  while (n < 0 && errno == EINTR);
  // close may change errno, so the read's error is kept across it.
  const int error = errno;
  close(fd);
  Id128 id;
  if (n < 0) {
    errno = error;
    return {};
  }
  if (!parse_id128(std::string_view(text, static_cast<size_t>(n)), id)) {
    errno = EINVAL;
    return {};
  }
  return hex(id);
}

}  // namespace

std::string random_id() {
  Id128 id;
  size_t got = 0;
  while (got < id.size()) {
    const ssize_t n = getrandom(id.data() + got, id.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // errno is left as getrandom set it, for state_device_id to put into its reason.
    if (n <= 0) return {};
    got += static_cast<size_t>(n);
  }
  // The version and variant bits of a version 4 UUID: 0xab in byte 6 becomes 0x4b, 0xff in byte 8
  // becomes 0xbf. The other 122 bits stay random.
  id[6] = static_cast<uint8_t>((id[6] & 0x0f) | 0x40);
  id[8] = static_cast<uint8_t>((id[8] & 0x3f) | 0x80);
  return hex(id);
}

std::string state_directory() {
  if (const char* dirs = std::getenv("STATE_DIRECTORY"); dirs != nullptr && *dirs != '\0') {
    const std::string all = dirs;
    // "/a:/b" gives "/a"; without a colon find returns npos and the whole value is taken.
    return all.substr(0, all.find(':'));
  }
  if (access("/etc/openwrt_release", F_OK) == 0) return kOpenWrtStateDirectory;
  return kDefaultStateDirectory;
}

DeviceId state_device_id(const std::string& dir) {
  const std::string path = dir + "/" + kDeviceIdFile;
  if (std::string id = read_id(path); !id.empty()) return {id, path, ""};
  // Only a missing file leads on to making an id. One that is there but unreadable, or holds no
  // id, is reported and left as it is.
  if (errno != ENOENT) return {"", path, reason(path, errno)};
  // Makes the last directory of the path only; a missing parent is an error.
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return {"", path, reason(dir, errno)};
  const std::string id = random_id();
  if (id.empty()) return {"", path, reason(path, errno)};
  // Written whole under a name of its own, then linked into place: a
  // second ce-listen that made one at the same moment finds the first's.
  const std::string temporary = path + ".new." + std::to_string(getpid());
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return {"", path, reason(path, errno)};
  const std::string text = id + "\n";
  // Synced before the link, so that the final name does not appear ahead of its contents after a
  // power cut.
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       fsync(fd) == 0;
  const int write_error = errno;
  close(fd);
  if (!written) {
    unlink(temporary.c_str());
    return {"", path, reason(path, write_error)};
  }
  // Unlike rename, link does not replace an existing file: it fails with EEXIST, which below
  // counts as success.
  const bool linked = link(temporary.c_str(), path.c_str()) == 0;
  const int link_error = errno;
  unlink(temporary.c_str());
  if (!linked && link_error != EEXIST) return {"", path, reason(path, link_error)};
  // Read back rather than returning the id made above, since the file in place may be another
  // process's.
  if (std::string kept = read_id(path); !kept.empty()) return {kept, path, ""};
  return {"", path, reason(path, errno)};
}

const DeviceId& device_id() {
  static DeviceId id;
  static std::once_flag found;
  // Threads that call at the same time wait here until id is filled in; after that it is only
  // read.
  std::call_once(found, [] {
    const MachineAppId machine = machine_app_id();
    if (!machine.id.empty()) {
      id = {machine.id, kMachineIdFile, ""};
      return;
    }
    id = state_device_id(state_directory());
    // Both sources failed, so the error names both, the machine id's reason first.
    if (id.id.empty()) id.error = machine.error + "; " + id.error;
  });
  return id;
}

}  // namespace ce::listen::mqtt
