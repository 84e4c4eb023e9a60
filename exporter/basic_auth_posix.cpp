// The basic-auth check's system parts on Linux: libcrypt's crypt_r for
// bcrypt, GnuTLS for the keyed hash and the random key.

#include <crypt.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <memory>

#include "exporter/basic_auth.h"

bool BcryptMatches(std::string_view password, const std::string& hash) {
  std::string problem;
  if (!IsBcryptHash(hash, problem) || password.find('\0') != std::string_view::npos) {
    return false;
  }
  // crypt_r's work area is some 32 KiB: on the heap, not on a server
  // thread's stack.
  auto data = std::make_unique<crypt_data>();
  const char* made = crypt_r(std::string(password).c_str(), hash.c_str(), data.get());
  return made != nullptr && SameBytes(made, hash);
}

bool KeyedHash(const std::vector<std::uint8_t>& key, std::string_view message,
               KeyedDigest& digest) {
  return gnutls_hmac_fast(GNUTLS_MAC_SHA256, key.data(), key.size(), message.data(), message.size(),
                          digest.data()) == 0;
}

bool RandomBytes(std::vector<std::uint8_t>& bytes, std::size_t count) {
  bytes.resize(count);
  return gnutls_rnd(GNUTLS_RND_KEY, bytes.data(), count) == 0;
}
