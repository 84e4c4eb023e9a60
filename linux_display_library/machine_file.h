#ifndef GPUTRACE_LINUX_DISPLAY_LIBRARY_MACHINE_FILE_H
#define GPUTRACE_LINUX_DISPLAY_LIBRARY_MACHINE_FILE_H

/// A Linux machine described in a file: what its kernel publishes under
/// /sys for the library (devices with their drm cards, connectors and hwmon
/// folders, thermal zones, cooling devices) and what the library must give
/// there. The format is a UTF-8 JSON object, documented beside the shared
/// machine files (../shared/linux-machines/README.md). For the tests only:
/// the shipped library never reads a file.

#include <stdexcept>
#include <string>

#include "test_bed.h"

namespace kernel {

/// A file that cannot be read or that breaks the format. what() names the
/// key that is wrong ("devices[1].drm.card0.connectors: must be an object")
/// or says that the text is not JSON.
class MachineFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The machine in `text`, a machine file's content, for a test bed. Keys
/// the format does not know are ignored, and so are `machine` and `source`;
/// `expected`, when there, must be an object and is left to the caller.
/// Throws MachineFileError.
Machine ParseMachineFile(const std::string& text);

/// The content of the file at `path`. Throws MachineFileError.
std::string ReadMachineFile(const std::string& path);

}  // namespace kernel

#endif  // GPUTRACE_LINUX_DISPLAY_LIBRARY_MACHINE_FILE_H
