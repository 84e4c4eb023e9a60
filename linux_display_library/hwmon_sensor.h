#ifndef GPUTRACE_LINUX_DISPLAY_LIBRARY_HWMON_SENSOR_H
#define GPUTRACE_LINUX_DISPLAY_LIBRARY_HWMON_SENSOR_H

/// A GPU's temperature from a hwmon folder of its device: which of its
/// temperature inputs is the GPU's own, chosen by the labels drivers give.

#include <optional>
#include <string>

#include "sysfs_files.h"

namespace kernel {

/// The GPU's channel of the lowest-numbered hwmon folder of the device at
/// `deviceFolder` that has any tempN_input, opened: the input labelled
/// exactly "edge" (tempN_label without its line end), else "pkg", else
/// temp1_input, else the lowest N. Nothing when there is no such input; a
/// descriptor that is not open when it could not be opened. Lists folders,
/// reads labels and opens one file: reads no temperature.
std::optional<Descriptor> OpenGpuChannel(const std::string& deviceFolder);

}  // namespace kernel

#endif  // GPUTRACE_LINUX_DISPLAY_LIBRARY_HWMON_SENSOR_H
