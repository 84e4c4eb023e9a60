#ifndef GPUTRACE_LINUX_DISPLAY_LIBRARY_SYSFS_TEXT_H
#define GPUTRACE_LINUX_DISPLAY_LIBRARY_SYSFS_TEXT_H

/// The kernel's sysfs values and names, taken as untrusted text: every
/// function here checks the whole text and answers nothing rather than a
/// number made up from part of it. Only ResolveLinkText allocates.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kernel {

/// A PCI device's address, as the last part of its sysfs path names it.
struct PciAddress {
  std::uint32_t domain = 0;
  std::uint32_t bus = 0;
  std::uint32_t device = 0;
  std::uint32_t function = 0;
};

/// The text without one trailing line end ("\n"), which sysfs appends to
/// every value.
std::string_view WithoutLineEnd(std::string_view text);

/// A signed decimal number in the 32-bit range: an optional '-' and digits
/// only, after WithoutLineEnd. Nothing for empty text, other characters,
/// spaces, a '+' or a value out of range.
std::optional<std::int32_t> ParseDecimalInt32(std::string_view text);

/// A hexadecimal number ("0x1e61", "1e61") no greater than `maximum`, after
/// WithoutLineEnd. Nothing for empty text, other characters or a value
/// above `maximum`.
std::optional<std::uint32_t> ParseHex(std::string_view text, std::uint32_t maximum);

/// "DDDD:BB:DD.F" in hexadecimal (a domain of four or more digits, a bus of
/// two, a device of two below 0x20, a function of one below 8). Nothing for
/// any other text.
std::optional<PciAddress> ParsePciAddress(std::string_view text);

/// The number N of a name that is `prefix` followed by decimal digits only
/// ("card0" with prefix "card" gives 0); nothing for "card0-DP-1",
/// "renderD128", "card" or a number beyond the 32-bit range.
std::optional<std::int32_t> NumberAfterPrefix(std::string_view name, std::string_view prefix);

/// The number N of a hwmon temperature input's name, "tempN_input" with N
/// decimal digits only ("temp10_input" gives 10); nothing for
/// "temp1_label", "temp_input", "temp1_input~" or "in0_input".
std::optional<std::int32_t> TemperatureInputNumber(std::string_view name);

/// Resolves the target of a symbolic link found in `folder` (an absolute
/// path without "." or ".." parts) by its text alone: an absolute target is
/// taken as it is, a relative one is joined to `folder`, and "." and ".."
/// parts are folded. The result names the file as the kernel names it,
/// whatever the folder is redirected to.
std::string ResolveLinkText(std::string_view folder, std::string_view target);

/// The last part of a path ("i915" for "../../bus/pci/drivers/i915").
std::string_view LastPathPart(std::string_view path);

/// The unit address of a device tree node's device name: the hexadecimal
/// digits before its first '.' ("fb000000" of "fb000000.gpu"), their low
/// 32 bits. Nothing when the name has no '.', or anything but hexadecimal
/// digits (or none) before it ("display-subsystem", "axi:gpu").
std::optional<std::uint32_t> UnitAddressLow32(std::string_view deviceName);

/// True when `text` begins with `prefix`, ASCII letters in any case.
bool BeginsWithAnyCase(std::string_view text, std::string_view prefix);

/// A record's UDID: the PNP string with every '\\' as '_', then '_' and
/// the last part of the device's folder.
std::string UdidText(std::string_view pnp, std::string_view deviceFolder);

/// Copies `text` into a record's text field, cut to leave room for the
/// terminating NUL, and fills the rest of the field with NULs.
template <std::size_t Size>
void CopyText(char (&field)[Size], std::string_view text) {
  const std::size_t length = text.size() < Size ? text.size() : Size - 1;
  text.copy(field, length);
  for (std::size_t rest = length; rest < Size; ++rest) {
    field[rest] = '\0';
  }
}

}  // namespace kernel

#endif  // GPUTRACE_LINUX_DISPLAY_LIBRARY_SYSFS_TEXT_H
