/*
 * Table-driven tests of WholeDegrees and TakeReading; each loop streams the input or the case
 * name, so a failure names the case it came from.
 */
#include "monitor/temperature.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

// The int32 extremes divide to 2147483 and -2147483, both below 2^24 and so exact in a float,
// which lets EXPECT_EQ compare the floats exactly.
TEST(WholeDegrees, DropsTheFractionTowardZero) {
  const struct {
    std::int32_t milliDegrees;
    float degrees;
  } cases[] = {
      {45999, 45.0f},
      {999, 0.0f},
      {-1500, -1.0f},
      {-999, 0.0f},
      {0, 0.0f},
      {52000, 52.0f},
      {std::numeric_limits<std::int32_t>::max(), 2147483.0f},
      {std::numeric_limits<std::int32_t>::min(), -2147483.0f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WholeDegrees(c.milliDegrees), c.degrees) << c.milliDegrees;
  }
}

// The equal cases show that a reading equal to max or min changes only last.
TEST(TakeReading, MovesMinAndMaxOnlyWhenStrictlyBeyond) {
  const struct {
    const char* name;
    AdapterTemperatureStats before;
    float reading;
    AdapterTemperatureStats after;
  } cases[] = {
      {"warmer", {40, 50, 45}, 55, {40, 55, 55}},
      {"cooler", {40, 50, 45}, 35, {35, 50, 35}},
      {"within", {40, 50, 45}, 42, {40, 50, 42}},
      {"equal to max", {40, 50, 45}, 50, {40, 50, 50}},
      {"equal to min", {40, 50, 45}, 40, {40, 50, 40}},
      // A failed first reading leaves all three at 0.0; later warm readings
      // raise max and last but never min.
      {"after a failed first reading", {0, 0, 0}, 48, {0, 48, 48}},
      {"below zero after a failed first reading", {0, 0, 0}, -3, {-3, 0, -3}},
  };
  for (const auto& c : cases) {
    // Each case starts from its own copy of `before`, so no case sees another's changes.
    AdapterTemperatureStats stats = c.before;
    TakeReading(stats, c.reading);
    EXPECT_EQ(stats.min, c.after.min) << c.name;
    EXPECT_EQ(stats.max, c.after.max) << c.name;
    EXPECT_EQ(stats.last, c.after.last) << c.name;
  }
}

}  // namespace
