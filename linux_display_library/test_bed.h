#ifndef GPUTRACE_LINUX_DISPLAY_LIBRARY_TEST_BED_H
#define GPUTRACE_LINUX_DISPLAY_LIBRARY_TEST_BED_H

/// Test beds for the kernel display library: a /sys tree built with
/// umockdev, which the process sees as the real /sys when it runs under
/// umockdev's preload library (umockdev-wrapper). Each PciCard describes one
/// PCI graphics device the way the kernel publishes it: the PCI device with
/// its identity files, its driver link and runtime power status, its DRM
/// card with connectors, and hwmon folders with temperature inputs.

#include <optional>
#include <string>
#include <vector>

namespace kernel {

struct Connector {
  std::string name;  ///< the connector part, e.g. "DP-1"
  std::string status = "disconnected";
  std::string enabled = "disabled";
};

/// A tempN_input of a hwmon folder, with its tempN_label when it has one.
struct Channel {
  int number = 1;
  std::string value;  ///< a line end is added
  std::optional<std::string> label;
};

struct Hwmon {
  int number = 0;
  /// temp1_input (a line end is added); none: the folder has no such file.
  std::optional<std::string> temperature;
  /// More inputs, each with its own number.
  std::vector<Channel> channels;
};

struct PciCard {
  std::string address = "0000:03:00.0";
  /// The folders between /devices and the PCI device.
  std::string parents = "/devices/pci0000:00/0000:00:03.1";
  int card = 0;
  std::string vendor = "0x8086";
  std::string device = "0x56a0";
  std::string subsystemVendor = "0x172f";
  std::string subsystemDevice = "0x3937";
  std::string revision = "0x08";
  std::optional<std::string> driverLink = "i915";  ///< the driver link's last part
  std::optional<std::string> ueventDriver;         ///< DRIVER= in uevent
  std::optional<std::string> runtimeStatus = "active";
  std::optional<std::string> powerControl;      ///< power/control
  std::optional<std::string> autosuspendDelay;  ///< power/autosuspend_delay_ms
  std::vector<Connector> connectors;
  std::vector<Hwmon> hwmons;
  bool renderNode = false;  ///< adds renderD(128 + card) beside the card

  /// "/sys/devices/.../0000:03:00.0", the device as the kernel names it.
  std::string KernelPath() const;
};

/// The umockdev records of one card, for umockdev_testbed_add_from_string
/// or a record file.
std::string RecordOf(const PciCard& card);

/// A DRM card whose device is not a PCI device (a platform display).
std::string PlatformCardRecord(int card);

/// A file of a device: its name under the device's folder (may hold a '/',
/// as "power/runtime_status") and its exact content.
using DeviceFile = std::pair<std::string, std::string>;

/// A drm child of a device: "cardN" with its connectors, or "renderDN".
struct DrmChild {
  std::string name;
  /// Each connector's status and enabled, written only when not empty.
  std::vector<Connector> connectors;
};

/// A device as a machine file describes it (../shared/linux-machines/
/// README.md): any bus, its uevent lines, files, drm children and hwmon
/// folders.
struct MachineDevice {
  std::string path;                      ///< under /sys: "/devices/platform/fb000000.gpu"
  std::optional<std::string> subsystem;  ///< none: a virtual device without one
  std::optional<std::string> driver;     ///< the driver link's last part; none: unbound
  std::vector<std::string> uevent;       ///< "KEY=value" lines
  std::vector<DeviceFile> attributes;
  std::vector<DrmChild> drm;
  /// "hwmonN" and its files.
  std::vector<std::pair<std::string, std::vector<DeviceFile>>> hwmon;
};

/// A thermal zone under /sys/devices/virtual/thermal/.
struct MachineZone {
  std::string name;                 ///< "thermal_zone5"
  std::string type;                 ///< written with a line end
  std::optional<std::string> temp;  ///< written with a line end; none: no temp file
  std::vector<std::string> cdev;    ///< cooling device names, linked as cdev0, cdev1 ...
};

/// A cooling device under /sys/devices/virtual/thermal/.
struct MachineCoolingDevice {
  std::string name;  ///< "cooling_device8"
  std::string type;  ///< written with a line end
};

/// What a machine's kernel publishes for the library.
struct Machine {
  std::vector<MachineDevice> devices;
  std::vector<MachineZone> zones;
  std::vector<MachineCoolingDevice> coolingDevices;
};

/// A umockdev test bed for the life of the object.
class TestBed {
 public:
  TestBed();
  ~TestBed();
  TestBed(const TestBed&) = delete;
  TestBed& operator=(const TestBed&) = delete;

  /// Adds the devices of umockdev records; false when umockdev refuses them.
  bool Add(const std::string& records);

  /// Adds a whole machine: each device with a subsystem (and its drm and
  /// hwmon children, zones and cooling devices) through umockdev, with its
  /// subsystem, class and bus links, its driver link and the links of each
  /// child; then every file with its exact content, the uevent files
  /// included, and the folders of devices without a subsystem, which
  /// umockdev does not make. False when umockdev refuses a device or a file
  /// cannot be written.
  bool AddMachine(const Machine& machine);

  /// Where a /sys path of the test bed really lies.
  std::string RealPath(const std::string& sysPath) const;

  /// Removes a device with everything under it, its class link and its bus
  /// link, as the kernel does when a driver lets go of a device or the
  /// device is unplugged. A descriptor opened before then reads the file as
  /// removed only with removed_file_reads.cpp preloaded.
  void Remove(const std::string& sysPath);

  /// Rewrites a file of the test bed in place, as the kernel changes an
  /// attribute: a descriptor opened before reads the new value. (umockdev's
  /// own attribute setter replaces the file, which such a descriptor would
  /// never see.)
  bool Overwrite(const std::string& sysPath, const std::string& value) const;

 private:
  struct Handle;
  Handle* handle_;
};

}  // namespace kernel

#endif  // GPUTRACE_LINUX_DISPLAY_LIBRARY_TEST_BED_H
