#ifndef GPUTRACE_PLATFORM_CRASH_LINE_H
#define GPUTRACE_PLATFORM_CRASH_LINE_H

#include <cstddef>
#include <cstdint>

/// The line that names a crash inside a display-library call, and the record
/// of the call in progress that a crash handler reads it from.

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

/// Records the display-library call now in progress for a crash handler to
/// name; a null `entryPoint` when none is. The handler never pairs an entry
/// point with another call's position.
void RecordLibraryCall(const char* entryPoint, std::int32_t position);

/// The crash line for the call in progress, composed as ComposeCrashLine
/// does; 0 when no call is in progress. Safe in a signal handler or an
/// exception filter.
std::size_t ComposeCrashLineForCallInProgress(char (&line)[kCrashLineSize], const char* lineEnd);

#endif  // GPUTRACE_PLATFORM_CRASH_LINE_H
