#ifndef GPUTRACE_EXPORTER_WEB_CONFIG_H
#define GPUTRACE_EXPORTER_WEB_CONFIG_H

/// The web configuration file given with --web.config.file: the YAML format
/// that Prometheus' exporters share (tls_server_config, basic_auth_users,
/// http_server_config.headers), read once at start and again whenever the
/// file changes, so that certificates and passwords are rotated without a
/// restart.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "exporter/basic_auth.h"

/// tls_server_config.client_auth_type, named as in the file.
enum class ClientAuthType {
  kNoClientCert,
  kRequestClientCert,
  kRequireAnyClientCert,
  kVerifyClientCertIfGiven,
  kRequireAndVerifyClientCert,
};

/// tls_server_config.min_version and max_version ("TLS12", "TLS13").
enum class TlsVersion { kTls12, kTls13 };

/// tls_server_config. The file names are as written in the file, a relative
/// one taken from the web configuration file's folder; the PEM texts are the
/// files' contents as read when the configuration was loaded, so that a
/// server builds its credentials from memory and never reads half of a file
/// that is being replaced. On Linux the certificate was checked to match its
/// key when loaded.
struct TlsServerConfig {
  std::string certFile;
  std::string keyFile;
  std::string clientCaFile;  // empty when none
  std::string certPem;
  std::string keyPem;
  std::string clientCaPem;  // empty when no client_ca_file
  ClientAuthType clientAuthType = ClientAuthType::kNoClientCert;
  TlsVersion minVersion = TlsVersion::kTls12;
  TlsVersion maxVersion = TlsVersion::kTls13;
};

/// One of http_server_config.headers, sent with every answer. Only the
/// names that the format allows are taken (Content-Security-Policy,
/// X-Frame-Options, X-Content-Type-Options, X-XSS-Protection,
/// Strict-Transport-Security), spelled as here whatever the file's case.
struct HttpHeader {
  std::string name;
  std::string value;
};

/// One web configuration file, as loaded.
struct WebConfig {
  /// False when the file has no tls_server_config (or an empty one): plain
  /// HTTP.
  bool tlsEnabled = false;
  TlsServerConfig tls;
  /// basic_auth_users: user name to bcrypt hash; empty when no password is
  /// asked for.
  std::map<std::string, std::string> basicAuthUsers;
  std::vector<HttpHeader> headers;
};

/// What LoadWebConfig gives: the configuration, or why the file cannot be
/// taken.
struct WebConfigLoad {
  std::shared_ptr<const WebConfig> config;  // null when `error` is set
  /// One line without its line feed, naming the file and the problem, and the
  /// key or line where there is one, e.g. "web.yml: line 3: unknown key
  /// 'tls_config'" or "web.yml: basic_auth_users.alice: not a bcrypt hash
  /// (it must start with $2a$, $2b$ or $2y$)".
  std::string error;
};

/// Reads and checks the web configuration file at `path`: unknown keys, a
/// file that cannot be read or parsed, a certificate or key that cannot be
/// read or that do not match, an unknown client_auth_type or version, a
/// hash that is not bcrypt's (prefix, cost 4 to 31, 60 characters), a header
/// that is not allowed. On Windows a tls_server_config is refused: TLS is
/// not served there yet.
WebConfigLoad LoadWebConfig(const std::string& path);

/// One file per system. What keeps this system from serving `config`'s
/// tls_server_config (present in the file), empty when nothing: on Linux a
/// certificate, key or client CA that GnuTLS cannot take or a certificate
/// that does not match its key; on Windows any TLS, which is not served
/// there yet.
std::string CheckTlsServerConfig(const WebConfig& config);

/// A text that changes when the file at `path` is changed or replaced (its
/// identity, size and times), or that says it cannot be seen.
std::string FileStatus(const std::string& path);

/// The characters that end a folder's name in a path: "/" and on Windows
/// "\\" too.
extern const char kPathSeparators[];

/// The web configuration in force and its password check, for the HTTP
/// server's threads (any number at once).
class WebConfigHolder {
 public:
  /// Loads `path`; null with `error` (LoadWebConfig's line) when it cannot
  /// be taken. `recheckInterval` is the least time between two looks at the
  /// file's status (its change time, size and identity).
  static std::unique_ptr<WebConfigHolder> Open(
      const std::string& path, std::string& error,
      std::chrono::milliseconds recheckInterval = std::chrono::seconds(1));

  /// The configuration in force. Looks at the file's status first, at most
  /// once per recheck interval and only when asked (nothing wakes an idle
  /// exporter): when it changed, the file is loaded again; a new version
  /// that cannot be taken leaves the old one in force and says so in one
  /// line on standard error (once per version). A new object after each
  /// reload: a server that built TLS credentials from `tls` rebuilds them
  /// when the pointer changes.
  std::shared_ptr<const WebConfig> Current();

  /// Whether a request whose Authorization header is `authorization` (empty
  /// when the request has none) may be answered under the configuration in
  /// force: always when it has no basic_auth_users. When not, the answer is
  /// 401 with the header `WWW-Authenticate: Basic` (kBasicAuthChallenge)
  /// and kUnauthorizedText as its body.
  bool Authorizes(std::string_view authorization);

 private:
  struct Loaded {
    std::shared_ptr<const WebConfig> config;
    std::shared_ptr<BasicAuth> auth;
  };
  WebConfigHolder(std::string path, std::chrono::milliseconds recheckInterval);
  Loaded Refresh();
  std::string StatusOfFiles(const std::string& fileStatus, const WebConfig* config) const;

  const std::string path_;
  const std::chrono::milliseconds recheckInterval_;
  std::mutex mutex_;
  Loaded loaded_;
  std::string fileStatus_;  // the status the loaded (or last refused) version had
  std::chrono::steady_clock::time_point lastCheck_;
};

#endif  // GPUTRACE_EXPORTER_WEB_CONFIG_H
