#ifndef GPUTRACE_EXPORTER_STOP_REQUEST_H
#define GPUTRACE_EXPORTER_STOP_REQUEST_H

/// A clean stop of the exporter: SIGTERM, SIGINT or SIGHUP on POSIX;
/// Ctrl+C, Ctrl+Break, a closed console window, a log-off or a shut-down
/// on Windows, or the service's stop. One file per system.

/// From now on a stop request no longer ends the process: it ends the next
/// or current WaitForStopRequest(). Called before any other thread starts,
/// so that every thread leaves the requests to it.
void CatchStopRequests();

/// Waits up to `milliseconds`; true as soon as a stop was requested.
bool WaitForStopRequest(unsigned milliseconds);

/// Requests a stop from within the program, as the system's own requests
/// do; safe from any thread, before or after CatchStopRequests(): a Windows
/// service's control handler calls it when the service is to stop.
void RequestStop();

/// Said once the program has cleaned up after a stop request: a system that
/// ends the process after the request (a closed console window) waits for
/// this first.
void StopRequestDone();

#endif  // GPUTRACE_EXPORTER_STOP_REQUEST_H
