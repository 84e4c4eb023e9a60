#include "monitor/temperature.h"

#include "display_library/library_call.h"

float WholeDegrees(std::int32_t milliDegrees) {
  // Integer division first, on purpose: readings are whole degrees, the
  // fraction dropped toward zero, as the console and the log show them.
  return static_cast<float>(milliDegrees / 1000);  // NOLINT(bugprone-integer-division)
}

TemperatureReading ReadTemperature(const AdlEntryPoints& adl, std::int32_t position) {
  TemperatureReading reading;
  reading.status = CallLibrary(kAdlOverdrive5TemperatureGet, position,
                               adl.ADL_Overdrive5_Temperature_Get, position, 0, &reading.record);
  if (reading.status == 0) {
    reading.degrees = WholeDegrees(reading.record.temperature);
  }
  return reading;
}

void TakeReading(AdapterTemperatureStats& stats, float degrees) {
  stats.last = degrees;
  if (degrees > stats.max) {
    stats.max = degrees;
  }
  if (degrees < stats.min) {
    stats.min = degrees;
  }
}
