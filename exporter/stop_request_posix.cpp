#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "exporter/stop_request.h"

namespace {

sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  return signals;
}

}  // namespace

// The signals are blocked in this thread before any other exists, so every
// thread started later has them blocked too, and they stay pending until
// the main thread takes them in WaitForStopRequest(). A client that hangs
// up must not end the process either.
void CatchStopRequests() {
  const sigset_t signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

bool WaitForStopRequest(unsigned milliseconds) {
  const sigset_t signals = StopSignals();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(left.count() / 1000000000);
    timeout.tv_nsec = static_cast<long>(left.count() % 1000000000);
    if (sigtimedwait(&signals, nullptr, &timeout) >= 0) {
      return true;
    }
    if (errno == EAGAIN) {
      return false;
    }
  }
}

// The same signal as a stop from outside, taken where those are.
void RequestStop() { kill(getpid(), SIGTERM); }

void StopRequestDone() {}
