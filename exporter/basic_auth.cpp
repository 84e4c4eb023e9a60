// HTTP basic authentication: the Authorization header's parsing, the form
// of a bcrypt hash, and the pairs remembered once verified. The bcrypt
// check, the keyed hash and the random key come from each system's file.

#include "exporter/basic_auth.h"

#include <cstring>
#include <optional>
#include <utility>

const char kBasicAuthChallenge[] = "Basic";
const char kUnauthorizedText[] = "Unauthorized\n";

namespace {

// bcrypt's own base-64 alphabet, for the salt and the hash.
constexpr char kBcryptAlphabet[] =
    "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kBcryptHashLength = 60;

// A hash made with the default cost from a password nobody has: an unknown
// user costs the same bcrypt as a known one, so that the time of a 401 does
// not tell which user names exist.
constexpr char kUnknownUserHash[] = "$2y$10$pDo9Yl60CwZyJeJDjvR5FuAur8yKs7YudR0d8xO2MAuye.QflKCUS";

// Remembered pairs at most; past that the oldest is forgotten (it costs one
// bcrypt again), so that many users cannot grow the memory.
constexpr std::size_t kMostRemembered = 64;

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '+') {
    return 62;
  }
  if (c == '/') {
    return 63;
  }
  return -1;
}

// Standard base 64 with its padding, as clients send basic credentials.
std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const int padding = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
    if (padding == 1 && text[i + 2] == '=') {
      return std::nullopt;
    }
    std::uint32_t group = 0;
    for (int j = 0; j < 4; ++j) {
      const int value = j >= 4 - padding ? 0 : Base64Value(text[i + j]);
      if (value < 0) {
        return std::nullopt;
      }
      group = group << 6 | static_cast<std::uint32_t>(value);
    }
    const char three[] = {static_cast<char>(group >> 16), static_cast<char>(group >> 8),
                          static_cast<char>(group)};
    bytes.append(three, 3 - padding);
  }
  return bytes;
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view start) {
  if (text.size() < start.size()) {
    return false;
  }
  for (std::size_t i = 0; i < start.size(); ++i) {
    const char a = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
    if (a != start[i]) {
      return false;
    }
  }
  return true;
}

// The user and password of "Basic base64(user:password)", split at the
// first colon.
std::optional<std::pair<std::string, std::string>> Credentials(std::string_view authorization) {
  if (!StartsWithIgnoringCase(authorization, "basic ")) {
    return std::nullopt;
  }
  std::string_view encoded = authorization.substr(6);
  while (!encoded.empty() && encoded.front() == ' ') {
    encoded.remove_prefix(1);
  }
  const std::optional<std::string> decoded = DecodeBase64(encoded);
  if (!decoded) {
    return std::nullopt;
  }
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) {
    return std::nullopt;
  }
  return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

bool SameDigest(const KeyedDigest& a, const KeyedDigest& b) {
  return SameBytes(std::string_view(reinterpret_cast<const char*>(a.data()), a.size()),
                   std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

}  // namespace

bool SameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

bool IsBcryptHash(std::string_view hash, std::string& problem) {
  const std::string_view prefix = hash.substr(0, 4);
  if (prefix != "$2a$" && prefix != "$2b$" && prefix != "$2y$") {
    problem = "not a bcrypt hash (it must start with $2a$, $2b$ or $2y$)";
    return false;
  }
  const bool costDigits = hash.size() >= 7 && hash[4] >= '0' && hash[4] <= '9' && hash[5] >= '0' &&
                          hash[5] <= '9' && hash[6] == '$';
  const int cost = costDigits ? (hash[4] - '0') * 10 + (hash[5] - '0') : 0;
  if (cost < 4 || cost > 31) {
    problem = "not a bcrypt hash (its cost must be two digits from 04 to 31)";
    return false;
  }
  if (hash.size() != kBcryptHashLength ||
      hash.find_first_not_of(kBcryptAlphabet, 7) != std::string_view::npos) {
    problem = "not a bcrypt hash (it must be 60 characters, 53 of them after the cost)";
    return false;
  }
  return true;
}

BasicAuth::BasicAuth(std::map<std::string, std::string> users, PasswordCheck check)
    : users_(std::move(users)), check_(check) {
  constexpr std::size_t kKeyBytes = 32;
  if (!RandomBytes(key_, kKeyBytes)) {
    key_.clear();
  }
}

bool BasicAuth::Allows(std::string_view authorization) {
  const auto credentials = Credentials(authorization);
  if (!credentials || credentials->second.find('\0') != std::string::npos) {
    return false;
  }
  const auto user = users_.find(credentials->first);
  if (user == users_.end()) {
    check_(credentials->second, kUnknownUserHash);
    return false;
  }
  // The user name cannot hold the colon that the header splits at, so
  // "user:password" names one pair alone.
  KeyedDigest digest{};
  const bool keyed =
      !key_.empty() && KeyedHash(key_, credentials->first + ":" + credentials->second, digest);
  if (keyed && Remembered(digest)) {
    return true;
  }
  if (!check_(credentials->second, user->second)) {
    return false;
  }
  if (keyed) {
    Remember(digest);
  }
  return true;
}

bool BasicAuth::Remembered(const KeyedDigest& digest) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool found = false;
  for (const KeyedDigest& verified : verified_) {
    found |= SameDigest(verified, digest);
  }
  return found;
}

void BasicAuth::Remember(const KeyedDigest& digest) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const KeyedDigest& verified : verified_) {
    if (SameDigest(verified, digest)) {
      return;
    }
  }
  if (verified_.size() == kMostRemembered) {
    verified_.erase(verified_.begin());
  }
  verified_.push_back(digest);
}
