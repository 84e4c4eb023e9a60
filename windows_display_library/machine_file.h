#ifndef GPUTRACE_WINDOWS_DISPLAY_LIBRARY_MACHINE_FILE_H
#define GPUTRACE_WINDOWS_DISPLAY_LIBRARY_MACHINE_FILE_H

/// A Windows machine described in a file: what its Plug and Play, display
/// devices and graphics kernel answer, as a script for the scripted stand-in
/// (scripted_system.h). The format is a UTF-8 JSON object, documented with
/// the shared machine files (doc/DEVELOPING.md says where). For the replay
/// tool and the tests only: the shipped library never reads a file.

#include <stdexcept>
#include <string>

#include "scripted_system.h"

namespace windows {

/// A machine as the replay runs it.
struct Machine {
  Script script;
  /// How many rounds of temperature readings the replay makes.
  int readings = 3;
  /// How far the clock advances between two rounds.
  ULONGLONG readingIntervalMs = 2000;
};

/// A file that cannot be read or that breaks the format. what() names the
/// key that is wrong ("adapters[1].kernel.luid: ...") or says that the file
/// is not JSON; the caller adds the file's name.
class MachineFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The machine in the file at `path`. Keys the format does not know are
/// ignored, and so are those the library never reads (`machine`, `source`,
/// `expected`). Throws MachineFileError.
Machine LoadMachine(const std::string& path);

/// The machine in `text`, the content of a machine file. Throws
/// MachineFileError.
Machine ParseMachine(const std::string& text);

}  // namespace windows

#endif  // GPUTRACE_WINDOWS_DISPLAY_LIBRARY_MACHINE_FILE_H
