#include "app/program.h"

#include <cstdio>

#include "app/log_file.h"
#include "app/run_trace.h"

namespace {

constexpr const char* kLogName = "Ati.log";

// A log that cannot be created does not stop the run: the console still
// shows everything, and the exit status tells that the log is missing.
RunOutcome RunWithLog(Platform& platform, LogFile& log) {
  StandardOutputSink console(platform);
  NullSink noLog;
  StandardErrorSink errors;
  TraceOutput output(console, log.IsOpen() ? static_cast<TextSink&>(log) : noLog, errors);
  platform.ReportLibraryCrashes(log.Stream());
  const RunOutcome outcome = RunTrace(platform, output);
  output.Flush();
  return outcome;
}

bool CloseLog(LogFile& log) {
  if (log.Close()) {
    return true;
  }
  std::fprintf(stderr, "gputrace: cannot write %s: %s\n", kLogName, log.Failure().c_str());
  return false;
}

}  // namespace

int RunProgram(Platform& platform) {
  LogFile log(kLogName);
  if (!log.IsOpen()) {
    std::fprintf(stderr, "gputrace: cannot create %s: %s\n", kLogName, log.Failure().c_str());
  }
  const RunOutcome outcome = RunWithLog(platform, log);
  const bool logComplete = log.IsOpen() && CloseLog(log);
  return outcome == RunOutcome::Completed && logComplete ? 0 : 1;
}
