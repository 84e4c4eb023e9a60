#include "thermal_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace simulated {
namespace {

TEST(ThermalModel, DriftsPlausiblyBetweenReadingsTwoSecondsApart) {
  EXPECT_NE(DriftingProfile(0).idleCelsius, DriftingProfile(1).idleCelsius);
  for (std::size_t position = 0; position < kDriftingAdapterCount; ++position) {
    SCOPED_TRACE(position);
    const ThermalProfile profile = DriftingProfile(position);
    const double coolest = (profile.idleCelsius - 1.0) * 1000.0;
    const double hottest = (profile.idleCelsius + profile.loadRangeCelsius + 1.0) * 1000.0;
    ThermalState state = StartThermal(profile);
    std::int32_t previous = ReadMilliCelsius(state, profile, 0.0);
    std::int32_t lowest = previous;
    std::int32_t highest = previous;
    for (int second = 2; second <= 1800; second += 2) {
      const std::int32_t reading = ReadMilliCelsius(state, profile, second);
      EXPECT_EQ(reading % 125, 0);
      EXPECT_GE(reading, coolest);
      EXPECT_LE(reading, hottest);
      EXPECT_LE(std::abs(reading - previous), 4000) << "at " << second << " s";
      lowest = std::min(lowest, reading);
      highest = std::max(highest, reading);
      previous = reading;
    }
    EXPECT_GE(highest - lowest, 5000) << "a half-hour run should see the load change";
  }
}

}  // namespace
}  // namespace simulated
