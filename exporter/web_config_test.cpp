#include "exporter/web_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifndef GPUTRACE_WEB_CONFIG_FIXTURES
#error "GPUTRACE_WEB_CONFIG_FIXTURES is set by the build"
#endif

namespace {

namespace fs = std::filesystem;

// htpasswd -nbBC 4 alice secret
constexpr char kAliceHash[] = "$2y$04$c1RIMxsJQGNbKXJmGDqxauBIowyWK/umWPKX.lom7jHdx8E5if93i";

class WebConfigTest : public ::testing::Test {
 protected:
  WebConfigTest() {
    folder = fs::temp_directory_path() /
             ("gputrace-web-config-" +
              std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const char* name :
         {"cert.pem", "key.pem", "other-key.pem", "rotated-cert.pem", "rotated-key.pem"}) {
      fs::copy_file(fs::path(GPUTRACE_WEB_CONFIG_FIXTURES) / name, folder / name);
    }
  }
  ~WebConfigTest() override { fs::remove_all(folder); }

  std::string Write(const std::string& text, const char* name = "web.yml") {
    const fs::path path = folder / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path.string();
  }

  fs::path folder;
};

struct BadFile {
  const char* text;
  const char* error;  // after "PATH: "
};

TEST_F(WebConfigTest, EachBadFileIsRefusedWithOneLineNamingTheProblem) {
  const std::string alice = std::string("basic_auth_users:\n  alice: ") + kAliceHash + "\n";
  const std::vector<BadFile> cases = {
      {"tls_config:\n  cert_file: cert.pem\n", "line 1: unknown key 'tls_config'"},
      {"tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n  ciphers: x\n",
       "line 4: tls_server_config: unknown key 'ciphers'"},
      {"http_server_config:\n  headers:\n    Server: me\n",
       "line 3: http_server_config.headers: 'Server' cannot be set (only "
       "Content-Security-Policy, X-Frame-Options, X-Content-Type-Options, X-XSS-Protection, "
       "Strict-Transport-Security)"},
      {"basic_auth_users:\n  alice: [1, 2\n",
       "line 3: not YAML that can be read: end of sequence flow not found"},
      {"basic_auth_users:\n  alice: $1$abc$defghijklmnop\n",
       "line 2: basic_auth_users.alice: not a bcrypt hash (it must start with $2a$, $2b$ or $2y$)"},
      {"basic_auth_users:\n  alice: $2y$03$IGvTPPNkwLZ7f50rRI2Rqu7u7LfLrMEUlG/ZsCp9NwrpeTE89iYbi\n",
       "line 2: basic_auth_users.alice: not a bcrypt hash (its cost must be two digits from 04 "
       "to 31)"},
      {"basic_auth_users:\n  alice: $2y$04$IGvTPPNkwLZ7f50rRI2Rqu7u7LfLrMEUlG/ZsCp9Nwrpe\n",
       "line 2: basic_auth_users.alice: not a bcrypt hash (it must be 60 characters, 53 of them "
       "after the cost)"},
      {"tls_server_config:\n  cert_file: cert.pem\n  key_file: other-key.pem\n",
       "line 2: tls_server_config: the certificate in FOLDER/cert.pem does not match the key in "
       "FOLDER/other-key.pem"},
      {"tls_server_config:\n  cert_file: cert.pem\n  key_file: nothing.pem\n",
       "line 3: tls_server_config.key_file: cannot read FOLDER/nothing.pem: No such file or "
       "directory"},
      {"tls_server_config:\n  cert_file: cert.pem\n",
       "line 2: tls_server_config: key_file is missing"},
      {"tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n"
       "  client_auth_type: RequireClientCert\n",
       "line 4: tls_server_config.client_auth_type: 'RequireClientCert' is not one of "
       "NoClientCert, RequestClientCert, RequireAnyClientCert, VerifyClientCertIfGiven, "
       "RequireAndVerifyClientCert"},
      {"tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n"
       "  client_auth_type: RequireAndVerifyClientCert\n",
       "line 2: tls_server_config: client_auth_type RequireAndVerifyClientCert verifies client "
       "certificates and needs client_ca_file"},
      {"tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n  min_version: TLS11\n",
       "line 4: tls_server_config.min_version: 'TLS11' is not TLS12 or TLS13"},
      {"tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n  min_version: TLS13\n"
       "  max_version: TLS12\n",
       "line 4: tls_server_config: min_version is above max_version"},
      {"basic_auth_users: alice\n",
       "line 1: basic_auth_users: must be a mapping of user names to bcrypt hashes"},
      {"- one\n- two\n", "line 1: the top level must be a mapping of keys to values"},
      {"http_server_config: [1]\n",
       "line 1: http_server_config: must be a mapping of keys to values"},
  };
  const std::string path = Write("");
  for (const BadFile& bad : cases) {
    SCOPED_TRACE(bad.text);
    Write(bad.text);
    std::string expected = path + ": " + bad.error;
    for (std::size_t at = expected.find("FOLDER"); at != std::string::npos;
         at = expected.find("FOLDER")) {
      expected.replace(at, 6, folder.string());
    }
    const WebConfigLoad load = LoadWebConfig(path);
    EXPECT_EQ(load.error, expected);
    EXPECT_EQ(load.config, nullptr);
  }
  const WebConfigLoad missing = LoadWebConfig((folder / "none.yml").string());
  EXPECT_EQ(missing.error, (folder / "none.yml").string() + ": cannot read " +
                               (folder / "none.yml").string() + ": No such file or directory");
}

TEST_F(WebConfigTest, AGoodFileGivesEveryValueWithTheFilesBesideIt) {
  const WebConfigLoad load = LoadWebConfig(
      Write(std::string("tls_server_config:\n  cert_file: cert.pem\n  key_file: ") +
            (folder / "key.pem").string() +
            "\n  client_ca_file: cert.pem\n  client_auth_type: RequireAndVerifyClientCert\n"
            "  max_version: TLS12\nbasic_auth_users:\n  alice: " +
            kAliceHash +
            "\nhttp_server_config:\n  http2: true\n  headers:\n    x-frame-options: deny\n"
            "    Strict-Transport-Security: max-age=31536000\n"));
  ASSERT_EQ(load.error, "");
  const WebConfig& config = *load.config;
  EXPECT_TRUE(config.tlsEnabled);
  EXPECT_EQ(config.tls.certFile, (folder / "cert.pem").string());
  EXPECT_EQ(config.tls.keyFile, (folder / "key.pem").string());
  EXPECT_EQ(config.tls.clientCaFile, (folder / "cert.pem").string());
  EXPECT_EQ(config.tls.certPem.rfind("-----BEGIN CERTIFICATE-----", 0), 0U);
  EXPECT_EQ(config.tls.clientCaPem, config.tls.certPem);
  EXPECT_NE(config.tls.keyPem.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(config.tls.clientAuthType, ClientAuthType::kRequireAndVerifyClientCert);
  EXPECT_EQ(config.tls.minVersion, TlsVersion::kTls12);
  EXPECT_EQ(config.tls.maxVersion, TlsVersion::kTls12);
  EXPECT_EQ(config.basicAuthUsers, (std::map<std::string, std::string>{{"alice", kAliceHash}}));
  ASSERT_EQ(config.headers.size(), 2U);
  EXPECT_EQ(config.headers[0].name, "X-Frame-Options");
  EXPECT_EQ(config.headers[0].value, "deny");
  EXPECT_EQ(config.headers[1].name, "Strict-Transport-Security");
}

TEST_F(WebConfigTest, AnEmptyFileServesPlainHttpWithoutPasswords) {
  const WebConfigLoad load = LoadWebConfig(Write(""));
  ASSERT_EQ(load.error, "");
  EXPECT_FALSE(load.config->tlsEnabled);
  EXPECT_TRUE(load.config->basicAuthUsers.empty());
}

TEST_F(WebConfigTest, TheHolderTakesAChangedFileAndKeepsTheOldOneWhenTheNewIsBad) {
  const std::string path = Write(std::string("basic_auth_users:\n  alice: ") + kAliceHash + "\n");
  std::string error;
  const auto holder = WebConfigHolder::Open(path, error, std::chrono::milliseconds(0));
  ASSERT_NE(holder, nullptr) << error;
  const auto first = holder->Current();
  EXPECT_EQ(holder->Current(), first);
  EXPECT_FALSE(holder->Authorizes(""));

  Write("basic_auth_users:\n  alice: nothing\n");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(holder->Current(), first);
  EXPECT_EQ(holder->Current(), first);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "gputrace-exporter: keeping the web configuration in force: " + path +
                ": line 2: basic_auth_users.alice: not a bcrypt hash (it must start with $2a$, "
                "$2b$ or $2y$)\n");

  Write("http_server_config:\n  headers:\n    X-Frame-Options: deny\n");
  const auto second = holder->Current();
  ASSERT_NE(second, first);
  EXPECT_TRUE(second->basicAuthUsers.empty());
  EXPECT_EQ(second->headers.size(), 1U);
  EXPECT_TRUE(holder->Authorizes(""));
}

TEST_F(WebConfigTest, TheHolderTakesARotatedCertificateOnceItsKeyMatches) {
  const std::string path =
      Write("tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n");
  std::string error;
  const auto holder = WebConfigHolder::Open(path, error, std::chrono::milliseconds(0));
  ASSERT_NE(holder, nullptr) << error;
  const auto first = holder->Current();

  // The key replaced first: the pair does not match until the certificate follows.
  fs::copy_file(folder / "rotated-key.pem", folder / "key.pem",
                fs::copy_options::overwrite_existing);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(holder->Current(), first);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "gputrace-exporter: keeping the web configuration in force: " + path +
                ": line 2: tls_server_config: the certificate in " +
                (folder / "cert.pem").string() + " does not match the key in " +
                (folder / "key.pem").string() + "\n");

  fs::copy_file(folder / "rotated-cert.pem", folder / "cert.pem",
                fs::copy_options::overwrite_existing);
  const auto rotated = holder->Current();
  ASSERT_NE(rotated, first);
  std::ifstream certificate(folder / "rotated-cert.pem", std::ios::binary);
  EXPECT_EQ(rotated->tls.certPem, std::string(std::istreambuf_iterator<char>(certificate),
                                              std::istreambuf_iterator<char>()));
}

TEST_F(WebConfigTest, TheHolderLooksAtTheFileAtMostOncePerInterval) {
  const std::string path = Write("");
  std::string error;
  const auto holder = WebConfigHolder::Open(path, error, std::chrono::hours(1));
  ASSERT_NE(holder, nullptr) << error;
  const auto first = holder->Current();
  Write("http_server_config:\n  headers:\n    X-Frame-Options: deny\n");
  EXPECT_EQ(holder->Current(), first);
}

TEST_F(WebConfigTest, TheHolderRefusesABadFileAtStart) {
  std::string error;
  EXPECT_EQ(WebConfigHolder::Open(Write("nothing: here\n"), error), nullptr);
  EXPECT_EQ(error, (folder / "web.yml").string() + ": line 1: unknown key 'nothing'");
}

}  // namespace
