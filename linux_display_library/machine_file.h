#ifndef GPUTRACE_LINUX_DISPLAY_LIBRARY_MACHINE_FILE_H
#define GPUTRACE_LINUX_DISPLAY_LIBRARY_MACHINE_FILE_H

/// A Linux machine described in a file: what its kernel publishes under
/// /sys for the library (devices with their drm cards, connectors and hwmon
/// folders, thermal zones, cooling devices) and what the library must give
/// there. The format is a UTF-8 JSON object, documented beside the shared
/// machine files (../shared/linux-machines/README.md). For the tests only:
/// the shipped library never reads a file.

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "test_bed.h"

namespace kernel {

/// A machine file: the machine for a test bed, and its `expected` as it
/// stands in the file (null when it has none).
struct MachineFile {
  Machine machine;
  nlohmann::json expected;
};

/// A file that cannot be read or that breaks the format. what() names the
/// key that is wrong ("devices[1].drm.card0.connectors: must be an object")
/// or says that the text is not JSON.
class MachineFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The machine in `text`, a machine file's content. Keys the format does
/// not know are ignored, and so are `machine` and `source`. Throws
/// MachineFileError.
MachineFile ParseMachineFile(const std::string& text);

/// The machine in the file at `path`. Throws MachineFileError.
MachineFile LoadMachineFile(const std::string& path);

}  // namespace kernel

#endif  // GPUTRACE_LINUX_DISPLAY_LIBRARY_MACHINE_FILE_H
