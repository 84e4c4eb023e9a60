#include <windows.h>

#include "exporter/stop_request.h"

namespace {

HANDLE stopRequested = nullptr;
HANDLE cleanedUp = nullptr;

// Runs on a thread of its own. After a closed window, a log-off or a
// shut-down the system ends the process when this returns, so it waits
// (within the system's few seconds) until the program has cleaned up.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  SetEvent(stopRequested);
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    constexpr DWORD kCleanUpTime = 4000;
    WaitForSingleObject(cleanedUp, kCleanUpTime);
  }
  return TRUE;
}

}  // namespace

void CatchStopRequests() {
  stopRequested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  cleanedUp = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool WaitForStopRequest(unsigned milliseconds) {
  return WaitForSingleObject(stopRequested, milliseconds) == WAIT_OBJECT_0;
}

void StopRequestDone() { SetEvent(cleanedUp); }
