// The web configuration's system parts on Linux: the TLS files checked with
// GnuTLS, the server's own TLS library, and a file's status from stat.

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "exporter/web_config.h"

const char kPathSeparators[] = "/";

namespace {

gnutls_datum_t Datum(const std::string& text) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
          static_cast<unsigned>(text.size())};
}

struct CredentialsFree {
  void operator()(gnutls_certificate_credentials_st* credentials) const {
    gnutls_certificate_free_credentials(credentials);
  }
};

}  // namespace

std::string CheckTlsServerConfig(const WebConfig& config) {
  if (!config.tlsEnabled) {
    return {};
  }
  const TlsServerConfig& tls = config.tls;
  gnutls_certificate_credentials_t raw = nullptr;
  if (gnutls_certificate_allocate_credentials(&raw) < 0) {
    return "GnuTLS cannot allocate credentials";
  }
  const std::unique_ptr<gnutls_certificate_credentials_st, CredentialsFree> credentials(raw);
  const gnutls_datum_t cert = Datum(tls.certPem);
  const gnutls_datum_t key = Datum(tls.keyPem);
  const int taken = gnutls_certificate_set_x509_key_mem(raw, &cert, &key, GNUTLS_X509_FMT_PEM);
  if (taken == GNUTLS_E_CERTIFICATE_KEY_MISMATCH) {
    return "the certificate in " + tls.certFile + " does not match the key in " + tls.keyFile;
  }
  if (taken < 0) {
    return "cannot take the certificate in " + tls.certFile + " with the key in " + tls.keyFile +
           ": " + gnutls_strerror(taken);
  }
  if (!tls.clientCaFile.empty()) {
    const gnutls_datum_t ca = Datum(tls.clientCaPem);
    const int authorities = gnutls_certificate_set_x509_trust_mem(raw, &ca, GNUTLS_X509_FMT_PEM);
    if (authorities <= 0) {
      return "client_ca_file " + tls.clientCaFile + " holds no certificate that can be taken" +
             (authorities < 0 ? std::string(": ") + gnutls_strerror(authorities) : "");
    }
  }
  return {};
}

std::string FileStatus(const std::string& path) {
  struct stat status {};
  if (path.empty()) {
    return "none";
  }
  if (stat(path.c_str(), &status) != 0) {
    return std::string("unseen: ") + std::strerror(errno);
  }
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + ":" +
         std::to_string(status.st_size) + ":" + std::to_string(status.st_mtim.tv_sec) + "." +
         std::to_string(status.st_mtim.tv_nsec) + ":" + std::to_string(status.st_ctim.tv_sec) +
         "." + std::to_string(status.st_ctim.tv_nsec);
}
