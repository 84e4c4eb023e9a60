#ifndef GPUTRACE_EXPORTER_WINDOWS_TEXT_H
#define GPUTRACE_EXPORTER_WINDOWS_TEXT_H

/// The exporter's text on Windows is UTF-8 (command line, paths, messages);
/// the system's is UTF-16.

#include <string>

std::wstring WideText(const std::string& utf8);
std::string Utf8Text(const wchar_t* text, int length);

/// The system's own text for an error code, without its line end or full
/// stop, or "error N" when it has none.
std::string SystemErrorText(unsigned long code);

#endif  // GPUTRACE_EXPORTER_WINDOWS_TEXT_H
