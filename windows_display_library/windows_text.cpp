#include "windows_text.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace windows {
namespace {

wchar_t AsciiUpper(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - 32) : c; }

std::optional<std::uint32_t> HexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') {
    return static_cast<std::uint32_t>(c - L'0');
  }
  if (AsciiUpper(c) >= L'A' && AsciiUpper(c) <= L'F') {
    return static_cast<std::uint32_t>(AsciiUpper(c) - L'A' + 10);
  }
  return std::nullopt;
}

bool EndsField(wchar_t c) { return c == L'&' || c == L'\\'; }

// Where the value of the field `name` ("REV_") starts in a hardware ID, and
// where it ends; nothing without such a field.
std::optional<std::pair<std::size_t, std::size_t>> FieldOf(std::wstring_view hardwareId,
                                                           std::wstring_view name) {
  for (std::size_t start = 1; start + name.size() <= hardwareId.size(); ++start) {
    if (EndsField(hardwareId[start - 1]) &&
        SameIgnoringCase(hardwareId.substr(start, name.size()), name)) {
      const std::size_t value = start + name.size();
      std::size_t end = value;
      while (end < hardwareId.size() && !EndsField(hardwareId[end])) {
        ++end;
      }
      return std::make_pair(value, end);
    }
  }
  return std::nullopt;
}

// The field's value when it is exactly four hexadecimal digits.
std::optional<std::uint32_t> FourHexDigits(std::wstring_view hardwareId, std::wstring_view name) {
  const auto field = FieldOf(hardwareId, name);
  if (!field || field->second - field->first != 4) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (std::size_t i = field->first; i < field->second; ++i) {
    const std::optional<std::uint32_t> digit = HexDigit(hardwareId[i]);
    if (!digit) {
      return std::nullopt;
    }
    value = value << 4 | *digit;
  }
  return value;
}

bool IsAsciiLetterOrDigit(wchar_t c) {
  return (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

// The field's value when it is exactly four ASCII letters or digits: their
// bytes, the first one lowest.
std::optional<std::uint32_t> FourCharacters(std::wstring_view hardwareId, std::wstring_view name) {
  const auto field = FieldOf(hardwareId, name);
  if (!field || field->second - field->first != 4) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (std::size_t i = field->second; i-- > field->first;) {
    if (!IsAsciiLetterOrDigit(hardwareId[i])) {
      return std::nullopt;
    }
    value = value << 8 | static_cast<std::uint32_t>(hardwareId[i]);
  }
  return value;
}

bool IsHighSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }

// The first `count` UTF-16 units of the text, or one fewer where the cut
// would split a surrogate pair.
std::wstring_view WholeCharacters(std::wstring_view text, std::size_t count) {
  if (count >= text.size()) {
    return text;
  }
  return text.substr(0, count > 0 && IsHighSurrogate(text[count - 1]) ? count - 1 : count);
}

}  // namespace

std::wstring FirstString(const void* buffer, std::size_t byteCount) {
  const auto* text = static_cast<const wchar_t*>(buffer);
  const std::size_t length = byteCount / sizeof(wchar_t);
  return std::wstring(text, std::find(text, text + length, L'\0'));
}

std::string NarrowText(std::wstring_view text, UINT codePage, std::size_t maxBytes,
                       WideToNarrowFunction convert) {
  const auto size = [&](std::wstring_view part, char* out, int outSize) {
    return convert(codePage, 0, part.data(), static_cast<int>(part.size()), out, outSize, nullptr,
                   nullptr);
  };
  // Every UTF-16 unit becomes at least one byte in any code page, so no
  // more units than bytes can fit: a property of 64 KiB (a driver's INF may
  // write one) costs no more than one of the field's size. What is left is
  // shortened a character at a time, never cut inside a double-byte
  // character or a surrogate pair.
  text = WholeCharacters(
      text,
      std::min<std::size_t>(maxBytes, static_cast<std::size_t>(std::numeric_limits<int>::max())));
  while (!text.empty()) {
    const int bytes = size(text, nullptr, 0);
    if (bytes <= 0) {
      return std::string();
    }
    if (static_cast<std::size_t>(bytes) <= maxBytes) {
      std::string narrow(static_cast<std::size_t>(bytes), '\0');
      size(text, narrow.data(), bytes);
      return narrow;
    }
    text = WholeCharacters(text, text.size() - 1);
  }
  return std::string();
}

bool SameIgnoringCase(std::wstring_view left, std::wstring_view right) {
  return left.size() == right.size() &&
         std::equal(left.begin(), left.end(), right.begin(),
                    [](wchar_t a, wchar_t b) { return AsciiUpper(a) == AsciiUpper(b); });
}

bool StartsIgnoringCase(std::wstring_view text, std::wstring_view prefix) {
  return text.size() >= prefix.size() && SameIgnoringCase(text.substr(0, prefix.size()), prefix);
}

std::wstring UdidOf(std::wstring_view instanceId) {
  std::wstring udid(instanceId);
  std::replace(udid.begin(), udid.end(), L'\\', L'_');
  return udid;
}

std::wstring_view EnumeratorOf(std::wstring_view id) { return id.substr(0, id.find(L'\\')); }

std::wstring_view PnpStringOf(std::wstring_view hardwareId) {
  const auto revision = FieldOf(hardwareId, L"REV_");
  return revision ? hardwareId.substr(0, revision->second) : hardwareId;
}

std::optional<std::uint32_t> VendorIdOf(std::wstring_view hardwareId) {
  const std::wstring_view enumerator = EnumeratorOf(hardwareId);
  if (SameIgnoringCase(enumerator, L"PCI")) {
    return FourHexDigits(hardwareId, L"VEN_");
  }
  if (SameIgnoringCase(enumerator, L"USB")) {
    return FourHexDigits(hardwareId, L"VID_");
  }
  if (SameIgnoringCase(enumerator, L"ACPI")) {
    return FourCharacters(hardwareId, L"VEN_");
  }
  return std::nullopt;
}

std::int32_t DisplayIndexOf(std::wstring_view deviceName) {
  constexpr std::wstring_view kPrefix = L"\\\\.\\DISPLAY";
  if (!StartsIgnoringCase(deviceName, kPrefix) || deviceName.size() == kPrefix.size()) {
    return -1;
  }
  std::int64_t number = 0;
  for (const wchar_t c : deviceName.substr(kPrefix.size())) {
    if (c < L'0' || c > L'9') {
      return -1;
    }
    number = number * 10 + (c - L'0');
    if (number > std::numeric_limits<std::int32_t>::max()) {
      return -1;
    }
  }
  return number == 0 ? -1 : static_cast<std::int32_t>(number - 1);
}

}  // namespace windows
