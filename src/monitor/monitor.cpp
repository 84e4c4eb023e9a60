#include "monitor/monitor.h"

#include <new>

namespace {

constexpr unsigned kRefreshMilliseconds = 2000;

void ReportFirstReading(const AdlEntryPoints& adl, TemperatureTable& table, TraceOutput& output) {
  output.ToBoth("\nGet current adapter temperatures\n");
  for (std::int32_t position = 0; position < table.adapterCount; ++position) {
    const TemperatureReading reading = ReadTemperature(adl, position);
    if (reading.status == 0) {
      AdapterTemperatureStats& stats = table.entries[position];
      stats.min = stats.max = stats.last = reading.degrees;
      output.ToBoth(" -- Adapter %d = %.1f (size %d)\n", position,
                    static_cast<double>(reading.degrees), reading.record.size);
    } else {
      output.ToBoth(" -- Adapter %d = 0 (Not available t:%d s:%d, error %d)\n", position,
                    reading.record.temperature, reading.record.size, reading.status);
    }
  }
}

// "\260" is the degree sign as the single byte 0xB0 (octal, so that the "C"
// after it cannot be taken into the escape). The log and redirected output
// keep that byte; the console sink shows a real degree sign where needed.
void ShowAdapter(std::int32_t position, const AdapterTemperatureStats& stats, TraceOutput& output) {
  output.ToConsole("Adapter %d : %.2f \260C - min: %.2f \260C - max %.2f \260C\n", position,
                   static_cast<double>(stats.last), static_cast<double>(stats.min),
                   static_cast<double>(stats.max));
}

void WriteSummary(const TemperatureTable& table, TraceOutput& output) {
  output.ToLog("\nAdapters temperatures\n");
  output.ToLog("---------------------\n");
  for (std::int32_t position = 0; position < table.adapterCount; ++position) {
    const AdapterTemperatureStats& stats = table.entries[position];
    output.ToLog("Adapter %d : Last read %.2f \260C - min: %.2f \260C - max %.2f \260C\n", position,
                 static_cast<double>(stats.last), static_cast<double>(stats.min),
                 static_cast<double>(stats.max));
  }
}

}  // namespace

void ShowLivePass(const AdlEntryPoints& adl, TemperatureTable& table, TraceOutput& output) {
  for (std::int32_t position = 0; position < table.adapterCount; ++position) {
    const TemperatureReading reading = ReadTemperature(adl, position);
    if (reading.status == 0) {
      TakeReading(table.entries[position], reading.degrees);
    }
    ShowAdapter(position, table.entries[position], output);
  }
  output.ToConsole("\n(?) Press any key to break\n");
}

std::optional<TemperatureTable> TakeFirstReading(const AdlEntryPoints& adl,
                                                 std::int32_t adapterCount, TraceOutput& output) {
  TemperatureTable table;
  table.adapterCount = adapterCount > 0 ? adapterCount : 0;
  table.entries.reset(new (std::nothrow) AdapterTemperatureStats[table.adapterCount]());
  if (table.entries == nullptr) {
    output.ToBoth("Cannot allocate the temperature table for %d adapters!\n", adapterCount);
    return std::nullopt;
  }
  if (table.adapterCount > 0) {
    ReportFirstReading(adl, table, output);
  }
  return table;
}

void MonitorTemperatures(const AdlEntryPoints& adl, Platform& platform, TemperatureTable& table,
                         TraceOutput& output) {
  platform.CatchInterrupts();
  output.ToConsole("\nCyclic read of temperature will start\n");
  output.Flush();
  platform.Pause();
  platform.ClearConsole();
  // The key that ends the display is not read here (the platform decides
  // its fate at exit); an interrupt ends the display the same way, so the
  // summary below is never lost to a Ctrl+C. A POSIX terminal cuts the wait
  // short once a key is waiting, so the test sees it at once, and takes the
  // clear after the loop as the one that leaves its alternate screen.
  while (!platform.Interrupted() && !platform.KeystrokeWaiting()) {
    platform.ClearConsole();
    ShowLivePass(adl, table, output);
    output.Flush();
    platform.Sleep(kRefreshMilliseconds);
  }
  platform.ClearConsole();
  WriteSummary(table, output);
}
