// SPDX-License-Identifier: MIT
#include "outputs/mqtt/certificate.h"

#if CE_MQTT_OPENSSL
#include <mosquitto.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <ctime>

#include "ce/receive/error.h"
#endif

namespace ce::listen::mqtt {

#if CE_MQTT_OPENSSL

namespace {

// "2021-01-01 00:00:00 UTC"
std::string time_text(const ASN1_TIME* t) {
  std::tm tm{};
  // OpenSSL returns 1 only when it could convert the date, and the result is in UTC, so the fixed
  // suffix is true. The text takes 23 characters and its terminator, within the 32 bytes.
  if (ASN1_TIME_to_tm(t, &tm) != 1) return "an unreadable date";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

}  // namespace

std::string verify_failure(mosquitto* mosq) {
  const auto* ssl = static_cast<const SSL*>(mosquitto_ssl_get(mosq));
  if (ssl == nullptr) return "";
  // X509_V_OK is also OpenSSL's result when the peer presented no certificate, so an empty answer
  // means no verify error is known, not that a certificate was checked.
  const long result = SSL_get_verify_result(ssl);
  return result == X509_V_OK ? "" : X509_verify_cert_error_string(result);
}

std::string validity_warning(const std::string& what, const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return "";
  // Reads the first certificate in the file only: in a chain file the dates of the later ones are
  // not looked at.
  X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  // A failure here stays out of the errors the MQTT library reports.
  ERR_clear_error();
  if (cert == nullptr) return "";
  std::string warning;
  // Both dates point into cert, so the warning's text has to be built before X509_free.
  const ASN1_TIME* not_before = X509_get0_notBefore(cert);
  const ASN1_TIME* not_after = X509_get0_notAfter(cert);
  // The comparison gives 0 for a date OpenSSL cannot interpret, which matches neither branch: no
  // warning then.
  if (X509_cmp_current_time(not_after) < 0)
    warning = what + " " + ce::receive::printable(path) + ": the certificate has expired (not after " +
              time_text(not_after) + ")";
  else if (X509_cmp_current_time(not_before) > 0)
    warning = what + " " + ce::receive::printable(path) + ": the certificate is not valid yet (not before " +
              time_text(not_before) + ")";
  X509_free(cert);
  return warning;
}

namespace {

// OpenSSL's reason for the failure, its first (the last is the
// library's own "PEM lib"), its queue emptied.
std::string openssl_reason() {
  const unsigned long e = ERR_peek_error();
  const char* text = e != 0 ? ERR_reason_error_string(e) : nullptr;
  ERR_clear_error();
  return text != nullptr ? text : "not usable";
}

}  // namespace

std::string tls_files_problem(const TlsFiles& files) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return "TLS: " + openssl_reason();
  std::string problem;
  // Has to run straight after the call that failed: openssl_reason reads the error queue and
  // empties it.
  auto refused = [&](const char* what, const std::string& path) {
    problem = std::string(what) + " " + ce::receive::printable(path) + ": " + openssl_reason();
  };
  // The loading happens in the conditions themselves, so the chain stops at the first failure. The
  // certificate comes before the key because the last check compares the key with the certificate
  // already in ctx; a key given without a certificate fails there and is reported under
  // --mqtt-key.
  if (!files.cafile.empty() &&
      SSL_CTX_load_verify_locations(ctx, files.cafile.c_str(), nullptr) != 1)
    refused("--mqtt-cafile", files.cafile);
  else if (!files.certfile.empty() &&
           SSL_CTX_use_certificate_chain_file(ctx, files.certfile.c_str()) != 1)
    refused("--mqtt-cert", files.certfile);
  else if (!files.keyfile.empty() &&
           SSL_CTX_use_PrivateKey_file(ctx, files.keyfile.c_str(), SSL_FILETYPE_PEM) != 1)
    refused("--mqtt-key", files.keyfile);
  else if (!files.keyfile.empty() && SSL_CTX_check_private_key(ctx) != 1)
    refused("--mqtt-key", files.keyfile);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return problem;
}

#else

std::string verify_failure(mosquitto*) { return ""; }
std::string validity_warning(const std::string&, const std::string&) { return ""; }
std::string tls_files_problem(const TlsFiles&) { return ""; }

#endif

}  // namespace ce::listen::mqtt
