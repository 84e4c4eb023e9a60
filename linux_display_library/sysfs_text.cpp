#include "sysfs_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace kernel {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool AllOf(std::string_view text, bool (*accepted)(char)) {
  for (const char c : text) {
    if (!accepted(c)) {
      return false;
    }
  }
  return true;
}

// strtol and strtoul need a terminated string; every value they are given
// here is short, so it is copied to the stack.
constexpr std::size_t kLongestNumber = 32;

bool CopyTerminated(std::string_view text, char (&copy)[kLongestNumber]) {
  if (text.empty() || text.size() >= kLongestNumber) {
    return false;
  }
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return true;
}

// Exactly `digits` hexadecimal digits (at least `digits` when `orMore`).
std::optional<std::uint32_t> FixedHex(std::string_view text, std::size_t digits, bool orMore,
                                      std::uint32_t maximum) {
  if (text.size() < digits || (!orMore && text.size() != digits)) {
    return std::nullopt;
  }
  return ParseHex(text, maximum);
}

}  // namespace

std::string_view WithoutLineEnd(std::string_view text) {
  if (!text.empty() && text.back() == '\n') {
    text.remove_suffix(1);
  }
  return text;
}

std::optional<std::int32_t> ParseDecimalInt32(std::string_view text) {
  text = WithoutLineEnd(text);
  const std::string_view digits = !text.empty() && text.front() == '-' ? text.substr(1) : text;
  char copy[kLongestNumber];
  if (digits.empty() || !AllOf(digits, IsDigit) || !CopyTerminated(text, copy)) {
    return std::nullopt;
  }
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(copy, &end, 10);
  if (errno != 0 || *end != '\0' || value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

std::optional<std::uint32_t> ParseHex(std::string_view text, std::uint32_t maximum) {
  text = WithoutLineEnd(text);
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  }
  char copy[kLongestNumber];
  if (text.empty() || !AllOf(text, IsHexDigit) || !CopyTerminated(text, copy)) {
    return std::nullopt;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(copy, &end, 16);
  if (errno != 0 || *end != '\0' || value > maximum) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<PciAddress> ParsePciAddress(std::string_view text) {
  const std::size_t firstColon = text.find(':');
  const std::size_t secondColon = text.find(':', firstColon + 1);
  const std::size_t dot = text.find('.', secondColon + 1);
  if (firstColon == std::string_view::npos || secondColon == std::string_view::npos ||
      dot == std::string_view::npos) {
    return std::nullopt;
  }
  const auto domain = FixedHex(text.substr(0, firstColon), 4, true, 0xFFFFFFFF);
  const auto bus =
      FixedHex(text.substr(firstColon + 1, secondColon - firstColon - 1), 2, false, 0xFF);
  const auto device = FixedHex(text.substr(secondColon + 1, dot - secondColon - 1), 2, false, 0x1F);
  const auto function = FixedHex(text.substr(dot + 1), 1, false, 7);
  if (!domain || !bus || !device || !function) {
    return std::nullopt;
  }
  return PciAddress{*domain, *bus, *device, *function};
}

std::optional<std::int32_t> NumberAfterPrefix(std::string_view name, std::string_view prefix) {
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(prefix.size());
  if (!AllOf(digits, IsDigit)) {
    return std::nullopt;
  }
  return ParseDecimalInt32(digits);
}

std::optional<std::int32_t> TemperatureInputNumber(std::string_view name) {
  constexpr std::string_view kSuffix = "_input";
  if (name.size() <= kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix) {
    return std::nullopt;
  }
  return NumberAfterPrefix(name.substr(0, name.size() - kSuffix.size()), "temp");
}

std::string ResolveLinkText(std::string_view folder, std::string_view target) {
  std::string path = target.substr(0, 1) == "/" ? std::string() : std::string(folder);
  while (!target.empty()) {
    const std::size_t slash = target.find('/');
    const std::string_view part = target.substr(0, slash);
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      path.resize(path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
      continue;
    }
    path += '/';
    path += part;
  }
  return path.empty() ? std::string("/") : path;
}

std::string_view LastPathPart(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::uint32_t> UnitAddressLow32(std::string_view deviceName) {
  const std::size_t dot = deviceName.find('.');
  if (dot == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view digits = deviceName.substr(0, dot);
  if (digits.empty() || !AllOf(digits, IsHexDigit)) {
    return std::nullopt;
  }
  // Eight hexadecimal digits are 32 bits: the low ones are the last eight.
  if (digits.size() > 8) {
    digits.remove_prefix(digits.size() - 8);
  }
  return ParseHex(digits, 0xFFFFFFFF);
}

std::string UdidText(std::string_view pnp, std::string_view deviceFolder) {
  std::string udid(pnp);
  std::replace(udid.begin(), udid.end(), '\\', '_');
  udid += '_';
  udid += LastPathPart(deviceFolder);
  return udid;
}

bool BeginsWithAnyCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(text[i]) != lower(prefix[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace kernel
