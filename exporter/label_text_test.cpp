#include "exporter/label_text.h"

#include <gtest/gtest.h>

namespace {

TEST(LabelText, OnlyValidUtf8PassesAndEachBadByteIsReplaced) {
  const std::string kReplacement = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"Simulated Graphics SX-480", "Simulated Graphics SX-480"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x96\xA5", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x96\xA5"},
      // Western code page bytes: a degree sign and an e with an accent.
      {"45\xB0 caf\xE9", "45" + kReplacement + " caf" + kReplacement},
      // A sequence cut at the end, a stray continuation byte.
      {"ab\xC3", "ab" + kReplacement},
      {"\x80x", kReplacement + "x"},
      // Overlong forms, a surrogate, beyond U+10FFFF.
      {"\xC0\xAF", kReplacement + kReplacement},
      {"\xE0\x80\xAF", kReplacement + kReplacement + kReplacement},
      {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement},
      {"\xF4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},
      {"\xFF", kReplacement},
  };
  for (const auto& [text, replaced] : cases) {
    EXPECT_EQ(ReplaceInvalidUtf8(text), replaced) << text;
    EXPECT_EQ(IsValidUtf8(text), text == replaced) << text;
    EXPECT_TRUE(IsValidUtf8(LibraryTextToUtf8(text))) << text;
  }
}

}  // namespace
