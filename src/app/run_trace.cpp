#include "app/run_trace.h"

#include "display_library/binding.h"
#include "inventory/inventory.h"
#include "monitor/monitor.h"

namespace {

void WriteLogHeader(TraceOutput& output) {
  output.ToLog("Begin trace\n");
  output.ToLog("-----------\n");
}

// The phases that need an initialised library. Whatever they return, the
// caller tears the library down afterwards.
RunOutcome RunBoundPhases(const AdlEntryPoints& adl, Platform& platform, TraceOutput& output) {
  const std::optional<std::int32_t> adapterCount = ReportInventory(adl, output);
  if (!adapterCount) {
    return RunOutcome::StoppedEarly;
  }
  std::optional<TemperatureTable> temperatures = TakeFirstReading(adl, *adapterCount, output);
  if (!temperatures) {
    return RunOutcome::StoppedEarly;
  }
  MonitorTemperatures(adl, platform, *temperatures, output);
  return RunOutcome::Completed;
}

}  // namespace

RunOutcome RunTrace(Platform& platform, TraceOutput& output) {
  WriteLogHeader(output);
  const std::optional<AdlEntryPoints> adl = BindDisplayLibrary(platform, output);
  if (!adl) {
    return RunOutcome::StoppedEarly;
  }
  const RunOutcome outcome = RunBoundPhases(*adl, platform, output);
  TeardownDisplayLibrary(*adl);
  return outcome;
}
