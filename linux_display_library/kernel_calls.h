#ifndef GPUTRACE_LINUX_DISPLAY_LIBRARY_KERNEL_CALLS_H
#define GPUTRACE_LINUX_DISPLAY_LIBRARY_KERNEL_CALLS_H

/// The behaviour behind the seven exported entry points, answered from the
/// kernel's files under /sys, as plain C++ functions over the library's
/// single process-wide state. The exports only forward; unit tests call
/// these directly.
///
/// A failing call writes nothing. Positions run from 0 to count-1 in the
/// order of FindDrmCards: the PCI cards in ascending PCI address, then the
/// GPUs that are not PCI devices by card number.

#include <cstdint>

#include "display_library/display_library.h"

namespace kernel {

constexpr std::int32_t kStatusOk = 0;
/// /sys/class/drm cannot be listed (at Create), or the call came before a
/// successful Create.
constexpr std::int32_t kStatusFailure = -1;
/// A position outside the adapter list, or a null pointer.
constexpr std::int32_t kStatusNoSuchAdapter = -2;
/// The adapter's device has no hwmon temperature input, it is not a card on
/// the "nvidia" driver with NVML to be loaded (the library is missing or
/// lacks a function), and not a platform GPU with a GPU thermal zone.
constexpr std::int32_t kStatusNoSensor = -3;
/// The adapter's PCI device is runtime-suspended, or suspending or resuming
/// (power/runtime_status); its sensor was not read.
constexpr std::int32_t kStatusAsleep = -4;
/// The power status could not be read or reads neither a sleeping nor an
/// awake state ("error"), the hwmon input could not be opened or read, or
/// its value is not a number in the 32-bit range (empty, garbage, too
/// large).
constexpr std::int32_t kStatusSensorUnreadable = -5;
/// The adapter's temperature comes from NVML, and one of its calls failed
/// or gave more degrees than thousandths fit in 32 bits.
constexpr std::int32_t kStatusNvmlFailed = -6;
/// The adapter's power status or hwmon input is gone and could not be found
/// again under its device: its driver let go of it (a reset, a
/// re-bind) and has not taken it again yet, or the device was unplugged.
constexpr std::int32_t kStatusGone = -7;

/// Takes the list of adapters (see FindDrmCards) and opens their files; the
/// memory callback is not used. A repeated Create lists the cards again: a
/// card found again at the same drm folder of the same device keeps its
/// files, NVML hold, read spacing and last reading; the others are closed.
std::int32_t Create();

/// Closes every file, shuts NVML down once for every card that holds it
/// (see Temperature) and forgets the list. NVML itself stays loaded.
std::int32_t Destroy();

/// The number of adapters found at Create.
std::int32_t NumberOfAdapters(std::int32_t* count);

/// Writes min(count, tableBytes / sizeof(AdapterInfoRecord)) whole records
/// and nothing past them. A null table or negative size is a bad argument.
/// Every field is as Create found it, but the display name, which comes from
/// the connectors of the card as its driver has it now.
std::int32_t AdapterInfo(AdapterInfoRecord* table, std::int32_t tableBytes);

/// The adapter's ID from its PCI address, or a platform GPU's from its unit
/// address (see PlatformAdapterId).
std::int32_t AdapterId(std::int32_t position, std::int32_t* adapterId);

/// 1 when any of the adapter's connectors (of the card as its driver has it
/// now) is enabled, else 0.
std::int32_t AdapterActive(std::int32_t position, std::int32_t* active);

/// The adapter's temperature in thousandths of a degree. Every call first
/// reads the device's power/runtime_status: "active" or "unsupported" is
/// awake; "suspended", "suspending" or "resuming" give kStatusAsleep and
/// anything else kStatusSensorUnreadable, without touching the sensor.
/// An awake adapter's sensor (its hwmon input, or NVML) is then read, unless
/// the device autosuspends and its last read is more recent than its read
/// spacing (see read_spacing.h): the call then answers what that read gave.
/// A device without runtime_status never sleeps and is read every call.
/// NVML is loaded at its first read. A card read through it whose device
/// never sleeps (power/control not "auto" at Create, or runtime_status
/// "unsupported" or missing now) keeps NVML initialised with its handle from
/// its first read until Destroy, or until a call fails (the next read
/// initialises again). Any other card initialises NVML and shuts it down
/// within every read it makes, and a held card found asleep or able to sleep
/// lets go at once.
/// A power status or hwmon input whose read fails because its file is gone
/// (ENODEV, ENOENT, ENXIO: the kernel removed it) is closed and opened again
/// under the card's PCI device, the sensor by the rule of FindDrmCards, at
/// most once each per call; opening the power files again settles the read
/// spacing afresh. Neither reads the device: the power status is checked
/// before the sensor is looked for, and a sensor found again is read only
/// as the call's one read. What cannot be found again gives kStatusGone,
/// and is looked for again by the next call that would read it.
/// An adapter whose sensor is its thermal zones (a GPU inside an SoC) is
/// read at every call whatever its power state, without reading it: the
/// hottest zone read this time (see ReadHottest); kStatusSensorUnreadable
/// when none could be read, gone ones included.
/// At most two reads of files opened before the call (one per zone for
/// zones), no allocation, while nothing is gone. The record's size is left
/// as it is.
std::int32_t Temperature(std::int32_t position, TemperatureRecord* reading);

}  // namespace kernel

#endif  // GPUTRACE_LINUX_DISPLAY_LIBRARY_KERNEL_CALLS_H
