// SPDX-License-Identifier: MIT
// SHA-256 (FIPS 180-4) and HMAC-SHA256 (RFC 2104), for the machine's
// application-specific id where the build has no libsystemd: small, libc
// only, for firmware that has neither systemd nor a crypto library of its
// own to spare. Not for secrets that must not linger: nothing is wiped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ce::listen::mqtt {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(const uint8_t* data, size_t size);

Sha256Digest hmac_sha256(const uint8_t* key, size_t key_size, const uint8_t* message,
                         size_t message_size);

}  // namespace ce::listen::mqtt
