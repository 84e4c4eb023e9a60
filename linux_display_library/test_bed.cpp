#include "test_bed.h"

#include <fcntl.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

namespace kernel {
namespace {

std::string CardFolder(const PciCard& card) {
  return card.parents + "/" + card.address + "/drm/card" + std::to_string(card.card);
}

std::string PciDeviceRecord(const PciCard& card) {
  std::string record = "P: " + card.parents + "/" + card.address + "\nE: SUBSYSTEM=pci\n";
  if (card.ueventDriver) {
    record += "E: DRIVER=" + *card.ueventDriver + "\n";
  }
  record += "A: vendor=" + card.vendor + "\\n\nA: device=" + card.device +
            "\\n\nA: subsystem_vendor=" + card.subsystemVendor +
            "\\n\nA: subsystem_device=" + card.subsystemDevice +
            "\\n\nA: revision=" + card.revision + "\\n\n";
  if (card.runtimeStatus) {
    record += "A: power/runtime_status=" + *card.runtimeStatus + "\\n\n";
  }
  if (card.powerControl) {
    record += "A: power/control=" + *card.powerControl + "\\n\n";
  }
  if (card.autosuspendDelay) {
    record += "A: power/autosuspend_delay_ms=" + *card.autosuspendDelay + "\\n\n";
  }
  if (card.driverLink) {
    record += "L: driver=../../../../bus/pci/drivers/" + *card.driverLink + "\n";
  }
  return record + "\n";
}

std::string DrmRecords(const PciCard& card) {
  const std::string folder = CardFolder(card);
  const std::string name = "card" + std::to_string(card.card);
  std::string records =
      "P: " + folder + "\nE: SUBSYSTEM=drm\nL: device=../../../" + card.address + "\n\n";
  for (const Connector& connector : card.connectors) {
    records += "P: " + folder + "/" + name + "-" + connector.name +
               "\nE: SUBSYSTEM=drm\nA: status=" + connector.status +
               "\\n\nA: enabled=" + connector.enabled + "\\n\n\n";
  }
  if (card.renderNode) {
    records += "P: " + card.parents + "/" + card.address + "/drm/renderD" +
               std::to_string(128 + card.card) + "\nE: SUBSYSTEM=drm\nL: device=../../../" +
               card.address + "\n\n";
  }
  return records;
}

std::string HwmonRecords(const PciCard& card) {
  std::string records;
  for (const Hwmon& hwmon : card.hwmons) {
    records += "P: " + card.parents + "/" + card.address + "/hwmon/hwmon" +
               std::to_string(hwmon.number) + "\nE: SUBSYSTEM=hwmon\nA: name=gpu\\n\n";
    if (hwmon.temperature) {
      records += "A: temp1_input=" + *hwmon.temperature + "\\n\n";
    }
    for (const Channel& channel : hwmon.channels) {
      const std::string name = "temp" + std::to_string(channel.number);
      records += "A: " + name + "_input=" + channel.value + "\\n\n";
      if (channel.label) {
        records += "A: " + name + "_label=" + *channel.label + "\\n\n";
      }
    }
    records += "\n";
  }
  return records;
}

// "../../.." up from a folder to /sys, one ".." per part of its path.
std::string UpToSys(const std::string& path) {
  std::string up;
  for (const char c : path) {
    if (c == '/') {
      up += up.empty() ? ".." : "/..";
    }
  }
  return up;
}

std::string MachineDeviceRecords(const MachineDevice& device) {
  std::string records;
  if (device.subsystem) {
    records = "P: " + device.path + "\nE: SUBSYSTEM=" + *device.subsystem + "\n";
    if (device.driver) {
      records += "L: driver=" + UpToSys(device.path) + "/bus/" + *device.subsystem + "/drivers/" +
                 *device.driver + "\n";
    }
    records += "\n";
  }
  const std::string name = device.path.substr(device.path.rfind('/') + 1);
  for (const DrmChild& child : device.drm) {
    const std::string folder = device.path + "/drm/" + child.name;
    records += "P: " + folder + "\nE: SUBSYSTEM=drm\nL: device=../../../" + name + "\n\n";
    for (const Connector& connector : child.connectors) {
      records +=
          "P: " + folder + "/" + child.name + "-" + connector.name + "\nE: SUBSYSTEM=drm\n\n";
    }
  }
  for (const auto& hwmon : device.hwmon) {
    records += "P: " + device.path + "/hwmon/" + hwmon.first +
               "\nE: SUBSYSTEM=hwmon\nL: device=../../../" + name + "\n\n";
  }
  return records;
}

std::string ThermalRecords(const Machine& machine) {
  std::string records;
  for (const MachineZone& zone : machine.zones) {
    records += "P: /devices/virtual/thermal/" + zone.name + "\nE: SUBSYSTEM=thermal\n";
    for (std::size_t k = 0; k < zone.cdev.size(); ++k) {
      records += "L: cdev" + std::to_string(k) + "=../" + zone.cdev[k] + "\n";
    }
    records += "\n";
  }
  for (const MachineCoolingDevice& cooling : machine.coolingDevices) {
    records += "P: /devices/virtual/thermal/" + cooling.name + "\nE: SUBSYSTEM=thermal\n\n";
  }
  return records;
}

// Every file of the device, in its exact content: umockdev's own record
// format would add its escapes and a SUBSYSTEM line to uevent.
std::vector<DeviceFile> MachineDeviceFiles(const MachineDevice& device) {
  std::string uevent;
  for (const std::string& line : device.uevent) {
    uevent += line + "\n";
  }
  std::vector<DeviceFile> files = {{device.path + "/uevent", uevent}};
  for (const DeviceFile& attribute : device.attributes) {
    files.emplace_back(device.path + "/" + attribute.first, attribute.second);
  }
  for (const DrmChild& child : device.drm) {
    for (const Connector& connector : child.connectors) {
      const std::string folder =
          device.path + "/drm/" + child.name + "/" + child.name + "-" + connector.name;
      if (!connector.status.empty()) {
        files.emplace_back(folder + "/status", connector.status + "\n");
      }
      if (!connector.enabled.empty()) {
        files.emplace_back(folder + "/enabled", connector.enabled + "\n");
      }
    }
  }
  for (const auto& hwmon : device.hwmon) {
    for (const DeviceFile& file : hwmon.second) {
      files.emplace_back(device.path + "/hwmon/" + hwmon.first + "/" + file.first, file.second);
    }
  }
  return files;
}

std::vector<DeviceFile> ThermalFiles(const Machine& machine) {
  std::vector<DeviceFile> files;
  for (const MachineZone& zone : machine.zones) {
    const std::string folder = "/devices/virtual/thermal/" + zone.name;
    files.emplace_back(folder + "/type", zone.type + "\n");
    if (zone.temp) {
      files.emplace_back(folder + "/temp", *zone.temp + "\n");
    }
  }
  for (const MachineCoolingDevice& cooling : machine.coolingDevices) {
    files.emplace_back("/devices/virtual/thermal/" + cooling.name + "/type", cooling.type + "\n");
  }
  return files;
}

}  // namespace

std::string PciCard::KernelPath() const { return "/sys" + parents + "/" + address; }

std::string RecordOf(const PciCard& card) {
  return PciDeviceRecord(card) + DrmRecords(card) + HwmonRecords(card);
}

std::string PlatformCardRecord(int card) {
  const std::string number = std::to_string(card);
  return "P: /devices/platform/display" + number + "\nE: SUBSYSTEM=platform\n\n" +
         "P: /devices/platform/display" + number + "/drm/card" + number +
         "\nE: SUBSYSTEM=drm\nL: device=../../../display" + number + "\n\n";
}

struct TestBed::Handle {
  UMockdevTestbed* testbed;
};

TestBed::TestBed() : handle_(new Handle{umockdev_testbed_new()}) {}

TestBed::~TestBed() {
  g_object_unref(handle_->testbed);
  delete handle_;
}

bool TestBed::Add(const std::string& records) {
  GError* error = nullptr;
  const bool added = umockdev_testbed_add_from_string(handle_->testbed, records.c_str(), &error);
  if (error != nullptr) {
    g_error_free(error);
  }
  return added;
}

bool TestBed::AddMachine(const Machine& machine) {
  std::string records;
  std::vector<DeviceFile> files;
  for (const MachineDevice& device : machine.devices) {
    records += MachineDeviceRecords(device);
    const std::vector<DeviceFile> own = MachineDeviceFiles(device);
    files.insert(files.end(), own.begin(), own.end());
  }
  records += ThermalRecords(machine);
  const std::vector<DeviceFile> thermal = ThermalFiles(machine);
  files.insert(files.end(), thermal.begin(), thermal.end());
  if (!records.empty() && !Add(records)) {
    return false;
  }
  for (const DeviceFile& file : files) {
    const std::filesystem::path path = RealPath("/sys" + file.first);
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream << file.second;
    if (error || !stream.flush()) {
      return false;
    }
  }
  return true;
}

std::string TestBed::RealPath(const std::string& sysPath) const {
  gchar* root = umockdev_testbed_get_root_dir(handle_->testbed);
  std::string path = std::string(root) + sysPath;
  g_free(root);
  return path;
}

// umockdev removes a device's folder and its own links, but leaves those of
// the devices under it (the card's connectors, the PCI device's card and
// hwmon): they go first, the deepest first.
void TestBed::Remove(const std::string& sysPath) {
  const std::string root = RealPath("");
  std::vector<std::string> devices;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(RealPath(sysPath))) {
    if (entry.is_directory() && !entry.is_symlink() &&
        std::filesystem::exists(entry.path() / "uevent")) {
      devices.push_back(entry.path().string().substr(root.size()));
    }
  }
  std::sort(devices.begin(), devices.end(), [](const std::string& left, const std::string& right) {
    return left.size() > right.size();
  });
  devices.push_back(sysPath);
  for (const std::string& device : devices) {
    umockdev_testbed_remove_device(handle_->testbed, device.c_str());
  }
}

bool TestBed::Overwrite(const std::string& sysPath, const std::string& value) const {
  const int fd = open(RealPath(sysPath).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool written = write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
  return close(fd) == 0 && written;
}

}  // namespace kernel
