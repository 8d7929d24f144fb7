// SPDX-License-Identifier: MIT
// This machine's id as ce-listen shows it to a broker: never the machine
// id itself, which machine-id(5) asks applications to keep to themselves,
// but an id derived from it for ce-listen alone, as systemd derives one
// for an application (sd_id128_get_machine_app_specific): HMAC-SHA256 of
// ce-listen's fixed application id, keyed by the machine id, its first
// 16 bytes made a version 4 UUID. The same on every start, different on
// every machine, and the machine id cannot be learnt from it;
// `systemd-id128 machine-id --app-specific=64cb6b71c008453780f0af261bf3494e`
// shows the same 32 hex digits.
//
// Built with libsystemd, systemd's own function reads and derives it;
// without, this file reads /etc/machine-id and derives it the same way.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ce::listen::mqtt {

using Id128 = std::array<uint8_t, 16>;

// ce-listen's application id, fixed for good: a new one would give every
// device a new id, and with it a new session at the broker.
inline constexpr Id128 kApplicationId = {0x64, 0xcb, 0x6b, 0x71, 0xc0, 0x08, 0x45, 0x37,
                                         0x80, 0xf0, 0xaf, 0x26, 0x1b, 0xf3, 0x49, 0x4e};

inline constexpr char kMachineIdFile[] = "/etc/machine-id";

// True where libsystemd derives the id (CE_HAVE_LIBSYSTEMD).
extern const bool kMachineIdByLibsystemd;

// An id of 32 hex digits, as machine-id(5) writes it: the file's text,
// with or without its newline. False for anything else, and for the
// all-zero id, which stands for none.
bool parse_id128(std::string_view text, Id128& id);

// 32 lowercase hex digits.
std::string hex(const Id128& id);

// systemd's derivation of an application's id from base.
Id128 app_specific(const Id128& base, const Id128& application);

// The application-specific id as 32 lowercase hex digits, or empty with
// the reason in error ("/etc/machine-id: No such file or directory").
struct MachineAppId {
  std::string id;
  std::string error;
};

// This machine's, for ce-listen: through libsystemd where built with it.
MachineAppId machine_app_id();

// Read from path and derived here, without libsystemd.
MachineAppId machine_app_id_from(const std::string& path);

}  // namespace ce::listen::mqtt
