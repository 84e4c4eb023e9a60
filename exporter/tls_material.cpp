// The web configuration's TLS settings turned into GnuTLS' credentials.
#include "exporter/tls_material.h"

#include <vector>

namespace {

gnutls_datum_t Datum(const std::string& text) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
          static_cast<unsigned>(text.size())};
}

std::string GnutlsError(const char* call, int status) {
  return std::string(call) + ": " + gnutls_strerror(status);
}

bool Verifies(ClientAuthType type) {
  return type == ClientAuthType::kVerifyClientCertIfGiven ||
         type == ClientAuthType::kRequireAndVerifyClientCert;
}

}  // namespace

std::unique_ptr<TlsMaterial> TlsMaterial::Make(const TlsServerConfig& tls, std::string& error) {
  std::unique_ptr<TlsMaterial> material(new TlsMaterial);
  material->clientAuth_ = tls.clientAuthType;
  unsigned length = kMostCertificates;
  const gnutls_datum_t cert = Datum(tls.certPem);
  int status =
      gnutls_pcert_list_import_x509_raw(material->chain_, &length, &cert, GNUTLS_X509_FMT_PEM, 0);
  if (status < 0) {
    error = GnutlsError("gnutls_pcert_list_import_x509_raw", status);
    return nullptr;
  }
  material->length_ = length;
  const gnutls_datum_t key = Datum(tls.keyPem);
  if ((status = gnutls_privkey_init(&material->key_)) < 0 ||
      (status = gnutls_privkey_import_x509_raw(material->key_, &key, GNUTLS_X509_FMT_PEM, nullptr,
                                               0)) < 0) {
    error = GnutlsError("gnutls_privkey_import_x509_raw", status);
    return nullptr;
  }
  if (!tls.clientCaPem.empty()) {
    const gnutls_datum_t cas = Datum(tls.clientCaPem);
    if ((status = gnutls_x509_trust_list_init(&material->clientCas_, 0)) < 0 ||
        (status = gnutls_x509_trust_list_add_trust_mem(material->clientCas_, &cas, nullptr,
                                                       GNUTLS_X509_FMT_PEM, 0, 0)) < 0) {
      error = GnutlsError("gnutls_x509_trust_list_add_trust_mem", status);
      return nullptr;
    }
  }
  return material;
}

TlsMaterial::~TlsMaterial() {
  for (unsigned i = 0; i < length_; ++i) {
    gnutls_pcert_deinit(&chain_[i]);
  }
  if (key_ != nullptr) {
    gnutls_privkey_deinit(key_);
  }
  if (clientCas_ != nullptr) {
    gnutls_x509_trust_list_deinit(clientCas_, 1);
  }
}

void TlsMaterial::Offer(gnutls_session_t session, gnutls_pcert_st** chain, unsigned* length,
                        gnutls_privkey_t* key) {
  *chain = chain_;
  *length = length_;
  *key = key_;
  gnutls_certificate_request_t request = GNUTLS_CERT_IGNORE;
  if (clientAuth_ == ClientAuthType::kRequireAnyClientCert ||
      clientAuth_ == ClientAuthType::kRequireAndVerifyClientCert) {
    request = GNUTLS_CERT_REQUIRE;
  } else if (clientAuth_ != ClientAuthType::kNoClientCert) {
    request = GNUTLS_CERT_REQUEST;
  }
  gnutls_certificate_server_set_request(session, request);
}

bool TlsMaterial::Admits(gnutls_session_t session) const {
  unsigned count = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &count);
  if (peers == nullptr || count == 0) {
    return clientAuth_ != ClientAuthType::kRequireAnyClientCert &&
           clientAuth_ != ClientAuthType::kRequireAndVerifyClientCert;
  }
  if (!Verifies(clientAuth_)) {
    return true;
  }
  if (clientCas_ == nullptr) {
    return false;
  }
  std::vector<gnutls_x509_crt_t> chain;
  bool imported = true;
  for (unsigned i = 0; i < count && i < kMostCertificates && imported; ++i) {
    gnutls_x509_crt_t certificate = nullptr;
    imported = gnutls_x509_crt_init(&certificate) == 0;
    if (imported) {
      chain.push_back(certificate);
      imported = gnutls_x509_crt_import(certificate, &peers[i], GNUTLS_X509_FMT_DER) == 0;
    }
  }
  unsigned verdict = GNUTLS_CERT_INVALID;
  const bool verified = imported &&
                        gnutls_x509_trust_list_verify_crt(clientCas_, chain.data(),
                                                          static_cast<unsigned>(chain.size()), 0,
                                                          &verdict, nullptr) == 0 &&
                        verdict == 0;
  for (gnutls_x509_crt_t certificate : chain) {
    gnutls_x509_crt_deinit(certificate);
  }
  return verified;
}

std::string TlsPriorities(const TlsServerConfig& tls) {
  std::string priorities = "NORMAL:-VERS-ALL";
  if (tls.minVersion == TlsVersion::kTls12) {
    priorities += ":+VERS-TLS1.2";
  }
  if (tls.maxVersion == TlsVersion::kTls13) {
    priorities += ":+VERS-TLS1.3";
  }
  return priorities;
}
