/*
 * Shows outside text safely: each byte below 0x20, and 0x7F, becomes '?'. Both forms stop at a
 * length bound.
 */
#include "display_library/library_text.h"

#include <algorithm>

namespace {

char ShownByte(char byte) {
  // The unsigned cast makes bytes from 0x80 compare high, so they stay.
  return static_cast<unsigned char>(byte) < 0x20 || byte == '\x7F' ? '?' : byte;
}

}  // namespace

ShownText ShowText(const char (&field)[kAdlTextFieldSize]) {
  ShownText shown;
  // The text ends at the first NUL or at the field's end. The extra byte in ShownText leaves room
  // for the terminator after a full 256 bytes.
  const char* const end = std::find(field, field + kAdlTextFieldSize, '\0');
  *std::transform(field, end, shown.text, ShownByte) = '\0';
  return shown;
}

std::string ShowText(std::string_view text, std::size_t limit) {
  std::string shown(text.substr(0, limit));
  std::transform(shown.begin(), shown.end(), shown.begin(), ShownByte);
  return shown;
}
