#include "read_spacing.h"

#include <gtest/gtest.h>

#include <climits>

namespace kernel {
namespace {

using std::chrono::milliseconds;

TEST(ReadSpacing, OnlyAnAutosuspendingDeviceIsSpacedByItsDelayAndASecond) {
  struct Case {
    std::optional<std::string_view> control;
    std::optional<std::int32_t> delay;
    std::optional<milliseconds> least;
  };
  const Case cases[] = {
      {"auto\n", 5000, milliseconds(6000)},
      {"auto", 2000, milliseconds(3000)},
      {"auto\n", 0, milliseconds(1000)},
      {"auto\n", std::nullopt, milliseconds(6000)},
      {"auto\n", INT_MAX, milliseconds(INT_MAX) + milliseconds(1000)},
      {"auto\n", -1, std::nullopt},
      {"auto\n", INT_MIN, std::nullopt},
      {"on\n", 5000, std::nullopt},
      {std::nullopt, 5000, std::nullopt},
      {"", 5000, std::nullopt},
      {"Auto\n", 5000, std::nullopt},
      {"auto \n", 5000, std::nullopt},
      {"auto\n\n", 5000, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.control.value_or("(none)")) + " " +
                 (c.delay ? std::to_string(*c.delay) : std::string("(none)")));
    EXPECT_EQ(SpacingFor(c.control, c.delay), c.least);
  }
}

TEST(ReadSpacing, ReadsAreAtLeastTheSpacingApart) {
  const SpacingClock::time_point start{};
  ReadSpacing spacing(milliseconds(6000));
  EXPECT_TRUE(spacing.MayRead(start));
  spacing.Read(start);
  // (milliseconds after the start, whether a read may be made then)
  const std::pair<int, bool> calls[] = {{0, false},    {2000, false}, {5999, false},
                                        {6000, true},  {8000, false}, {11999, false},
                                        {12000, true}, {30000, true}};
  SpacingClock::time_point lastRead = start;
  for (const auto& [after, allowed] : calls) {
    SCOPED_TRACE(after);
    const SpacingClock::time_point now = start + milliseconds(after);
    EXPECT_EQ(spacing.MayRead(now), allowed);
    if (spacing.MayRead(now)) {
      spacing.Read(now);
      lastRead = now;
    }
  }
  EXPECT_EQ(lastRead, start + milliseconds(30000));
}

TEST(ReadSpacing, WithoutSpacingEveryCallMayRead) {
  const SpacingClock::time_point start{};
  for (const ReadSpacing& unspaced : {ReadSpacing(), ReadSpacing(std::nullopt)}) {
    ReadSpacing spacing = unspaced;
    spacing.Read(start);
    EXPECT_TRUE(spacing.MayRead(start));
    EXPECT_TRUE(spacing.MayRead(start + milliseconds(1)));
  }
}

}  // namespace
}  // namespace kernel
