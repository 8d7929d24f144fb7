// SPDX-License-Identifier: MIT
#include "outputs/mqtt/machine_id.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "outputs/mqtt/sha256.h"

#if CE_HAVE_LIBSYSTEMD
#include <systemd/sd-id128.h>
#endif

namespace ce::listen::mqtt {

#if CE_HAVE_LIBSYSTEMD
const bool kMachineIdByLibsystemd = true;
#else
const bool kMachineIdByLibsystemd = false;
#endif

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The words for a machine id that is there but holds none.
constexpr char kEmpty[] = "empty, or not yet initialized";
constexpr char kInvalid[] = "not a machine id (32 hex digits)";

std::string reason(const std::string& path, const char* why) { return path + ": " + why; }

}  // namespace

// Strips one trailing newline at most, so a second one, or a carriage return, fails the length
// check. On false, id may already hold some of the decoded bytes; use it only after true.
bool parse_id128(std::string_view text, Id128& id) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.size() != 2 * id.size()) return false;
  bool zero = true;
  for (size_t i = 0; i < id.size(); ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The first digit is the high half: "64" gives 6 << 4 | 4 = 0x64.
    id[i] = static_cast<uint8_t>(hi << 4 | lo);
    zero = zero && id[i] == 0;
  }
  return !zero;
}

std::string hex(const Id128& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t b : id) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0xf];
  }
  return text;
}

// The order of the HMAC's arguments matters: base is the key and application the message. Swapped,
// they would give another id than systemd does.
Id128 app_specific(const Id128& base, const Id128& application) {
  const Sha256Digest mac =
      hmac_sha256(base.data(), base.size(), application.data(), application.size());
  Id128 id;
  std::memcpy(id.data(), mac.data(), id.size());
  // A random (version 4) UUID of RFC 4122's variant.
  id[6] = static_cast<uint8_t>((id[6] & 0x0f) | 0x40);
  // Keeps the low six bits and sets the top two to 10, so 0xff becomes 0xbf and the 17th hex digit
  // is 8, 9, a or b.
  id[8] = static_cast<uint8_t>((id[8] & 0x3f) | 0x80);
  return id;
}

MachineAppId machine_app_id_from(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", reason(path, std::strerror(errno))};
  // A valid file has 32 or 33 bytes. A longer one may be cut at 64, but is still too long for
  // parse_id128() and so refused.
  char text[64];
  ssize_t n;
  do n = read(fd, text, sizeof text);
  while (n < 0 && errno == EINTR);
  // Saved before close(), which may itself change errno.
  const int read_error = errno;
  close(fd);
  if (n < 0) return {"", reason(path, std::strerror(read_error))};
  const std::string_view content(text, static_cast<size_t>(n));
  // Tested before parsing, which would report these as invalid; an all-zero id does get kInvalid.
  if (content.empty() || content == "\n" || content == "uninitialized\n")
    return {"", reason(path, kEmpty)};
  Id128 base;
  if (!parse_id128(content, base)) return {"", reason(path, kInvalid)};
  return {hex(app_specific(base, kApplicationId)), ""};
}

MachineAppId machine_app_id() {
#if CE_HAVE_LIBSYSTEMD
  sd_id128_t application;
  std::memcpy(application.bytes, kApplicationId.data(), kApplicationId.size());
  sd_id128_t id;
  const int r = sd_id128_get_machine_app_specific(application, &id);
  // The call returns a negative errno value rather than setting errno, hence -r for strerror().
  if (r < 0) {
    // systemd's ENOMEDIUM: the file is there and holds no id yet.
    const char* why = r == -ENOMEDIUM                  ? kEmpty
                      : r == -EINVAL || r == -EUCLEAN ? kInvalid
                                                       : std::strerror(-r);
    return {"", reason(kMachineIdFile, why)};
  }
  Id128 bytes;
  std::memcpy(bytes.data(), id.bytes, bytes.size());
  return {hex(bytes), ""};
#else
  return machine_app_id_from(kMachineIdFile);
#endif
}

}  // namespace ce::listen::mqtt
