// The basic-auth check's system parts on Windows: the program's own bcrypt
// (Windows has none), and the system's cryptography API (bcrypt.dll, bound
// at run time from the system folder) for the keyed hash and the random key.

#include <windows.h>

#include "exporter/basic_auth.h"
#include "exporter/bcrypt.h"

namespace {

using BcryptHandle = void*;
using OpenAlgorithmProviderCall = LONG(WINAPI*)(BcryptHandle*, const wchar_t*, const wchar_t*,
                                                ULONG);
using CloseAlgorithmProviderCall = LONG(WINAPI*)(BcryptHandle, ULONG);
using CreateHashCall = LONG(WINAPI*)(BcryptHandle, BcryptHandle*, UCHAR*, ULONG, UCHAR*, ULONG,
                                     ULONG);
using HashDataCall = LONG(WINAPI*)(BcryptHandle, UCHAR*, ULONG, ULONG);
using FinishHashCall = LONG(WINAPI*)(BcryptHandle, UCHAR*, ULONG, ULONG);
using DestroyHashCall = LONG(WINAPI*)(BcryptHandle);
using GenRandomCall = LONG(WINAPI*)(BcryptHandle, UCHAR*, ULONG, ULONG);

// Passed to the open call so that the provider makes keyed hashes, whose secret is the key given
// to the create call.
constexpr ULONG kHmacFlag = 0x00000008;            // BCRYPT_ALG_HANDLE_HMAC_FLAG
constexpr ULONG kSystemPreferredRng = 0x00000002;  // BCRYPT_USE_SYSTEM_PREFERRED_RNG

// Filled in whole, or not at all.
struct CngApi {
  // Callers test this before calling any pointer below; a failed binding leaves it false.
  bool bound = false;
  OpenAlgorithmProviderCall openAlgorithmProvider;
  CloseAlgorithmProviderCall closeAlgorithmProvider;
  CreateHashCall createHash;
  HashDataCall hashData;
  FinishHashCall finishHash;
  DestroyHashCall destroyHash;
  GenRandomCall genRandom;
};

template <typename Call>
bool Bind(HMODULE module, const char* name, Call& call) {
  call = reinterpret_cast<Call>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  return call != nullptr;
}

// bcrypt.dll from the system folder alone, never from beside the program;
// bound once.
const CngApi& Cng() {
  // A function-local static is initialised once even when server threads reach it together, so the
  // library is loaded and bound a single time and the module stays loaded.
  static const CngApi api = [] {
    CngApi bound{};
    const HMODULE module = LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    // The chain stops at the first name not found, leaving bound false.
    bound.bound = module != nullptr &&
                  Bind(module, "BCryptOpenAlgorithmProvider", bound.openAlgorithmProvider) &&
                  Bind(module, "BCryptCloseAlgorithmProvider", bound.closeAlgorithmProvider) &&
                  Bind(module, "BCryptCreateHash", bound.createHash) &&
                  Bind(module, "BCryptHashData", bound.hashData) &&
                  Bind(module, "BCryptFinishHash", bound.finishHash) &&
                  Bind(module, "BCryptDestroyHash", bound.destroyHash) &&
                  Bind(module, "BCryptGenRandom", bound.genRandom);
    return bound;
  }();
  return api;
}

}  // namespace

bool BcryptMatches(std::string_view password, const std::string& hash) {
  std::string problem;
  if (!IsBcryptHash(hash, problem)) {
    return false;
  }
  // BcryptHash returns an empty string for a setting it rejects or a password holding a NUL, and
  // SameBytes then fails on the length, 0 against 60.
  return SameBytes(BcryptHash(password, hash), hash);
}

bool KeyedHash(const std::vector<std::uint8_t>& key, std::string_view message,
               KeyedDigest& digest) {
  const CngApi& api = Cng();
  BcryptHandle algorithm = nullptr;
  // These calls return a status where 0 is success; any nonzero status counts as failure here.
  if (!api.bound || api.openAlgorithmProvider(&algorithm, L"SHA256", nullptr, kHmacFlag) != 0) {
    return false;
  }
  BcryptHandle hash = nullptr;
  // The key is the HMAC secret; the API's parameters are non-const, hence the casts.
  bool done = api.createHash(algorithm, &hash, nullptr, 0, const_cast<UCHAR*>(key.data()),
                             static_cast<ULONG>(key.size()), 0) == 0;
  if (done) {
    done = api.hashData(hash, reinterpret_cast<UCHAR*>(const_cast<char*>(message.data())),
                        static_cast<ULONG>(message.size()), 0) == 0 &&
           api.finishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0) == 0;
    // Destroyed only when created, and before its provider is closed below.
    api.destroyHash(hash);
  }
  // Closed on every path once the open succeeded, whether or not the hash was made.
  api.closeAlgorithmProvider(algorithm, 0);
  return done;
}

bool RandomBytes(std::vector<std::uint8_t>& bytes, std::size_t count) {
  // Sized before the call, so on failure the vector still holds count bytes; BasicAuth's
  // constructor clears its key then.
  bytes.resize(count);
  const CngApi& api = Cng();
  // No provider is opened: a null handle with the system-preferred flag draws from the system's
  // default generator.
  return api.bound &&
         api.genRandom(nullptr, bytes.data(), static_cast<ULONG>(count), kSystemPreferredRng) == 0;
}
