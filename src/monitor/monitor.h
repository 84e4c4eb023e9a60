#ifndef GPUTRACE_MONITOR_MONITOR_H
#define GPUTRACE_MONITOR_MONITOR_H

#include <cstdint>
#include <memory>
#include <optional>

#include "display_library/display_library.h"
#include "monitor/temperature.h"
#include "output/trace_output.h"
#include "platform/platform.h"

/// The statistics of every adapter, in position order, allocated once for
/// the rest of the run.
struct TemperatureTable {
  std::unique_ptr<AdapterTemperatureStats[]> entries;
  std::int32_t adapterCount = 0;
};

/// Allocates the statistics table (no entries for a count of 0 or less, which
/// counts as no adapters) and reads every adapter once: a successful reading
/// seeds its entry, and each reading or its failure is written to the
/// console and the log. Returns nothing, after a message on both, when the
/// table cannot be allocated.
std::optional<TemperatureTable> TakeFirstReading(const AdlEntryPoints& adl,
                                                 std::int32_t adapterCount, TraceOutput& output);

/// One refresh of the live display on the console, without clearing it:
/// reads every adapter, takes each successful reading into its statistics
/// and shows every adapter's latest, lowest and highest temperature, then the
/// prompt. A failed reading is not reported: its line repeats what it last
/// showed.
void ShowLivePass(const AdlEntryPoints& adl, TemperatureTable& table, TraceOutput& output);

/// The live display: waits at "pause", then every 2 seconds clears the
/// console and shows each adapter's latest, lowest and highest temperature,
/// until a keystroke is waiting or the process is interrupted; then clears
/// the console and writes the closing summary to the log. Interrupts are
/// caught from the start, so an interrupt ends the display as a key does.
void MonitorTemperatures(const AdlEntryPoints& adl, Platform& platform, TemperatureTable& table,
                         TraceOutput& output);

#endif  // GPUTRACE_MONITOR_MONITOR_H
