#include "app/run_trace.h"

#include "display_library/binding.h"
#include "display_library/library_call.h"
#include "inventory/inventory.h"
#include "monitor/monitor.h"

namespace {

// Before each library call the log so far is handed to its file, so the log
// holds the whole trace up to a call that crashes or hangs, and the platform
// is told which call is in progress, so that a crash inside it can be named.
// The console needs no flush here: on a console it never holds text back,
// and redirected output is block-buffered up to the next wait.
class LibraryCallWatch : public LibraryCallObserver {
 public:
  LibraryCallWatch(Platform& platform, TraceOutput& output)
      : platform_(platform), output_(output) {}

  void Entering(const char* entryPoint, std::int32_t position) override {
    output_.FlushLog();
    platform_.SetLibraryCallInProgress(entryPoint, position);
  }

  void Left() override { platform_.SetLibraryCallInProgress(nullptr, kNoAdapter); }

 private:
  Platform& platform_;
  TraceOutput& output_;
};

void WriteLogHeader(TraceOutput& output) {
  output.ToLog("Begin trace\n");
  output.ToLog("-----------\n");
}

// The phases that need an initialised library. Whatever they return, the
// caller tears the library down afterwards.
RunOutcome RunBoundPhases(const BoundDisplayLibrary& library, Platform& platform,
                          TraceOutput& output) {
  const AdlEntryPoints& adl = library.entryPoints;
  const std::optional<std::int32_t> adapterCount = ReportInventory(adl, library.module, output);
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
  LibraryCallWatch watch(platform, output);
  const ObservingLibraryCalls observing(watch);
  WriteLogHeader(output);
  const std::optional<BoundDisplayLibrary> library = BindDisplayLibrary(platform, output);
  if (!library) {
    return RunOutcome::StoppedEarly;
  }
  const RunOutcome outcome = RunBoundPhases(*library, platform, output);
  TeardownDisplayLibrary(library->entryPoints);
  return outcome;
}
