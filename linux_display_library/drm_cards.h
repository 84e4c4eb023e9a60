#ifndef GPUTRACE_LINUX_DISPLAY_LIBRARY_DRM_CARDS_H
#define GPUTRACE_LINUX_DISPLAY_LIBRARY_DRM_CARDS_H

/// The machine's graphics adapters as the kernel publishes them under /sys:
/// the DRM cards of PCI devices, then the GPUs that are not PCI devices
/// (inside an SoC, or a virtual machine's virtio GPU), found once with
/// everything about them that does not change while the program runs
/// (which sensor, how often it may be read), and the descriptors of the
/// files that are read afresh for a temperature. An adapter is its device:
/// when its driver lets go of it and takes it again (a reset, a re-bind, an
/// unplugged and re-added device), the kernel removes the card's hwmon
/// folder and power files and creates new ones, which are found again under
/// the same device.

#include <optional>
#include <string>
#include <vector>

#include "display_library/display_library.h"
#include "nvml_binding.h"
#include "read_spacing.h"
#include "sysfs_files.h"
#include "sysfs_text.h"
#include "thermal_zones.h"

namespace kernel {

/// What the card's temperature sensor turned out to be at discovery.
enum class SensorKind {
  kNone,        ///< no hwmon temperature input, and not a card NVML can read
  kUnopenable,  ///< the chosen hwmon input exists but could not be opened
  kOpen,        ///< the chosen hwmon input is in `sensor`, while it is there
  kNvml,        ///< no hwmon temperature, driver "nvidia": NVML by `busId`
  kZones,       ///< a platform GPU without hwmon temperature: its thermal zones
};

/// What the last read of a card's sensor gave: a status of kernel_calls.h
/// and, when it is 0, the temperature in thousandths of a degree.
struct SensorReading {
  std::int32_t status = 0;
  std::int32_t milliDegrees = 0;
};

/// One adapter: a DRM card of a PCI device, or the GPU a non-PCI device's
/// cards stand for.
struct DrmCard {
  /// The PCI address; all zeros for a platform GPU.
  PciAddress address;
  /// The ID ADL_Adapter_ID_Get answers (see AdapterIdOf, PlatformAdapterId).
  std::int32_t adapterId = 0;
  /// Every field of the information record except adapterIndex (the
  /// position) and displayName (the connectors' state when asked).
  AdapterInfoRecord identity{};
  /// The card's drm folder ("/sys/.../drm/card0"): the one found at
  /// discovery, or the one its driver created when it took the card again.
  std::string cardFolder;
  /// The card's connector folders ("/sys/.../drm/card0/card0-DP-1"), in
  /// ascending order of name; for a platform GPU card without connectors
  /// on a machine with one platform GPU, those of the SoC's display-only
  /// cards, in ascending card number.
  std::vector<std::string> connectorFolders;
  /// The connectors are the display-only cards' (see connectorFolders): a
  /// card found again keeps them.
  bool borrowsConnectors = false;
  /// Where the adapter's power files and hwmon sensor are looked for again
  /// when they are gone: "/sys/bus/pci/devices/" and the PCI address, or
  /// "/sys/bus/platform/devices/" and the GPU's name, the device that
  /// outlives its driver's cardN and hwmonN.
  std::string deviceFolder;
  /// Where the card is looked for again when its drm folder is gone: the
  /// drm folder of the card's own device.
  std::string drmFolder;
  /// The device had power/runtime_status at discovery: it has runtime
  /// power management, and a status that can no longer be read means that
  /// the device is gone, not that it never sleeps.
  bool hasRuntimePm = false;
  /// The device's power/runtime_status; not open when the device has
  /// no runtime power management (it then never sleeps), or while it is
  /// gone.
  Descriptor powerStatus;
  /// How often the sensor may be read: spaced when power/control read
  /// "auto" at discovery or when the power files were opened again (see
  /// read_spacing.h) and the device has power/runtime_status; else every
  /// call.
  ReadSpacing spacing;
  /// power/control read "auto" at discovery (or when the power files were
  /// opened again) and the device has power/runtime_status: runtime power
  /// management may put it to sleep, so nothing may keep it awake between
  /// two reads. False when power/control
  /// read anything else ("on") or was missing: the device never sleeps.
  bool maySleep = false;
  SensorKind sensorKind = SensorKind::kNone;
  /// The chosen hwmon input of a kOpen card; not open while it is gone.
  Descriptor sensor;
  /// The thermal zones of a kZones card.
  std::vector<ThermalZone> zones;
  /// The PCI address as the kernel writes it ("0000:09:00.0"), NVML's bus id.
  std::string busId;
  /// What a kNvml card holds of NVML between two reads; released, so shut
  /// down, with the card.
  NvmlHold nvml;
  /// The outcome of the last read, answered again until the next read is
  /// allowed.
  SensorReading lastReading;
};

/// The adapters, from the entries of /sys/class/drm named "card" and
/// digits. First every card whose device is a PCI device with a readable
/// identity (vendor, device, subsystem IDs and revision), in ascending PCI
/// address. Then, in ascending card number, the cards whose device is not
/// PCI: a virtio GPU's, by its PCI parent's identity as a PCI card; and a
/// platform device's that has a render node and a GPU's driver (see
/// IsPlatformGpuDriver and GpuDeviceOf for the device it stands for), one
/// adapter per device, with the record of PlatformGpuRecord. A platform
/// GPU card without connectors, on a machine with exactly one platform GPU,
/// takes the connectors of the platform cards without a render node.
/// Nothing when /sys/class/drm cannot be listed. Reads no sensor and loads
/// no library.
///
/// The sensor is a temperature input of the lowest-numbered hwmon folder of
/// the device that has any tempN_input: the one labelled exactly "edge"
/// (tempN_label without its line end), else "pkg", else temp1_input, else
/// the lowest N. A platform GPU without one has its thermal zones (see
/// FindGpuZones): those tied to it, else, on a machine with exactly one
/// platform GPU, every zone whose type begins with "gpu"; else none.
std::optional<std::vector<DrmCard>> FindDrmCards();

/// Closes the card's sensor and opens the GPU's channel again under its
/// device (deviceFolder), by the rule of FindDrmCards. Lists folders, reads
/// labels (the driver's fixed text) and opens one file: reads no
/// temperature, so it wakes nothing. True when an input is open afterwards;
/// the card's kind stays kOpen either way.
bool FindSensorAgain(DrmCard& card);

/// Closes the card's power/runtime_status and opens it again under its
/// device, and settles maySleep and spacing afresh from power/control and
/// power/autosuspend_delay_ms (a device unplugged and added again has new
/// ones, perhaps set otherwise). Reads only those two power files, which the
/// kernel's power management answers without the device. True when
/// runtime_status is open afterwards.
bool OpenPowerFilesAgain(DrmCard& card);

/// The adapter's ID: (domain << 16) | (bus << 8) | (device << 3) | function,
/// in 32 bits.
std::int32_t AdapterIdOf(const PciAddress& address);

/// The connector part ("DP-1") of the first connector of the card whose
/// status reads "connected"; empty when there is none. A card whose drm
/// folder is gone is looked for again first (see FindCardAgainIfGone).
std::string FirstConnectedDisplay(DrmCard& card);

/// True when any connector of the card reads "enabled" in its enabled file.
/// A card whose drm folder is gone is looked for again first.
bool AnyConnectorEnabled(DrmCard& card);

/// When the card's drm folder is gone (its driver let go of it), takes the
/// lowest-numbered cardN under its device (drmFolder), if there is one,
/// with its connectors (a card that borrows connectors keeps them). Lists
/// folders only.
void FindCardAgainIfGone(DrmCard& card);

}  // namespace kernel

#endif  // GPUTRACE_LINUX_DISPLAY_LIBRARY_DRM_CARDS_H
