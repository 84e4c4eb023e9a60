#ifndef GPUTRACE_LINUX_DISPLAY_LIBRARY_KERNEL_CALLS_H
#define GPUTRACE_LINUX_DISPLAY_LIBRARY_KERNEL_CALLS_H

/// The behaviour behind the seven exported entry points, answered from the
/// kernel's files under /sys, as plain C++ functions over the library's
/// single process-wide state. The exports only forward; unit tests call
/// these directly.
///
/// A failing call writes nothing. Positions run from 0 to count-1 in
/// ascending PCI address.

#include <cstdint>

#include "display_library/display_library.h"

namespace kernel {

constexpr std::int32_t kStatusOk = 0;
/// /sys/class/drm cannot be listed (at Create), or the call came before a
/// successful Create.
constexpr std::int32_t kStatusFailure = -1;
/// A position outside the adapter list, or a null pointer.
constexpr std::int32_t kStatusNoSuchAdapter = -2;
/// The adapter's PCI device has no hwmon folder with a temp1_input.
constexpr std::int32_t kStatusNoSensor = -3;
/// The adapter's PCI device is runtime-suspended; its sensor was not read.
constexpr std::int32_t kStatusAsleep = -4;
/// The power status or the sensor could not be read, or the sensor's value
/// is not a number in the 32-bit range (empty, garbage, too large).
constexpr std::int32_t kStatusSensorUnreadable = -5;

/// Takes the list of adapters (see FindDrmCards) and opens their files; the
/// memory callback is not used. A repeated Create starts afresh.
std::int32_t Create();

/// Closes every file and forgets the list.
std::int32_t Destroy();

/// The number of adapters found at Create.
std::int32_t NumberOfAdapters(std::int32_t* count);

/// Writes min(count, tableBytes / sizeof(AdapterInfoRecord)) whole records
/// and nothing past them. A null table or negative size is a bad argument.
std::int32_t AdapterInfo(AdapterInfoRecord* table, std::int32_t tableBytes);

/// The adapter's ID from its PCI address.
std::int32_t AdapterId(std::int32_t position, std::int32_t* adapterId);

/// 1 when any of the adapter's connectors is enabled, else 0.
std::int32_t AdapterActive(std::int32_t position, std::int32_t* active);

/// The adapter's temperature in thousandths of a degree, read afresh from
/// its sensor unless its device is asleep: at most two reads of files
/// opened at Create, no allocation. The record's size is left as it is.
std::int32_t Temperature(std::int32_t position, TemperatureRecord* reading);

}  // namespace kernel

#endif  // GPUTRACE_LINUX_DISPLAY_LIBRARY_KERNEL_CALLS_H
