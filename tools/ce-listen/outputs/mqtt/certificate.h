// SPDX-License-Identifier: MIT
// What OpenSSL, under the MQTT library's TLS, knows of a certificate and
// the MQTT library does not say: why the broker's failed to verify ("certificate
// has expired", not only "certificate verify failed"), and whether the
// client's own is out of its dates. Empty answers in a build without
// OpenSSL's headers (CE_MQTT_OPENSSL).
#pragma once

#include <string>

struct mosquitto;

namespace ce::listen::mqtt {

// The verify result of the connection's TLS session, in OpenSSL's words
// ("certificate has expired"); empty when it verified, or has no session.
// Asked while the MQTT library reports a TLS error: the session is freed
// once the connection is closed.
std::string verify_failure(mosquitto* mosq);

// "WHAT PATH: the certificate has expired (not after 2021-01-01 00:00:00
// UTC)" or "... is not valid yet (not before ...)", for a PEM certificate
// out of its dates now; empty when it is within them, or cannot be read
// (the MQTT library says so when it loads it).
std::string validity_warning(const std::string& what, const std::string& path);

struct TlsFiles {
  std::string cafile, certfile, keyfile;  // empty: not given
};

// "--mqtt-key PATH: REASON" in OpenSSL's words for the first of the files
// that OpenSSL cannot load as the MQTT library will (a CA it cannot read,
// a certificate that is no PEM, a key that does not match it); empty when
// all load, or in a build without OpenSSL.
std::string tls_files_problem(const TlsFiles& files);

}  // namespace ce::listen::mqtt
