#ifndef GPUTRACE_APP_RUN_TRACE_H
#define GPUTRACE_APP_RUN_TRACE_H

#include "output/trace_output.h"
#include "platform/platform.h"

enum class RunOutcome { Completed, StoppedEarly };

/// One run of the trace, phase by phase: the log header, binding the display
/// library, the adapter inventory, the first temperature reading, the live
/// display with its closing summary, and the teardown of the library once it
/// was initialised. Writes to the console and the log through `output`;
/// never closes the log.
/// Returns StoppedEarly when a phase ended the run before its end.
RunOutcome RunTrace(Platform& platform, TraceOutput& output);

#endif  // GPUTRACE_APP_RUN_TRACE_H
