#include "nvml_binding.h"

#include <dlfcn.h>

#include <limits>

namespace kernel {
namespace {

// The library's device handle, opaque to its callers. (A pointer to a type
// of this file's own would differ from the library's in the function types
// that the undefined-behaviour sanitizer compares.)
using NvmlDevice = void*;

using InitWithFlagsFn = int (*)(unsigned int flags);
using HandleByPciBusIdFn = int (*)(const char* pciBusId, NvmlDevice* device);
using TemperatureFn = int (*)(NvmlDevice device, int sensor, unsigned int* temperature);
using ShutdownFn = int (*)();

constexpr int kNvmlSuccess = 0;
// Initialise without attaching to the GPUs: attaching would touch, and so
// wake, every GPU of the machine, not only the one that is read.
constexpr unsigned int kInitNoAttach = 2;
constexpr int kSensorGpuDie = 0;

template <typename Function>
bool Resolve(void* module, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(module, name));
  return function != nullptr;
}

}  // namespace

struct NvmlLibrary::Functions {
  InitWithFlagsFn initWithFlags = nullptr;
  HandleByPciBusIdFn handleByPciBusId = nullptr;
  TemperatureFn temperature = nullptr;
  ShutdownFn shutdown = nullptr;
};

NvmlLibrary::NvmlLibrary(const char* fileName) : fileName_(fileName) {}

NvmlLibrary::~NvmlLibrary() {
  functions_.reset();
  if (module_ != nullptr) {
    dlclose(module_);
  }
}

// Every function is resolved before any is called: a library that lacks one
// is not used at all.
bool NvmlLibrary::Load() {
  tried_ = true;
  void* module = dlopen(fileName_, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    return false;
  }
  Functions functions;
  if (!Resolve(module, "nvmlInitWithFlags", functions.initWithFlags) ||
      !Resolve(module, "nvmlDeviceGetHandleByPciBusId_v2", functions.handleByPciBusId) ||
      !Resolve(module, "nvmlDeviceGetTemperature", functions.temperature) ||
      !Resolve(module, "nvmlShutdown", functions.shutdown)) {
    dlclose(module);
    return false;
  }
  module_ = module;
  functions_ = std::make_unique<Functions>(functions);
  return true;
}

NvmlOutcome NvmlLibrary::Temperature(const char* busId, std::int32_t& milliDegrees) {
  if (functions_ == nullptr && (tried_ || !Load())) {
    return NvmlOutcome::kUnavailable;
  }
  if (functions_->initWithFlags(kInitNoAttach) != kNvmlSuccess) {
    return NvmlOutcome::kFailed;
  }
  NvmlDevice device = nullptr;
  unsigned int degrees = 0;
  const bool read = functions_->handleByPciBusId(busId, &device) == kNvmlSuccess &&
                    functions_->temperature(device, kSensorGpuDie, &degrees) == kNvmlSuccess;
  // A failed shutdown is not the reading's concern: the next read
  // initialises afresh.
  functions_->shutdown();
  const std::optional<std::int32_t> value = read ? MilliDegreesOf(degrees) : std::nullopt;
  if (!value) {
    return NvmlOutcome::kFailed;
  }
  milliDegrees = *value;
  return NvmlOutcome::kRead;
}

std::optional<std::int32_t> MilliDegreesOf(unsigned int degrees) {
  if (degrees > static_cast<unsigned int>(std::numeric_limits<std::int32_t>::max() / 1000)) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(degrees) * 1000;
}

}  // namespace kernel
