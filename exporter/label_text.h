#ifndef GPUTRACE_EXPORTER_LABEL_TEXT_H
#define GPUTRACE_EXPORTER_LABEL_TEXT_H

/// Library texts made fit for a label value, which must be valid UTF-8.

#include <string>
#include <string_view>

/// True when `text` is valid UTF-8: no stray continuation byte, no cut or
/// overlong sequence, no surrogate, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text);

/// `text` with each byte that is not part of a valid UTF-8 sequence
/// replaced by U+FFFD, the replacement character.
std::string ReplaceInvalidUtf8(std::string_view text);

/// A library text, its control bytes already shown as "?", as valid UTF-8:
/// kept as it is when it is valid UTF-8 already; otherwise, on Windows,
/// converted from the system's ANSI code page, in which the library's names
/// come; elsewhere with its invalid bytes replaced. One file per system.
std::string LibraryTextToUtf8(std::string_view text);

#endif  // GPUTRACE_EXPORTER_LABEL_TEXT_H
