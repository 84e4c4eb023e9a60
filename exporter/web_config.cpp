// The web configuration file: parsed with yaml-cpp, every key checked
// against the format's, the TLS files read and handed to each system's
// check.

#include "exporter/web_config.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <utility>

namespace {

// What makes a file unusable: one line, without the file's name, which the
// caller puts before it.
class ConfigProblem : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A web configuration file and the certificates are small: a larger file is
// the wrong file.
constexpr long kMostFileBytes = 1L << 20;

std::string LineOf(const YAML::Mark& mark) {
  return mark.is_null() ? std::string() : "line " + std::to_string(mark.line + 1) + ": ";
}

// A key that is missing has no line.
std::string LineOf(const YAML::Node& node) {
  return node.IsDefined() ? LineOf(node.Mark()) : std::string();
}

[[noreturn]] void Refuse(const YAML::Node& node, const std::string& key, const std::string& what) {
  throw ConfigProblem(LineOf(node) + key + ": " + what);
}

// The whole of a small file, or a ConfigProblem naming `key` and the
// system's reason.
std::string ReadSmallFile(const std::string& path, const std::string& key) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    throw ConfigProblem(key + "cannot read " + path + ": " + std::strerror(errno));
  }
  std::string text;
  char buffer[8192];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0 &&
         static_cast<long>(text.size()) <= kMostFileBytes) {
    text.append(buffer, got);
  }
  const bool failed = std::ferror(file) != 0;
  const int error = errno;
  std::fclose(file);
  if (failed) {
    throw ConfigProblem(key + "cannot read " + path + ": " + std::strerror(error));
  }
  if (static_cast<long>(text.size()) > kMostFileBytes) {
    throw ConfigProblem(key + path + " is larger than 1 MiB");
  }
  return text;
}

// Every key of a mapping must be one of `known`; a section given with
// nothing in it is an empty mapping.
void CheckKeys(const YAML::Node& map, const std::string& section,
               std::initializer_list<const char*> known) {
  if (map.IsNull()) {
    return;
  }
  if (!map.IsMap()) {
    throw ConfigProblem(LineOf(map) + (section.empty() ? "the top level" : section + ":") +
                        " must be a mapping of keys to values");
  }
  for (const auto& entry : map) {
    const std::string key = entry.first.Scalar();
    bool found = false;
    for (const char* name : known) {
      found |= key == name;
    }
    if (!found) {
      throw ConfigProblem(LineOf(entry.first) + (section.empty() ? "" : section + ": ") +
                          "unknown key '" + key + "'");
    }
  }
}

// A text value; empty when the key is missing or null.
std::string Text(const YAML::Node& parent, const char* key, const std::string& section) {
  const YAML::Node node = parent[key];
  if (!node || node.IsNull()) {
    return {};
  }
  if (!node.IsScalar()) {
    Refuse(node, section + "." + key, "must be a text");
  }
  return node.Scalar();
}

// A file named in the configuration, relative to the configuration's folder.
std::string BesideConfig(const std::string& configPath, const std::string& name) {
  const bool absolute =
      !name.empty() && (name[0] == '/' || name[0] == '\\' || (name.size() > 1 && name[1] == ':'));
  const std::size_t slash = configPath.find_last_of(kPathSeparators);
  if (absolute || slash == std::string::npos) {
    return name;
  }
  return configPath.substr(0, slash + 1) + name;
}

TlsVersion ParseVersion(const YAML::Node& tls, const char* key, TlsVersion fallback) {
  const std::string value = Text(tls, key, "tls_server_config");
  if (value.empty()) {
    return fallback;
  }
  if (value != "TLS12" && value != "TLS13") {
    Refuse(tls[key], std::string("tls_server_config.") + key,
           "'" + value + "' is not TLS12 or TLS13");
  }
  return value == "TLS12" ? TlsVersion::kTls12 : TlsVersion::kTls13;
}

