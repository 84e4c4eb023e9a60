#include <windows.h>

#include "exporter/stop_request.h"

namespace {

// Made at their first use, so that a service asked to stop before the
// exporter has started keeps the request.
HANDLE StopRequested() {
  static const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

HANDLE CleanedUp() {
  static const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

// Runs on a thread of its own. After a closed window, a log-off or a
// shut-down the system ends the process when this returns, so it waits
// (within the system's few seconds) until the program has cleaned up. A
// process without a console (a service) hears of every user's log-off,
// which does not concern it: the event is taken (the system's own handler
// would end the process) and nothing else is done.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event == CTRL_LOGOFF_EVENT && GetConsoleWindow() == nullptr) {
    return TRUE;
  }
  SetEvent(StopRequested());
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    constexpr DWORD kCleanUpTime = 4000;
    WaitForSingleObject(CleanedUp(), kCleanUpTime);
  }
  return TRUE;
}

}  // namespace

void CatchStopRequests() {
  StopRequested();
  CleanedUp();
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool WaitForStopRequest(unsigned milliseconds) {
  return WaitForSingleObject(StopRequested(), milliseconds) == WAIT_OBJECT_0;
}

void RequestStop() { SetEvent(StopRequested()); }

void StopRequestDone() { SetEvent(CleanedUp()); }
