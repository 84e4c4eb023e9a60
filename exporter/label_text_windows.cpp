#include <windows.h>

#include "exporter/label_text.h"
#include "exporter/windows_text.h"

// The library's names come in the system's ANSI code page; through UTF-16,
// where every code page's bytes have a meaning.
std::string LibraryTextToUtf8(std::string_view text) {
  if (IsValidUtf8(text)) {
    return std::string(text);
  }
  const int size = static_cast<int>(text.size());
  const int wideLength = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
  if (wideLength <= 0) {
    return ReplaceInvalidUtf8(text);
  }
  std::wstring wide(static_cast<std::size_t>(wideLength), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), size, wide.data(), wideLength);
  // Whatever the conversion made of it, only valid UTF-8 leaves here.
  return ReplaceInvalidUtf8(Utf8Text(wide.data(), wideLength));
}
