#include "thermal_zones.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "sysfs_text.h"

namespace kernel {
namespace {

constexpr char kThermalClass[] = "/sys/class/thermal";

std::string TypeOf(const std::string& folder) {
  return std::string(WithoutLineEnd(ReadAttribute(folder + "/type").value_or(std::string())));
}

bool IsGpuCoolingType(std::string_view type, const std::vector<std::string>& deviceNames) {
  constexpr std::string_view kDevfreq = "devfreq-";
  if (NumberAfterPrefix(type, "thermal-devfreq-")) {
    return true;
  }
  for (const std::string& name : deviceNames) {
    if (type == name ||
        (type.substr(0, kDevfreq.size()) == kDevfreq && type.substr(kDevfreq.size()) == name)) {
      return true;
    }
  }
  return false;
}

bool IsTiedToGpu(const std::string& zoneFolder, const std::vector<std::string>& deviceNames) {
  for (const auto& link : NumberedEntries(zoneFolder, "cdev")) {
    if (IsGpuCoolingType(TypeOf(FollowLink(zoneFolder, link.second)), deviceNames)) {
      return true;
    }
  }
  return false;
}

// The zone of that type now, when there is one: a zone registered again
// (its sensor's driver reloaded) has a new number.
Descriptor FindZoneAgain(const std::string& type) {
  for (const auto& zone : NumberedEntries(kThermalClass, "thermal_zone")) {
    const std::string folder = FollowLink(kThermalClass, zone.second);
    if (TypeOf(folder) == type) {
      return Descriptor(OpenForReading(folder + "/temp"));
    }
  }
  return Descriptor();
}

}  // namespace

std::vector<ThermalZone> FindGpuZones(const std::vector<std::string>& deviceNames, bool tiedOnly) {
  std::vector<ThermalZone> zones;
  for (const auto& zone : NumberedEntries(kThermalClass, "thermal_zone")) {
    const std::string folder = FollowLink(kThermalClass, zone.second);
    std::string type = TypeOf(folder);
    if (!BeginsWithAnyCase(type, "gpu") || (tiedOnly && !IsTiedToGpu(folder, deviceNames))) {
      continue;
    }
    zones.push_back({std::move(type), Descriptor(OpenForReading(folder + "/temp"))});
  }
  return zones;
}

std::optional<std::int32_t> ReadHottest(std::vector<ThermalZone>& zones) {
  std::optional<std::int32_t> hottest;
  for (ThermalZone& zone : zones) {
    char buffer[32];
    FreshText read = ReadFresh(zone.temp, buffer);
    if (read.gone) {
      zone.temp = FindZoneAgain(zone.type);
      read = ReadFresh(zone.temp, buffer);
    }
    const std::optional<std::int32_t> value =
        read.text ? ParseDecimalInt32(*read.text) : std::nullopt;
    if (value && (!hottest || *value > *hottest)) {
      hottest = value;
    }
  }
  return hottest;
}

}  // namespace kernel
