#ifndef GPUTRACE_WINDOWS_DISPLAY_LIBRARY_WINDOWS_TEXT_H
#define GPUTRACE_WINDOWS_DISPLAY_LIBRARY_WINDOWS_TEXT_H

/// The system's wide text, taken as untrusted input and turned into the
/// record's narrow text and numbers: nothing here reads past the size it is
/// given, and a text that does not have the expected form gives nothing
/// rather than a value made up from part of it.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace windows {

/// The first string of a buffer of `byteCount` bytes that the system filled
/// with wide text (a string, or a list of strings ended by an empty one):
/// up to its terminator, or up to the end of the buffer when it has none.
std::wstring FirstString(const void* buffer, std::size_t byteCount);

/// WideCharToMultiByte's type: NarrowText's conversion.
using WideToNarrowFunction = int(WINAPI*)(UINT, DWORD, LPCWCH, int, LPSTR, int, LPCCH, LPBOOL);

/// The text in the code page `codePage` (the record holds narrow text; the
/// library passes CP_ACP), at most `maxBytes` bytes long: cut before the
/// first character that would not fit whole. Characters that the code page
/// lacks become what the system's conversion makes of them. However long
/// the text, no more of it than could fit is ever converted. `convert` is
/// the system's conversion, unless a test watches what is asked of it.
std::string NarrowText(std::wstring_view text, UINT codePage, std::size_t maxBytes,
                       WideToNarrowFunction convert = WideCharToMultiByte);

/// True when both texts are equal, ignoring the case of the letters A to Z
/// (hardware and device IDs are ASCII).
bool SameIgnoringCase(std::wstring_view left, std::wstring_view right);

/// True when `text` begins with `prefix`, ignoring the case of A to Z.
bool StartsIgnoringCase(std::wstring_view text, std::wstring_view prefix);

/// The UD ID of a device instance ID: every '\' becomes '_'.
std::wstring UdidOf(std::wstring_view instanceId);

/// The enumerator of a device instance or hardware ID: the text before its
/// first '\' ("PCI", "ACPI", "ROOT"); the whole text when it has none.
std::wstring_view EnumeratorOf(std::wstring_view id);

/// The Plug and Play string of a hardware ID: the ID up to the end of its
/// "REV_" field (the next '&' or '\', or the end of the ID), so revisions of
/// any length stay whole; the whole ID when it has no such field. A field
/// starts right after a '\' or an '&'.
std::wstring_view PnpStringOf(std::wstring_view hardwareId);

/// The vendor ID of a hardware ID, by its enumerator: PCI, the four
/// hexadecimal digits of its "VEN_" field; USB, those of its "VID_" field;
/// ACPI, the four ASCII letters or digits of its "VEN_" field as their bytes
/// in a little-endian number ("QCOM" is 0x4D4F4351), as the graphics kernel
/// reports such a vendor. Nothing for other enumerators, or when the field
/// is missing or has another form.
std::optional<std::uint32_t> VendorIdOf(std::wstring_view hardwareId);

/// The OS display index of a display device's name: n - 1 of "\\.\DISPLAYn"
/// with n decimal digits from 1 to 2^31 - 1; -1 for any other name.
std::int32_t DisplayIndexOf(std::wstring_view deviceName);

}  // namespace windows

#endif  // GPUTRACE_WINDOWS_DISPLAY_LIBRARY_WINDOWS_TEXT_H
