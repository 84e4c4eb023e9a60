#ifndef GPUTRACE_DISPLAY_LIBRARY_LIBRARY_TEXT_H
#define GPUTRACE_DISPLAY_LIBRARY_LIBRARY_TEXT_H

/// Text that came from outside the program (the display library's records
/// and status meanings, the loader's reasons) as the run shows it on the
/// console, in the log and on standard error. Such text is input: each
/// control byte in it (0x00 to 0x1F and 0x7F) is shown as "?", so that no
/// name can drive a terminal (retitle or clear it, move its cursor) or start
/// a line of its own in the log. Bytes from 0x80 up stay as they are: the
/// library's names are in the Windows ANSI code page. Every such text reaches
/// the output through here.

#include <cstddef>
#include <string>
#include <string_view>

#include "display_library/display_library.h"

/// One text area of a record, ready to print: it ends at the area's first
/// NUL or at the area's end, whichever comes first, and is terminated. Lives
/// on the stack, so showing it allocates nothing.
struct ShownText {
  char text[kAdlTextFieldSize + 1];
};

/// A record's text area as it is shown.
ShownText ShowText(const char (&field)[kAdlTextFieldSize]);

/// Any other outside text as it is shown, cut to its first `limit` bytes.
std::string ShowText(std::string_view text, std::size_t limit);

#endif  // GPUTRACE_DISPLAY_LIBRARY_LIBRARY_TEXT_H
