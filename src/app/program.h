#ifndef GPUTRACE_APP_PROGRAM_H
#define GPUTRACE_APP_PROGRAM_H

#include "platform/platform.h"

/// The whole program, shared by every platform's entry point: creates
/// "Ati.log" in the current working directory, runs the trace with the
/// console on standard output, closes the log and reports on standard error
/// any failure to create or write it. Returns the exit status: 0 when the run
/// completed and the log holds all of it, 1 otherwise.
int RunProgram(Platform& platform);

#endif  // GPUTRACE_APP_PROGRAM_H
