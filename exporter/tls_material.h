#ifndef GPUTRACE_EXPORTER_TLS_MATERIAL_H
#define GPUTRACE_EXPORTER_TLS_MATERIAL_H

/// A web configuration's TLS settings in GnuTLS' form, for the Linux
/// server: the certificate chain and key that a handshake sends, the client
/// CAs that a client's certificate is checked against, and the priority
/// string that limits the protocol versions.

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <memory>
#include <string>

#include "exporter/web_config.h"

class TlsMaterial {
 public:
  /// Made from the PEM texts of `tls`; null with `error` when GnuTLS does
  /// not take them.
  static std::unique_ptr<TlsMaterial> Make(const TlsServerConfig& tls, std::string& error);
  ~TlsMaterial();
  TlsMaterial(const TlsMaterial&) = delete;
  TlsMaterial& operator=(const TlsMaterial&) = delete;

  /// Hands the chain and key to a handshake in progress (GnuTLS' retrieve
  /// function's out-parameters) and asks the client for its certificate as
  /// client_auth_type says: required for RequireAnyClientCert and
  /// RequireAndVerifyClientCert (the handshake fails without one),
  /// requested for RequestClientCert and VerifyClientCertIfGiven.
  void Offer(gnutls_session_t session, gnutls_pcert_st** chain, unsigned* length,
             gnutls_privkey_t* key);

  /// Whether a session whose handshake is done may be answered: its client
  /// certificate, when client_auth_type verifies one, chains to a client CA.
  bool Admits(gnutls_session_t session) const;

 private:
  TlsMaterial() = default;
  static constexpr unsigned kMostCertificates = 8;
  gnutls_pcert_st chain_[kMostCertificates] = {};
  unsigned length_ = 0;
  gnutls_privkey_t key_ = nullptr;
  gnutls_x509_trust_list_t clientCas_ = nullptr;
  ClientAuthType clientAuth_ = ClientAuthType::kNoClientCert;
};

/// The GnuTLS priority string for `tls`'s versions, e.g.
/// "NORMAL:-VERS-ALL:+VERS-TLS1.2:+VERS-TLS1.3".
std::string TlsPriorities(const TlsServerConfig& tls);

#endif  // GPUTRACE_EXPORTER_TLS_MATERIAL_H
