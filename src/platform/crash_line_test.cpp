/*
 * Checks ComposeCrashLine's exact text with no adapter, with adapter 0, with the largest int32
 * position, and with a name cut to its first kLongestEntryPointName characters.
 */
#include "platform/crash_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(ComposeCrashLine, NamesTheEntryPointAndTheAdapter) {
  const struct {
    const char* entryPoint;
    std::int32_t position;
    const char* lineEnd;
    std::string line;
  } cases[] = {
      {"ADL_Main_Control_Create", -1, "\n",
       "gputrace: the display library crashed in ADL_Main_Control_Create\n"},
      {"ADL_Adapter_ID_Get", 0, "\r\n",
       "gputrace: the display library crashed in ADL_Adapter_ID_Get for adapter 0\r\n"},
      {"ADL_Overdrive5_Temperature_Get", 2147483647, "\n",
       "gputrace: the display library crashed in ADL_Overdrive5_Temperature_Get for adapter "
       "2147483647\n"},
      // A name past its room is cut, never written past the line's end.
      {"ADL_0123456789012345678901234567890123456789012345678901234567890123456789", 7, "\r\n",
       "gputrace: the display library crashed in "
       "ADL_012345678901234567890123456789012345678901234567890123456789 for adapter 7\r\n"},
  };
  for (const auto& c : cases) {
    // The buffer is left uninitialized and compared only up to the returned length, since nothing
    // writes a terminating NUL.
    char line[kCrashLineSize];
    const std::size_t length = ComposeCrashLine(line, c.entryPoint, c.position, c.lineEnd);
    EXPECT_EQ(std::string(line, length), c.line);
  }
}

}  // namespace
