#include "nvml_binding.h"

#include <dlfcn.h>

#include <limits>
#include <utility>

namespace kernel {
namespace {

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

// Every function is resolved before any is called: a library that lacks one
// is not used at all. RTLD_NODELETE keeps the library in the process
// whatever dlclose would say, and its handle is never closed.
std::optional<NvmlFunctions> Load(const char* fileName) {
  void* module = dlopen(fileName, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (module == nullptr) {
    return std::nullopt;
  }
  NvmlFunctions functions;
  if (!Resolve(module, "nvmlInitWithFlags", functions.initWithFlags) ||
      !Resolve(module, "nvmlDeviceGetHandleByPciBusId_v2", functions.handleByPciBusId) ||
      !Resolve(module, "nvmlDeviceGetTemperature", functions.temperature) ||
      !Resolve(module, "nvmlShutdown", functions.shutdown)) {
    return std::nullopt;
  }
  return functions;
}

}  // namespace

const NvmlFunctions* NvmlLibrary::Functions() {
  if (!tried_) {
    tried_ = true;
    functions_ = Load(fileName_);
  }
  return functions_ ? &*functions_ : nullptr;
}

NvmlHold::NvmlHold(NvmlHold&& other) noexcept
    : held_(std::exchange(other.held_, false)),
      functions_(other.functions_),
      device_(std::exchange(other.device_, nullptr)) {}

NvmlHold& NvmlHold::operator=(NvmlHold&& other) noexcept {
  if (this != &other) {
    Release();
    held_ = std::exchange(other.held_, false);
    functions_ = other.functions_;
    device_ = std::exchange(other.device_, nullptr);
  }
  return *this;
}

NvmlHold::~NvmlHold() { Release(); }

void NvmlHold::Release() {
  if (held_) {
    held_ = false;
    device_ = nullptr;
    functions_.shutdown();
  }
}

// A handle found after the initialisation stays valid until its shutdown.
// When the GPU cannot be found, the initialisation is shut down at once.
bool NvmlHold::Open(const NvmlFunctions& functions, const char* busId) {
  if (functions.initWithFlags(kInitNoAttach) != kNvmlSuccess) {
    return false;
  }
  functions_ = functions;
  held_ = true;
  if (functions.handleByPciBusId(busId, &device_) != kNvmlSuccess) {
    Release();
    return false;
  }
  return true;
}

NvmlOutcome NvmlHold::Temperature(NvmlLibrary& library, const char* busId, bool keep,
                                  std::int32_t& milliDegrees) {
  const NvmlFunctions* functions = library.Functions();
  if (functions == nullptr) {
    return NvmlOutcome::kUnavailable;
  }
  if (!held_ && !Open(*functions, busId)) {
    return NvmlOutcome::kFailed;
  }
  unsigned int degrees = 0;
  const bool read = functions_.temperature(device_, kSensorGpuDie, &degrees) == kNvmlSuccess;
  if (!read || !keep) {
    Release();
  }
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
