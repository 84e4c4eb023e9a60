/*
 * Checks BasicAuth against one user whose hash has cost 04, so each real bcrypt stays cheap. The
 * header table covers scheme case and spacing, padding, a missing colon, an embedded NUL, a
 * foreign scheme and an empty header. A counting check shows which calls pay for bcrypt. Two
 * further tests hold the system parts to known answers: the three bcrypt prefixes on one hash, and
 * the keyed hash on a published HMAC-SHA-256 vector.
 */
#include "exporter/basic_auth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// htpasswd -nbBC 4 alice secret
constexpr char kAliceHash[] = "$2y$04$c1RIMxsJQGNbKXJmGDqxauBIowyWK/umWPKX.lom7jHdx8E5if93i";

// File-wide because PasswordCheck is a plain function pointer, which cannot carry a captured
// counter.
int checks = 0;

// Counts the password checks that BasicAuth pays for, with the real bcrypt.
bool CountedCheck(std::string_view password, const std::string& hash) {
  ++checks;
  return BcryptMatches(password, hash);
}

struct HeaderCase {
  const char* authorization;
  bool allowed;
};

TEST(BasicAuth, OnlyTheUsersOwnPasswordInAWellFormedHeaderIsAllowed) {
  BasicAuth auth(std::map<std::string, std::string>{{"alice", kAliceHash}});
  const std::vector<HeaderCase> cases = {
      {"Basic YWxpY2U6c2VjcmV0", true},       // alice:secret
      {"basic   YWxpY2U6c2VjcmV0", true},     // the scheme's case and spaces are free
      {"Basic YWxpY2U6c2VjcmV1", false},      // alice:secreu
      {"Basic Ym9iOnNlY3JldA==", false},      // bob:secret
      {"Basic YWxpY2U=", false},              // alice, no colon
      {"Basic YWxpY2U6c2VjcmV0AA==", false},  // alice:secret and a NUL
      {"Basic YWxpY2U6c2VjcmV0=", false},     // bad padding
      {"Basic YWxpY2U6c2Vj*mV0", false},
      {"Bearer YWxpY2U6c2VjcmV0", false},
      {"", false},
  };
  for (const HeaderCase& testCase : cases) {
    SCOPED_TRACE(testCase.authorization);
    EXPECT_EQ(auth.Allows(testCase.authorization), testCase.allowed);
  }
}

TEST(BasicAuth, AVerifiedPairDoesNotPayBcryptAgainAndAWrongOneIsNeverRemembered) {
  BasicAuth auth(std::map<std::string, std::string>{{"alice", kAliceHash}}, CountedCheck);
  // Reset here, so the counts below ignore whatever ran before.
  checks = 0;
  EXPECT_TRUE(auth.Allows("Basic YWxpY2U6c2VjcmV0"));
  EXPECT_EQ(checks, 1);
  EXPECT_TRUE(auth.Allows("Basic YWxpY2U6c2VjcmV0"));
  EXPECT_TRUE(auth.Allows("Basic YWxpY2U6c2VjcmV0"));
  EXPECT_EQ(checks, 1);
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(auth.Allows("Basic YWxpY2U6c2VjcmV1"));  // alice:secreu
  }
  // Two wrong passwords pay a bcrypt each, since a failed check is never remembered: 1 + 2 = 3.
  EXPECT_EQ(checks, 3);
  // An unknown user costs a bcrypt as well, and is never remembered.
  EXPECT_FALSE(auth.Allows("Basic Ym9iOnNlY3JldA=="));
  EXPECT_FALSE(auth.Allows("Basic Ym9iOnNlY3JldA=="));
  // Each unknown user is checked against the fixed unknown-user hash: 3 + 2 = 5.
  EXPECT_EQ(checks, 5);
}

TEST(BasicAuth, TheSystemsBcryptCheckTakesTheThreePrefixes) {
  // Everything after "$2y", from "$04$" on, so each prefix forms a whole hash with the same cost,
  // salt and digest.
  const std::string tail = std::string(kAliceHash).substr(3);
  for (const char* prefix : {"$2a", "$2b", "$2y"}) {
    SCOPED_TRACE(prefix);
    EXPECT_TRUE(BcryptMatches("secret", prefix + tail));
    EXPECT_FALSE(BcryptMatches("secreu", prefix + tail));
  }
  EXPECT_FALSE(BcryptMatches("secret", "$1$abc$defghijklmnop"));
}

TEST(BasicAuth, TheKeyedHashIsHmacSha256) {
  // RFC 4231, test case 2.
  const std::string keyText = "Jefe";
  const std::vector<std::uint8_t> key(keyText.begin(), keyText.end());
  KeyedDigest digest{};
  ASSERT_TRUE(KeyedHash(key, "what do ya want for nothing?", digest));
  const KeyedDigest expected = {0x5b, 0xdc, 0xc1, 0x46, 0xbf, 0x60, 0x75, 0x4e, 0x6a, 0x04, 0x24,
                                0x26, 0x08, 0x95, 0x75, 0xc7, 0x5a, 0x00, 0x3f, 0x08, 0x9d, 0x27,
                                0x39, 0x83, 0x9d, 0xec, 0x58, 0xb9, 0x64, 0xec, 0x38, 0x43};
  EXPECT_EQ(digest, expected);
}

}  // namespace
