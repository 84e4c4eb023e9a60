#ifndef GPUTRACE_LINUX_DISPLAY_LIBRARY_THERMAL_ZONES_H
#define GPUTRACE_LINUX_DISPLAY_LIBRARY_THERMAL_ZONES_H

/// A GPU's temperature from the kernel's thermal zones, where the GPU has
/// no hwmon sensor of its own (a GPU inside an SoC): the zones are fed by a
/// separate sensor block, named after the device tree's zone ("gpu-thermal",
/// "gpuss-3-thermal"), and tied to the GPU only through a cooling device of
/// the GPU's. A zone's temp is read whatever the GPU's power state: it does
/// not wake the GPU.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sysfs_files.h"

namespace kernel {

/// One zone of a GPU's sensor.
struct ThermalZone {
  /// The zone's type, by which it is found again when it goes.
  std::string type;
  /// Its temp file, opened at discovery; not open while it is gone.
  Descriptor temp;
};

/// The zones of /sys/class/thermal whose type begins with "gpu" (in any
/// case), in ascending zone number, with their temp opened. With `tiedOnly`
/// only those with a cdevK link to a cooling device of the GPU: one whose
/// type is "devfreq-" and one of `deviceNames` (kernels from 5.13),
/// "thermal-devfreq-" and a number (older kernels), or one of
/// `deviceNames` itself (etnaviv's cores). None when there is no such zone.
std::vector<ThermalZone> FindGpuZones(const std::vector<std::string>& deviceNames, bool tiedOnly);

/// The highest temperature in thousandths of a degree among the zones read
/// this time; nothing when none could be read. Reads every zone's temp
/// afresh. A zone whose read fails (EINVAL,
/// EAGAIN, ENODATA, EIO: a sensor that cannot answer now) or gives no whole
/// number is left out of this reading. A zone whose file is gone is looked
/// for again once, by its type, and read when it is found. One read of a
/// file opened before the call per zone while nothing is gone; no
/// allocation then.
std::optional<std::int32_t> ReadHottest(std::vector<ThermalZone>& zones);

}  // namespace kernel

#endif  // GPUTRACE_LINUX_DISPLAY_LIBRARY_THERMAL_ZONES_H
