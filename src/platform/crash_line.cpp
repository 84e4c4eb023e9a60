/*
 * Builds the crash line in the caller's buffer with plain character stores, and keeps the call in
 * progress in two volatile globals that a crash handler reads.
 */
#include "platform/crash_line.h"

#include <atomic>

namespace {

// Read by a handler that may interrupt any instruction of a call's record.
const char* volatile callEntryPoint = nullptr;
volatile std::int32_t callPosition = -1;

// Appends up to `most` characters of `text`.
std::size_t Append(char* line, std::size_t length, const char* text,
                   std::size_t most = kCrashLineSize) {
  for (std::size_t i = 0; i < most && text[i] != '\0'; ++i) {
    line[length++] = text[i];
  }
  return length;
}

// Digits come out lowest first into room for ten, the most a 32-bit value has, then are copied
// reversed: 305 gives 5, 0, 3, written as 305.
std::size_t AppendDecimal(char* line, std::size_t length, std::int32_t value) {
  char digits[10];
  std::size_t count = 0;
  auto rest = static_cast<std::uint32_t>(value);
  do {
    digits[count++] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  while (count > 0) {
    line[length++] = digits[--count];
  }
  return length;
}

}  // namespace

std::size_t ComposeCrashLine(char (&line)[kCrashLineSize], const char* entryPoint,
                             std::int32_t position, const char* lineEnd) {
  std::size_t length = Append(line, 0, "gputrace: the display library crashed in ");
  length = Append(line, length, entryPoint, kLongestEntryPointName);
  if (position >= 0) {
    length = AppendDecimal(line, Append(line, length, " for adapter "), position);
  }
  return Append(line, length, lineEnd, 2);
}

void RecordLibraryCall(const char* entryPoint, std::int32_t position) {
  // The entry point is cleared before the position changes and set only after it, with signal
  // fences keeping the compiler from reordering these stores, so a handler that sees a non-null
  // entry point sees that call's position.
  callEntryPoint = nullptr;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  callPosition = position;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  callEntryPoint = entryPoint;
}

std::size_t ComposeCrashLineForCallInProgress(char (&line)[kCrashLineSize], const char* lineEnd) {
  // Read once, so the null test and the composed line use the same pointer.
  const char* const entryPoint = callEntryPoint;
  return entryPoint == nullptr ? 0 : ComposeCrashLine(line, entryPoint, callPosition, lineEnd);
}
