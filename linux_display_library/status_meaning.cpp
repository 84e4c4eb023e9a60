#include "status_meaning.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "display_library/display_library.h"
#include "kernel_calls.h"

namespace kernel {
namespace {

bool IsEntryPoint(std::string_view name) {
  const std::string_view names[] = {kAdlOverdrive5TemperatureGet, kAdlMainControlCreate,
                                    kAdlMainControlDestroy,       kAdlAdapterNumberOfAdaptersGet,
                                    kAdlAdapterAdapterInfoGet,    kAdlAdapterIdGet,
                                    kAdlAdapterActiveGet};
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// The statuses that only a temperature call returns.
const char* TemperatureStatusMeaning(std::int32_t status) {
  switch (status) {
    case kStatusNoSensor:
      return "the adapter has no temperature sensor: no hwmon temperature input, and not a card "
             "on the nvidia driver with NVIDIA's management library installed";
    case kStatusAsleep:
      return "the adapter is asleep; its sensor was not read";
    case kStatusSensorUnreadable:
      return "the adapter's power status or its sensor could not be read, or the sensor gave no "
             "whole number";
    case kStatusNvmlFailed:
      return "a call of NVIDIA's management library failed";
    case kStatusGone:
      return "the adapter's sensor or power status is gone (a reset, a driver re-bind, an unplug) "
             "and was not found again under its PCI device";
    default:
      return nullptr;
  }
}

}  // namespace

const char* StatusMeaning(const char* entryPoint, std::int32_t status) noexcept {
  if (entryPoint == nullptr || !IsEntryPoint(entryPoint)) {
    return nullptr;
  }
  const std::string_view name = entryPoint;
  if (name == kAdlMainControlCreate) {
    return status == kStatusFailure ? "this machine has no /sys/class/drm" : nullptr;
  }
  if (status == kStatusFailure) {
    return "called before a successful initialisation";
  }
  if (name == kAdlMainControlDestroy) {
    return nullptr;
  }
  if (status == kStatusNoSuchAdapter) {
    return "no such adapter: a position outside the adapter list, or a null pointer";
  }
  return name == kAdlOverdrive5TemperatureGet ? TemperatureStatusMeaning(status) : nullptr;
}

}  // namespace kernel
