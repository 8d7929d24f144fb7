// SPDX-License-Identifier: MIT
// The device's id for ce-listen, which %m, the default client id and every
// forwarded event's "device" carry: the machine's id for ce-listen
// (machine_id.h) where the device has a usable machine id; else a random
// id that ce-listen makes once and keeps in its state directory, so that
// it survives restarts and reboots and two devices of one image never
// share it. Never the host name, which a fleet shares (a factory's
// default).
//
// The state directory, the first that applies:
//   $STATE_DIRECTORY          systemd's StateDirectory= (its first entry)
//   /etc/ce-listen            on OpenWrt (/etc/openwrt_release is there),
//                             which sysupgrade keeps
//   /var/lib/ce-listen        elsewhere (BusyBox, SysV)
// The id is the file device-id there: 32 lowercase hex digits and a
// newline, written once (to a temporary file, then linked into place, so
// that two ce-listens starting at once agree on one).
#pragma once

#include <string>

namespace ce::listen::mqtt {

inline constexpr char kDeviceIdFile[] = "device-id";
inline constexpr char kOpenWrtStateDirectory[] = "/etc/ce-listen";
inline constexpr char kDefaultStateDirectory[] = "/var/lib/ce-listen";

struct DeviceId {
  std::string id;     // 32 lowercase hex digits; empty: none, for error
  std::string from;   // "/etc/machine-id" or the state file's path
  std::string error;  // why there is none: both sources' reasons
};

// The directory the id is kept in, as above.
std::string state_directory();

// This device's, found once per process.
const DeviceId& device_id();

// The id kept in dir, made there when it has none yet.
DeviceId state_device_id(const std::string& dir);

// A fresh random id (a version 4 UUID's bytes) as 32 hex digits, or empty
// when the system gives no random bytes. Also each run's id.
std::string random_id();

}  // namespace ce::listen::mqtt
