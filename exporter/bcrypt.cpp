// bcrypt from the definition in its paper: the expensive key schedule
// (EksBlowfishSetup), then the magic text encrypted 64 times, in bcrypt's
// own base-64 encoding.

#include "exporter/bcrypt.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

extern const std::uint32_t kPiFractionWords[18 + 4 * 256];

namespace {

constexpr char kAlphabet[] = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kSettingLength = 29;  // "$2b$10$" and 22 characters of salt
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kMostKeyBytes = 72;

struct Blowfish {
  std::uint32_t p[18];
  std::uint32_t s[4][256];
};

std::uint32_t Round(const Blowfish& state, std::uint32_t x) {
  return ((state.s[0][x >> 24] + state.s[1][(x >> 16) & 0xff]) ^ state.s[2][(x >> 8) & 0xff]) +
         state.s[3][x & 0xff];
}

// One 64-bit block, its halves swapped at each of the 16 rounds (two rounds
// per turn here, so that no swap is written).
void Encrypt(const Blowfish& state, std::uint32_t& left, std::uint32_t& right) {
  std::uint32_t l = left;
  std::uint32_t r = right;
  for (int i = 0; i < 16; i += 2) {
    l ^= state.p[i];
    r ^= Round(state, l);
    r ^= state.p[i + 1];
    l ^= Round(state, r);
  }
  left = r ^ state.p[17];
  right = l ^ state.p[16];
}

// The next 32 bits of `bytes` taken round and round, high byte first.
std::uint32_t StreamWord(const std::uint8_t* bytes, std::size_t size, std::size_t& at) {
  std::uint32_t word = 0;
  for (int i = 0; i < 4; ++i) {
    word = word << 8 | bytes[at];
    at = (at + 1) % size;
  }
  return word;
}

// ExpandKey: the key into the P-array, then every entry of the P-array and
// the S-boxes replaced by the chained encryption, with the salt's words
// mixed into each block when there is a salt.
void ExpandKey(Blowfish& state, const std::uint32_t* salt, const std::uint8_t* key,
               std::size_t keySize) {
  std::size_t at = 0;
  for (std::uint32_t& entry : state.p) {
    entry ^= StreamWord(key, keySize, at);
  }
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  std::size_t saltAt = 0;
  auto next = [&](std::uint32_t& first, std::uint32_t& second) {
    if (salt != nullptr) {
      left ^= salt[saltAt];
      right ^= salt[saltAt + 1];
      saltAt ^= 2;
    }
    Encrypt(state, left, right);
    first = left;
    second = right;
  };
  for (int i = 0; i < 18; i += 2) {
    next(state.p[i], state.p[i + 1]);
  }
  for (auto& box : state.s) {
    for (int i = 0; i < 256; i += 2) {
      next(box[i], box[i + 1]);
    }
  }
}

int AlphabetValue(char c) {
  for (int i = 0; i < 64; ++i) {
    if (kAlphabet[i] == c) {
      return i;
    }
  }
  return -1;
}

std::string Encode(const std::uint8_t* bytes, std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size; i += 3) {
    const std::size_t left = size - i;
    const std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16 |
                                (left > 1 ? bytes[i + 1] << 8 : 0) | (left > 2 ? bytes[i + 2] : 0);
    const std::size_t characters = left >= 3 ? 4 : left + 1;
    for (std::size_t j = 0; j < characters; ++j) {
      text += kAlphabet[(group >> (18 - 6 * j)) & 0x3f];
    }
  }
  return text;
}

// The salt's 22 characters give 16 bytes; the last character's two spare
// bits are dropped.
bool DecodeSalt(std::string_view text, std::array<std::uint8_t, kSaltBytes>& salt) {
  std::uint32_t bits = 0;
  int held = 0;
  std::size_t out = 0;
  for (const char c : text) {
    const int value = AlphabetValue(c);
    if (value < 0) {
      return false;
    }
    bits = bits << 6 | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8 && out < salt.size()) {
      held -= 8;
      salt[out++] = static_cast<std::uint8_t>(bits >> held);
    }
  }
  return out == salt.size();
}

}  // namespace

std::string BcryptHash(std::string_view password, std::string_view setting) {
  if (setting.size() < kSettingLength || setting[0] != '$' || setting[1] != '2' ||
      (setting[2] != 'a' && setting[2] != 'b' && setting[2] != 'y') || setting[3] != '$' ||
      setting[4] < '0' || setting[4] > '9' || setting[5] < '0' || setting[5] > '9' ||
      setting[6] != '$' || password.find('\0') != std::string_view::npos) {
    return {};
  }
  const int cost = (setting[4] - '0') * 10 + (setting[5] - '0');
  std::array<std::uint8_t, kSaltBytes> salt{};
  if (cost < 4 || cost > 31 || !DecodeSalt(setting.substr(7, 22), salt)) {
    return {};
  }
  // The key is the password with its terminating NUL, cut at 72 bytes.
  std::array<std::uint8_t, kMostKeyBytes> key{};
  const std::size_t keySize = std::min(password.size() + 1, kMostKeyBytes);
  for (std::size_t i = 0; i < keySize && i < password.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(password[i]);
  }
  std::uint32_t saltWords[4];
  std::size_t at = 0;
  for (std::uint32_t& word : saltWords) {
    word = StreamWord(salt.data(), salt.size(), at);
  }

  // Some 4 KiB of state: on the heap, not on a server thread's stack.
  auto state = std::make_unique<Blowfish>();
  std::copy(kPiFractionWords, kPiFractionWords + 18, state->p);
  for (std::size_t box = 0; box < 4; ++box) {
    std::copy(kPiFractionWords + 18 + 256 * box, kPiFractionWords + 18 + 256 * (box + 1),
              state->s[box]);
  }
  ExpandKey(*state, saltWords, key.data(), keySize);
  for (std::uint64_t round = 0; round < (std::uint64_t{1} << cost); ++round) {
    ExpandKey(*state, nullptr, key.data(), keySize);
    ExpandKey(*state, nullptr, salt.data(), salt.size());
  }

  static const char kMagic[] = "OrpheanBeholderScryDoubt";
  std::uint32_t text[6];
  at = 0;
  for (std::uint32_t& word : text) {
    word = StreamWord(reinterpret_cast<const std::uint8_t*>(kMagic), 24, at);
  }
  for (int i = 0; i < 64; ++i) {
    for (int block = 0; block < 6; block += 2) {
      Encrypt(*state, text[block], text[block + 1]);
    }
  }
  std::uint8_t bytes[24];
  for (int i = 0; i < 24; ++i) {
    bytes[i] = static_cast<std::uint8_t>(text[i / 4] >> (24 - 8 * (i % 4)));
  }
  return std::string(setting.substr(0, 7)) + Encode(salt.data(), salt.size()) + Encode(bytes, 23);
}
