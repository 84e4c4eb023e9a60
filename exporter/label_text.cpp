#include "exporter/label_text.h"

namespace {

// The length of the valid UTF-8 sequence at `at`, 0 when none starts there.
std::size_t ValidSequenceLength(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    return 1;
  }
  std::size_t length = 0;
  unsigned char least = 0x80;
  unsigned char most = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // No overlong form, and no surrogate (U+D800 to U+DFFF).
    least = lead == 0xE0 ? 0xA0 : 0x80;
    most = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // No overlong form, and nothing above U+10FFFF.
    least = lead == 0xF0 ? 0x90 : 0x80;
    most = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (at + length > text.size() || byte(at + 1) < least || byte(at + 1) > most) {
    return 0;
  }
  for (std::size_t i = at + 2; i < at + length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) {
      return 0;
    }
  }
  return length;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = ValidSequenceLength(text, at);
    if (length == 0) {
      return false;
    }
    at += length;
  }
  return true;
}

std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string replaced;
  replaced.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = ValidSequenceLength(text, at);
    if (length == 0) {
      replaced.append("\xEF\xBF\xBD");
      ++at;
    } else {
      replaced.append(text.substr(at, length));
      at += length;
    }
  }
  return replaced;
}
