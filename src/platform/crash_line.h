#ifndef GPUTRACE_PLATFORM_CRASH_LINE_H
#define GPUTRACE_PLATFORM_CRASH_LINE_H

#include <cstddef>
#include <cstdint>

/// Room for the longest crash line: the text, an entry point name of up to
/// kLongestEntryPointName characters (longer ones are cut), an adapter
/// position and a line end.
constexpr std::size_t kLongestEntryPointName = 64;
constexpr std::size_t kCrashLineSize = 160;

/// Writes "gputrace: the display library crashed in ENTRY_POINT", then
/// " for adapter N" unless `position` is negative, then `lineEnd` ("\n" or
/// "\r\n") into `line`, and returns its length. Uses plain stores only, no
/// library call, so a signal handler or an exception filter may call it.
std::size_t ComposeCrashLine(char (&line)[kCrashLineSize], const char* entryPoint,
                             std::int32_t position, const char* lineEnd);

#endif  // GPUTRACE_PLATFORM_CRASH_LINE_H
