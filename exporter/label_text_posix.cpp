#include "exporter/label_text.h"

// A POSIX system has no code page of its own to take the library's bytes
// from: what is not UTF-8 is replaced, never passed on.
std::string LibraryTextToUtf8(std::string_view text) { return ReplaceInvalidUtf8(text); }
