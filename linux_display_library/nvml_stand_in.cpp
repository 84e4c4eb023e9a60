// A stand-in for NVIDIA's management library, built as libnvidia-ml.so.1
// for the tests only. It answers the four functions the module calls and
// journals every call, with its arguments and result, one line each, to the
// file named by GPUTRACE_NVML_JOURNAL (no journal when unset); loading and
// unloading are journalled too, so a test sees whether the library was
// loaded at all. GPUTRACE_NVML_TEMPERATURE gives the die temperature in
// whole degrees (61 when unset); the function named by GPUTRACE_NVML_FAIL
// returns an error. Like the real library, it counts its initialisations and
// refuses a device query while none is left: before the first, or after as
// many shutdowns. Built without STAND_IN_SHUTDOWN, it lacks nvmlShutdown: a
// library the module must not use.

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define STAND_IN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kSuccess = 0;
constexpr int kUninitialized = 1;
constexpr int kInvalidArgument = 2;
constexpr int kRequestedFailure = 999;

int initialisations = 0;
int theDevice = 0;

void Journal(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Journal(const char* format, ...) {
  const char* path = std::getenv("GPUTRACE_NVML_JOURNAL");
  if (path == nullptr || *path == '\0') {
    return;
  }
  FILE* journal = std::fopen(path, "a");
  if (journal == nullptr) {
    return;
  }
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(journal, format, arguments);
  va_end(arguments);
  std::fputc('\n', journal);
  std::fclose(journal);
}

// The result a function gives when nothing else is wrong.
int Outcome(const char* function) {
  const char* failing = std::getenv("GPUTRACE_NVML_FAIL");
  return failing != nullptr && std::strcmp(failing, function) == 0 ? kRequestedFailure : kSuccess;
}

unsigned int Degrees() {
  const char* text = std::getenv("GPUTRACE_NVML_TEMPERATURE");
  return text != nullptr ? static_cast<unsigned int>(std::strtoul(text, nullptr, 10)) : 61;
}

__attribute__((constructor)) void Loaded() { Journal("loaded"); }
__attribute__((destructor)) void Unloaded() { Journal("unloaded"); }

}  // namespace

STAND_IN_EXPORT int nvmlInitWithFlags(unsigned int flags) {
  const int result = Outcome("nvmlInitWithFlags");
  if (result == kSuccess) {
    ++initialisations;
  }
  Journal("nvmlInitWithFlags(%u) = %d", flags, result);
  return result;
}

STAND_IN_EXPORT int nvmlDeviceGetHandleByPciBusId_v2(const char* pciBusId, void** device) {
  int result = initialisations == 0 ? kUninitialized : Outcome("nvmlDeviceGetHandleByPciBusId_v2");
  if (pciBusId == nullptr || device == nullptr) {
    result = kInvalidArgument;
  }
  if (result == kSuccess) {
    *device = &theDevice;
  }
  Journal("nvmlDeviceGetHandleByPciBusId_v2(%s) = %d", pciBusId != nullptr ? pciBusId : "(null)",
          result);
  return result;
}

STAND_IN_EXPORT int nvmlDeviceGetTemperature(void* device, int sensor, unsigned int* temperature) {
  int result = initialisations == 0 ? kUninitialized : Outcome("nvmlDeviceGetTemperature");
  if (device != &theDevice || temperature == nullptr) {
    result = kInvalidArgument;
  }
  if (result == kSuccess) {
    *temperature = Degrees();
    Journal("nvmlDeviceGetTemperature(%d) = %d: %u", sensor, result, *temperature);
  } else {
    Journal("nvmlDeviceGetTemperature(%d) = %d", sensor, result);
  }
  return result;
}

#ifdef STAND_IN_SHUTDOWN
STAND_IN_EXPORT int nvmlShutdown() {
  int result = initialisations == 0 ? kUninitialized : Outcome("nvmlShutdown");
  if (result == kSuccess) {
    --initialisations;
  }
  Journal("nvmlShutdown() = %d", result);
  return result;
}
#endif
