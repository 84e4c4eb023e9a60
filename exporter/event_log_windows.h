#ifndef GPUTRACE_EXPORTER_EVENT_LOG_WINDOWS_H
#define GPUTRACE_EXPORTER_EVENT_LOG_WINDOWS_H

/// gputrace-exporter's entries in Windows' Application log, under the event
/// source "gputrace-exporter": the source names the program as its message
/// file, and each entry is a message of the program's table
/// (exporter/event_messages.mc) with its insertion strings.

#include <string>
#include <vector>

/// From now on the entries go to the log: set by the service as it starts.
/// Before, and in a console run, WriteEvent does nothing.
void OpenEventLog();

/// Writes the entry `message` (an id of event_messages.h, its severity
/// included) with `strings` (UTF-8) as %1, %2, ... Never fails the caller:
/// a log that cannot be written loses the entry alone.
void WriteEvent(unsigned long message, const std::vector<std::string>& strings);

/// Registers the event source for the program at `program` (the full path
/// of its .exe, UTF-8). Returns an empty string, or the failed call and the
/// system's text.
std::string AddEventSource(const std::string& program);

/// Removes the event source; one that is not there is no failure. Returns
/// an empty string, or the failed call and the system's text.
std::string RemoveEventSource();

#endif  // GPUTRACE_EXPORTER_EVENT_LOG_WINDOWS_H
