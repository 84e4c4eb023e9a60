#ifndef GPUTRACE_LINUX_DISPLAY_LIBRARY_NVML_BINDING_H
#define GPUTRACE_LINUX_DISPLAY_LIBRARY_NVML_BINDING_H

/// NVIDIA's management library (NVML), the only source of a temperature for
/// a card on NVIDIA's proprietary driver, which registers no hwmon sensor.
/// It is loaded at run time, never linked: a machine without it simply has
/// no such reading. The declarations are this module's own, from the
/// library's public C interface: every function returns 0 for success, and
/// its initialisation is counted, so that it stays initialised until as many
/// shutdowns as initialisations have been made.
///
/// A query resumes a runtime-suspended GPU and an initialised library keeps
/// the GPU from suspending, so nothing here is called at load time, and a
/// GPU that may sleep is read with the library initialised for that read
/// alone: it initialises the library without attaching to the GPUs, finds
/// the GPU by its bus id, reads its die temperature and shuts the library
/// down again. For a GPU that never sleeps that buys nothing and costs the
/// library's set-up at every read, so its initialisation and handle are
/// kept from its first read to its last (see NvmlHold). The caller reads
/// only a GPU whose device it has seen awake.

#include <cstdint>
#include <optional>

namespace kernel {

/// The file the library is loaded from, through the dynamic loader's search.
constexpr char kNvmlFileName[] = "libnvidia-ml.so.1";

/// The library's four functions. Its device handle is opaque to its
/// callers. (A pointer to a type of this module's own would differ from the
/// library's in the function types that the undefined-behaviour sanitizer
/// compares.)
struct NvmlFunctions {
  int (*initWithFlags)(unsigned int flags) = nullptr;
  int (*handleByPciBusId)(const char* pciBusId, void** device) = nullptr;
  int (*temperature)(void* device, int sensor, unsigned int* temperature) = nullptr;
  int (*shutdown)() = nullptr;
};

/// What a read through the library gave.
enum class NvmlOutcome {
  kRead,         ///< the temperature was read
  kUnavailable,  ///< the library cannot be loaded, or lacks a function
  kFailed,       ///< a call returned an error, or the value is out of range
};

/// The library, loaded at the first read and never unloaded: a vendor's
/// library may leave threads or exit handlers behind, which unloading it
/// would leave pointing at nothing. Loading it again (another object for the
/// same file) costs nothing and runs none of its start-up again.
class NvmlLibrary {
 public:
  /// `fileName` as dlopen takes it; the module uses kNvmlFileName.
  explicit NvmlLibrary(const char* fileName = kNvmlFileName) : fileName_(fileName) {}

  /// The four functions, resolved up front, all or none: nothing when the
  /// library cannot be loaded or lacks one. Loads the library at the first
  /// call; once that has failed it is not tried again.
  const NvmlFunctions* Functions();

 private:
  const char* fileName_;
  bool tried_ = false;
  std::optional<NvmlFunctions> functions_;
};

/// One GPU read through the library, with what it holds of the library
/// between two reads: nothing, or one initialisation of the library and the
/// GPU's handle. Every hold is its own initialisation, shut down once when
/// it is released, so two GPUs held at once initialise twice and shut down
/// twice, and a GPU that lets go leaves the other's handle valid.
class NvmlHold {
 public:
  NvmlHold() = default;
  NvmlHold(NvmlHold&& other) noexcept;
  NvmlHold& operator=(NvmlHold&& other) noexcept;
  NvmlHold(const NvmlHold&) = delete;
  NvmlHold& operator=(const NvmlHold&) = delete;
  /// Releases what it holds.
  ~NvmlHold();

  /// The die temperature of the GPU at `busId` (the kernel's form,
  /// "0000:09:00.0") in thousandths of a degree, in `milliDegrees` when
  /// kRead. Loads the library through `library` at the first call. When
  /// nothing is held it initialises the library without attaching to the
  /// GPUs and finds the GPU; then it reads the temperature. With `keep` the
  /// initialisation and the handle stay held for the next read; without, or
  /// when a call fails, they are released at once, so a GPU that may sleep
  /// costs the four calls in order at every read, and the read after a
  /// failed call starts afresh (a reloaded driver, a GPU back on the bus).
  NvmlOutcome Temperature(NvmlLibrary& library, const char* busId, bool keep,
                          std::int32_t& milliDegrees);

  /// True while an initialisation and a handle are held.
  bool Holds() const { return held_; }

  /// Shuts the library down once when something is held, and forgets the
  /// handle. A failed shutdown is not reported: nothing is held after it.
  void Release();

 private:
  bool Open(const NvmlFunctions& functions, const char* busId);

  bool held_ = false;
  // The functions stay valid for the process: the library is never unloaded.
  NvmlFunctions functions_;
  void* device_ = nullptr;
};

/// Whole degrees as thousandths; nothing when they do not fit 32 bits.
std::optional<std::int32_t> MilliDegreesOf(unsigned int degrees);

}  // namespace kernel

#endif  // GPUTRACE_LINUX_DISPLAY_LIBRARY_NVML_BINDING_H
