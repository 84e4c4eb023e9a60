#ifndef GPUTRACE_EXPORTER_BASIC_AUTH_H
#define GPUTRACE_EXPORTER_BASIC_AUTH_H

/// HTTP basic authentication against the web configuration's
/// basic_auth_users (user name to bcrypt hash). A bcrypt check costs tens of
/// milliseconds by design, so a pair that was verified is remembered as a
/// keyed hash (HMAC-SHA-256 under a key drawn at random for this process),
/// never as the password itself; a wrong pair is never remembered, and the
/// remembered ones are compared in constant time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

/// The value of the WWW-Authenticate header on a 401, and the 401's body.
extern const char kBasicAuthChallenge[];
extern const char kUnauthorizedText[];

/// Whether `hash` has the form of a bcrypt hash: "$2a$", "$2b$" or "$2y$",
/// a two-digit cost from 04 to 31, "$", then 53 characters of bcrypt's
/// base-64 alphabet. When not, `problem` says what is wrong ("not a bcrypt
/// hash (it must start with $2a$, $2b$ or $2y$)", "...cost...", "...length...").
bool IsBcryptHash(std::string_view hash, std::string& problem);

/// Whether `a` and `b` hold the same bytes, in a time that depends on their
/// length alone, never on where they differ.
bool SameBytes(std::string_view a, std::string_view b);

/// Whether `password` is the one `hash` (a bcrypt hash) was made from. On
/// Linux with libcrypt's crypt_r, on Windows with this program's own bcrypt
/// (exporter/bcrypt.h). False for anything that is not a bcrypt hash.
bool BcryptMatches(std::string_view password, const std::string& hash);

/// A SHA-256 keyed hash (HMAC) of `message` under `key`: GnuTLS on Linux,
/// the system's cryptography API (bcrypt.dll) on Windows. False when the
/// system's library fails.
using KeyedDigest = std::array<std::uint8_t, 32>;
bool KeyedHash(const std::vector<std::uint8_t>& key, std::string_view message, KeyedDigest& digest);

/// `count` bytes from the system's random source; false when it fails.
bool RandomBytes(std::vector<std::uint8_t>& bytes, std::size_t count);

/// One set of users with the pairs verified so far. Safe for any number of
/// threads at once.
class BasicAuth {
 public:
  /// How BasicAuth checks a password against a hash; BcryptMatches unless a
  /// test counts the calls.
  using PasswordCheck = bool (*)(std::string_view password, const std::string& hash);

  explicit BasicAuth(std::map<std::string, std::string> users, PasswordCheck check = BcryptMatches);

  /// Whether `authorization`, an Authorization header's value ("Basic "
  /// then base 64 of "user:password"; empty when the request has none),
  /// names a user of the set with its password.
  bool Allows(std::string_view authorization);

 private:
  bool Remembered(const KeyedDigest& digest);
  void Remember(const KeyedDigest& digest);

  const std::map<std::string, std::string> users_;
  const PasswordCheck check_;
  std::vector<std::uint8_t> key_;  // empty when the random source failed: nothing is remembered
  std::mutex mutex_;
  std::vector<KeyedDigest> verified_;
};

#endif  // GPUTRACE_EXPORTER_BASIC_AUTH_H
