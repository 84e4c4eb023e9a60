#ifndef GPUTRACE_EXPORTER_SERVICE_EVENTS_H
#define GPUTRACE_EXPORTER_SERVICE_EVENTS_H

/// What the exporter tells besides its standard error, which a Windows
/// service does not have: when it starts serving, why it cannot start, and
/// how the display library fares. A console run is given none of these.

#include <string>

#include "exporter/exporter_options.h"

/// Told by the run as it starts. Each call comes once at most, from the
/// thread that runs the exporter.
class ServeEvents {
 public:
  virtual ~ServeEvents() = default;
  /// Everything asked for is served: the HTTP address is taken, and the
  /// textfile, if any, has been written once.
  virtual void Serving(const ExporterOptions& options) = 0;
  /// The command line cannot be taken; `error` says why, on one line.
  virtual void BadCommandLine(const std::string& error) = 0;
  /// `address` cannot be served; `reason` is the system's word for it.
  virtual void CannotServeHttp(const ListenAddress& address, const std::string& reason) = 0;
  /// No file can be written in `folder`; `reason` is the system's word.
  virtual void CannotWriteTextfile(const std::string& folder, const std::string& reason) = 0;
};

/// What happened to the display library in the reader.
enum class LibraryEvent { kCrashed, kHung, kUpAgain };

/// Tells the event log (Windows, when the program runs as the service) that
/// the display library crashed or hung (`detail` says how, on one line) or
/// answers again (`detail` unused). Elsewhere it does nothing: the reader
/// says the same on standard error. Safe from any thread.
void ReportLibraryEvent(LibraryEvent event, const std::string& detail);

#endif  // GPUTRACE_EXPORTER_SERVICE_EVENTS_H
