#ifndef GPUTRACE_LINUX_DISPLAY_LIBRARY_NVML_BINDING_H
#define GPUTRACE_LINUX_DISPLAY_LIBRARY_NVML_BINDING_H

/// NVIDIA's management library (NVML), the only source of a temperature for
/// a card on NVIDIA's proprietary driver, which registers no hwmon sensor.
/// It is loaded at run time, never linked: a machine without it simply has
/// no such reading. The declarations are this module's own, from the
/// library's public C interface: every function returns 0 for success.
///
/// A query resumes a runtime-suspended GPU and an initialised library keeps
/// the GPU from suspending, so nothing here is called at load time and
/// nothing stays initialised between two reads: each read initialises the
/// library without attaching to the GPUs, finds the GPU by its bus id, reads
/// its die temperature and shuts the library down again. The caller reads
/// only a GPU whose device it has seen awake.

#include <cstdint>
#include <memory>
#include <optional>

namespace kernel {

/// The file the library is loaded from, through the dynamic loader's search.
constexpr char kNvmlFileName[] = "libnvidia-ml.so.1";

/// What a read through the library gave.
enum class NvmlOutcome {
  kRead,         ///< the temperature was read
  kUnavailable,  ///< the library cannot be loaded, or lacks a function
  kFailed,       ///< a call returned an error, or the value is out of range
};

/// The library, loaded at the first read and unloaded with the object.
class NvmlLibrary {
 public:
  /// `fileName` as dlopen takes it; the module uses kNvmlFileName.
  explicit NvmlLibrary(const char* fileName = kNvmlFileName);
  ~NvmlLibrary();
  NvmlLibrary(const NvmlLibrary&) = delete;
  NvmlLibrary& operator=(const NvmlLibrary&) = delete;

  /// The die temperature of the GPU at `busId` (the kernel's form,
  /// "0000:09:00.0") in thousandths of a degree, in `milliDegrees` when
  /// kRead. Loads the library at the first call; once loading has failed it
  /// is not tried again. Makes exactly the four calls in order when loaded
  /// (fewer when one fails, shutting down whatever was initialised).
  NvmlOutcome Temperature(const char* busId, std::int32_t& milliDegrees);

 private:
  struct Functions;
  bool Load();

  const char* fileName_;
  bool tried_ = false;
  void* module_ = nullptr;
  std::unique_ptr<Functions> functions_;
};

/// Whole degrees as thousandths; nothing when they do not fit 32 bits.
std::optional<std::int32_t> MilliDegreesOf(unsigned int degrees);

}  // namespace kernel

#endif  // GPUTRACE_LINUX_DISPLAY_LIBRARY_NVML_BINDING_H
