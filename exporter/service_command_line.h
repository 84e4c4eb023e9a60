#ifndef GPUTRACE_EXPORTER_SERVICE_COMMAND_LINE_H
#define GPUTRACE_EXPORTER_SERVICE_COMMAND_LINE_H

/// The command line that a Windows service is registered with: the program
/// and the flags it is to run with, written so that the C runtime gives the
/// program back exactly these arguments.

#include <string>
#include <vector>

/// One argument as the C runtime reads it back: unchanged when it holds no
/// space, tab or quote and is not empty; otherwise in quotes, each quote
/// escaped with a backslash and the backslashes before a quote (or before
/// the closing one) doubled.
std::string QuoteArgument(const std::string& argument);

/// `program` always in quotes (a path with spaces must not be read as a
/// shorter path and arguments: "C:\Program Files\x.exe" is not
/// "C:\Program.exe" with "Files\x.exe"), then each flag, quoted as needed,
/// separated by single spaces. A path holds no quote, so none is escaped.
std::string ServiceCommandLine(const std::string& program, const std::vector<std::string>& flags);

#endif  // GPUTRACE_EXPORTER_SERVICE_COMMAND_LINE_H
