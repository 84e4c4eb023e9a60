#include "test_bed.h"

#include <fcntl.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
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
