#include "app/run_trace.h"

#include "display_library/binding.h"
#include "inventory/inventory.h"

namespace {

void WriteLogHeader(TraceOutput& output) {
  output.ToLog("Begin trace\n");
  output.ToLog("-----------\n");
}

// The phases that need an initialised library. Whatever they return, the
// caller tears the library down afterwards.
RunOutcome RunBoundPhases(const AdlEntryPoints& adl, Platform&, TraceOutput& output) {
  const std::optional<std::int32_t> adapterCount = ReportInventory(adl, output);
  if (!adapterCount) {
    return RunOutcome::StoppedEarly;
  }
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
