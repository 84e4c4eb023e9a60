#include "non_pci_devices.h"

#include <algorithm>
#include <iterator>

#include "sysfs_files.h"
#include "sysfs_text.h"

namespace kernel {
namespace {

constexpr char kPlatformDevices[] = "/sys/bus/platform/devices";
constexpr char kPlatformDrivers[] = "/sys/bus/platform/drivers/";

// The device tree's compatibles from a device's uevent: OF_COMPATIBLE_0 to
// OF_COMPATIBLE_<N-1> (OF_COMPATIBLE_N is their count, not one of them).
bool IsCompatibleWith(const std::string& deviceFolder, std::string_view compatible) {
  const std::string uevent = ReadAttribute(deviceFolder + "/uevent").value_or(std::string());
  constexpr std::string_view kKey = "OF_COMPATIBLE_";
  for (std::size_t start = 0; start < uevent.size();) {
    const std::size_t end = std::min(uevent.find('\n', start), uevent.size());
    const std::string_view line = std::string_view(uevent).substr(start, end - start);
    start = end + 1;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || line.substr(0, kKey.size()) != kKey) {
      continue;
    }
    const std::string_view index = line.substr(kKey.size(), equals - kKey.size());
    if (ParseDecimalInt32(index) && line.substr(equals + 1) == compatible) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool IsPlatformGpuDriver(std::string_view driver) {
  const std::string_view drivers[] = {"v3d",     "vc4",     "panfrost", "panthor",
                                      "lima",    "etnaviv", "asahi",    "nouveau",
                                      "powervr", "msm",     "msm_dpu",  "adreno"};
  return std::find(std::begin(drivers), std::end(drivers), driver) != std::end(drivers);
}

std::optional<std::string> VirtioGpuPciParent(const std::string& deviceFolder) {
  if (SubsystemOf(deviceFolder) != "virtio" || DriverName(deviceFolder) != "virtio_gpu") {
    return std::nullopt;
  }
  const std::string parent = deviceFolder.substr(0, deviceFolder.rfind('/'));
  if (!ParsePciAddress(LastPathPart(parent)) || SubsystemOf(parent) != "pci") {
    return std::nullopt;
  }
  return parent;
}

std::string GpuDeviceOf(const std::string& deviceFolder, std::string_view driver) {
  if (driver != "msm" && driver != "msm_dpu") {
    return deviceFolder;
  }
  for (const std::string& name :
       ListFolder(kPlatformDevices).value_or(std::vector<std::string>())) {
    std::string device = FollowLink(kPlatformDevices, name);
    if (IsCompatibleWith(device, "qcom,adreno")) {
      return device;
    }
  }
  return deviceFolder;
}

AdapterInfoRecord PlatformGpuRecord(const std::string& deviceFolder, std::int32_t cardNumber) {
  AdapterInfoRecord record{};
  record.size = sizeof(AdapterInfoRecord);
  record.present = 1;
  record.exist = 1;
  record.osDisplayIndex = cardNumber;
  const std::string driver = DriverName(deviceFolder);
  const std::string compatible = UeventValue(deviceFolder, "OF_COMPATIBLE_0");
  CopyText(record.adapterName, compatible.empty() ? driver : compatible);
  CopyText(record.driverPath, deviceFolder);
  CopyText(record.driverPathExt, driver);
  const std::string pnp = UeventValue(deviceFolder, "MODALIAS");
  CopyText(record.pnpString, pnp);
  CopyText(record.udid, UdidText(pnp, deviceFolder));
  return record;
}

std::int32_t PlatformAdapterId(std::string_view deviceName, std::int32_t cardNumber) {
  const std::optional<std::uint32_t> unitAddress = UnitAddressLow32(deviceName);
  return unitAddress ? static_cast<std::int32_t>(*unitAddress) : cardNumber;
}

std::vector<std::string> GpuDeviceNames(const std::string& deviceFolder) {
  std::vector<std::string> names = {std::string(LastPathPart(deviceFolder))};
  const std::optional<std::string> driver = ReadLink(deviceFolder + "/driver");
  if (!driver) {
    return names;
  }
  const std::string driverFolder = kPlatformDrivers + std::string(LastPathPart(*driver));
  for (std::string& name : ListFolder(driverFolder).value_or(std::vector<std::string>())) {
    // A bound device is a link to its folder; the driver's own files
    // (bind, uevent ...) are not.
    if (ReadLink(driverFolder + "/" + name) && name != "module" && name != names.front()) {
      names.push_back(std::move(name));
    }
  }
  return names;
}

}  // namespace kernel