ClientAuthType ParseClientAuth(const YAML::Node& tls) {
  static const std::pair<const char*, ClientAuthType> kTypes[] = {
      {"NoClientCert", ClientAuthType::kNoClientCert},
      {"RequestClientCert", ClientAuthType::kRequestClientCert},
      {"RequireAnyClientCert", ClientAuthType::kRequireAnyClientCert},
      {"VerifyClientCertIfGiven", ClientAuthType::kVerifyClientCertIfGiven},
      {"RequireAndVerifyClientCert", ClientAuthType::kRequireAndVerifyClientCert},
  };
  const std::string value = Text(tls, "client_auth_type", "tls_server_config");
  if (value.empty()) {
    return ClientAuthType::kNoClientCert;
  }
  for (const auto& type : kTypes) {
    if (value == type.first) {
      return type.second;
    }
  }
  Refuse(tls["client_auth_type"], "tls_server_config.client_auth_type",
         "'" + value +
             "' is not one of NoClientCert, RequestClientCert, RequireAnyClientCert, "
             "VerifyClientCertIfGiven, RequireAndVerifyClientCert");
}

void ParseTls(const YAML::Node& tls, const std::string& configPath, WebConfig& config) {
  CheckKeys(tls, "tls_server_config",
            {"cert_file", "key_file", "client_ca_file", "client_auth_type", "min_version",
             "max_version"});
  TlsServerConfig& out = config.tls;
  out.certFile = Text(tls, "cert_file", "tls_server_config");
  out.keyFile = Text(tls, "key_file", "tls_server_config");
  out.clientCaFile = Text(tls, "client_ca_file", "tls_server_config");
  out.clientAuthType = ParseClientAuth(tls);
  out.minVersion = ParseVersion(tls, "min_version", TlsVersion::kTls12);
  out.maxVersion = ParseVersion(tls, "max_version", TlsVersion::kTls13);
  config.tlsEnabled = !out.certFile.empty() || !out.keyFile.empty() || !out.clientCaFile.empty() ||
                      tls["client_auth_type"].IsDefined();
  if (!config.tlsEnabled) {
    return;
  }
  if (out.certFile.empty() || out.keyFile.empty()) {
    Refuse(tls, "tls_server_config",
           out.certFile.empty() ? "cert_file is missing" : "key_file is missing");
  }
  if (out.minVersion == TlsVersion::kTls13 && out.maxVersion == TlsVersion::kTls12) {
    Refuse(tls["min_version"], "tls_server_config", "min_version is above max_version");
  }
  const bool verifies = out.clientAuthType == ClientAuthType::kVerifyClientCertIfGiven ||
                        out.clientAuthType == ClientAuthType::kRequireAndVerifyClientCert;
  if (verifies && out.clientCaFile.empty()) {
    Refuse(tls, "tls_server_config",
           "client_auth_type " + Text(tls, "client_auth_type", "") +
               " verifies client certificates and needs client_ca_file");
  }
  if (!out.clientCaFile.empty() && out.clientAuthType == ClientAuthType::kNoClientCert) {
    Refuse(tls["client_ca_file"], "tls_server_config",
           "client_ca_file is given but client_auth_type asks for no client certificate");
  }
  out.certFile = BesideConfig(configPath, out.certFile);
  out.keyFile = BesideConfig(configPath, out.keyFile);
  out.certPem =
      ReadSmallFile(out.certFile, LineOf(tls["cert_file"]) + "tls_server_config.cert_file: ");
  out.keyPem = ReadSmallFile(out.keyFile, LineOf(tls["key_file"]) + "tls_server_config.key_file: ");
  if (!out.clientCaFile.empty()) {
    out.clientCaFile = BesideConfig(configPath, out.clientCaFile);
    out.clientCaPem = ReadSmallFile(
        out.clientCaFile, LineOf(tls["client_ca_file"]) + "tls_server_config.client_ca_file: ");
  }
}

