#ifndef GPUTRACE_MONITOR_TEMPERATURE_H
#define GPUTRACE_MONITOR_TEMPERATURE_H

#include <cstdint>

#include "display_library/display_library.h"

/// One adapter's temperatures in whole degrees Celsius. All three stay 0.0
/// until a reading succeeds; `min` only ever moves down from its start and
/// `max` only up, so an adapter whose first reading failed keeps `min` at 0.0
/// while it runs warm.
struct AdapterTemperatureStats {
  float min = 0.0f;
  float max = 0.0f;
  float last = 0.0f;
};

/// Thousandths of a degree to whole degrees: signed 32-bit division by 1000,
/// truncating toward zero (45999 -> 45.0, -1500 -> -1.0), then to float.
float WholeDegrees(std::int32_t milliDegrees);

/// One answer of the temperature query: its status, the record as the call
/// left it, and the reading in whole degrees (0.0 unless the status is 0).
struct TemperatureReading {
  std::int32_t status = 0;
  TemperatureRecord record{};
  float degrees = 0.0f;
};

/// Reads adapter `position` (sensor 0) into a record whose fields start at 0.
TemperatureReading ReadTemperature(const AdlEntryPoints& adl, std::int32_t position);

/// Takes a successful reading into the statistics: `last` always; `max` and
/// `min` only when the reading is strictly beyond them.
void TakeReading(AdapterTemperatureStats& stats, float degrees);

#endif  // GPUTRACE_MONITOR_TEMPERATURE_H