void ParseUsers(const YAML::Node& users, WebConfig& config) {
  if (users.IsNull()) {
    return;
  }
  if (!users.IsMap()) {
    Refuse(users, "basic_auth_users", "must be a mapping of user names to bcrypt hashes");
  }
  for (const auto& entry : users) {
    const std::string user = entry.first.Scalar();
    if (user.empty() || user.find(':') != std::string::npos) {
      Refuse(entry.first, "basic_auth_users",
             "'" + user + "' cannot be a user name (empty, or with a colon)");
    }
    std::string problem;
    if (!entry.second.IsScalar() || !IsBcryptHash(entry.second.Scalar(), problem)) {
      Refuse(entry.second, "basic_auth_users." + user,
             problem.empty() ? "must be a bcrypt hash" : problem);
    }
    config.basicAuthUsers[user] = entry.second.Scalar();
  }
}

std::string Lowercase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
    }
  }
  return text;
}

void ParseHeaders(const YAML::Node& headers, WebConfig& config) {
  static const char* const kAllowed[] = {"Content-Security-Policy", "X-Frame-Options",
                                         "X-Content-Type-Options", "X-XSS-Protection",
                                         "Strict-Transport-Security"};
  if (!headers || headers.IsNull()) {
    return;
  }
  if (!headers.IsMap()) {
    Refuse(headers, "http_server_config.headers", "must be a mapping of names to values");
  }
  for (const auto& entry : headers) {
    const std::string name = entry.first.Scalar();
    const char* allowed = nullptr;
    for (const char* candidate : kAllowed) {
      allowed = Lowercase(name) == Lowercase(candidate) ? candidate : allowed;
    }
    if (allowed == nullptr) {
      Refuse(entry.first, "http_server_config.headers",
             "'" + name +
                 "' cannot be set (only Content-Security-Policy, X-Frame-Options, "
                 "X-Content-Type-Options, X-XSS-Protection, Strict-Transport-Security)");
    }
    const std::string& value = entry.second.Scalar();
    if (!entry.second.IsScalar() || value.find_first_of("\r\n") != std::string::npos) {
      Refuse(entry.second, "http_server_config.headers." + name, "must be one line of text");
    }
    config.headers.push_back({allowed, value});
  }
}

WebConfig Parse(const std::string& text, const std::string& path) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& error) {
    throw ConfigProblem(LineOf(error.mark) + "not YAML that can be read: " + error.msg);
  }
  WebConfig config;
  CheckKeys(root, "", {"tls_server_config", "basic_auth_users", "http_server_config"});
  if (root.IsNull()) {
    return config;
  }
  const YAML::Node tls = root["tls_server_config"];
  if (tls && !tls.IsNull()) {
    ParseTls(tls, path, config);
    const std::string problem = CheckTlsServerConfig(config);
    if (!problem.empty()) {
      Refuse(tls, "tls_server_config", problem);
    }
  }
  if (root["basic_auth_users"]) {
    ParseUsers(root["basic_auth_users"], config);
  }
  const YAML::Node http = root["http_server_config"];
  if (http) {
    CheckKeys(http, "http_server_config", {"headers", "http2"});
    if (http.IsMap()) {
      ParseHeaders(http["headers"], config);
    }
  }
  return config;
}

}  // namespace

WebConfigLoad LoadWebConfig(const std::string& path) {
  WebConfigLoad load;
  try {
    const std::string text = ReadSmallFile(path, "");
    load.config = std::make_shared<const WebConfig>(Parse(text, path));
  } catch (const ConfigProblem& problem) {
    load.error = path + ": " + problem.what();
  } catch (const YAML::Exception& error) {
    // A value of the wrong kind that the checks above did not foresee.
    load.error = path + ": " + LineOf(error.mark) + "not what the format allows: " + error.msg;
  }
  if (!load.error.empty()) {
    load.config.reset();
  }
  return load;
}
