#ifndef GPUTRACE_LINUX_DISPLAY_LIBRARY_NVML_JOURNAL_H
#define GPUTRACE_LINUX_DISPLAY_LIBRARY_NVML_JOURNAL_H

/// For the tests: the journal that the stand-in NVML (nvml_stand_in.cpp)
/// keeps of its loading, its calls and its unloading, in a folder of its own
/// for as long as the object lives. The stand-in's other settings
/// (GPUTRACE_NVML_TEMPERATURE, GPUTRACE_NVML_FAIL) start unset and are unset
/// again at the end. The library is loaded once for the process and never
/// unloaded, so only the first test of a process that reads through a given
/// file sees it journal "loaded"; a test that must see it makes a copy of its
/// own (FreshCopy).

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kernel {

class NvmlJournal {
 public:
  NvmlJournal() {
    char folder[] = "/tmp/gputrace-nvml-XXXXXX";
    if (mkdtemp(folder) != nullptr) {
      folder_ = folder;
      path_ = folder_ + "/journal";
    }
    setenv("GPUTRACE_NVML_JOURNAL", path_.c_str(), 1);
    ClearSettings();
  }
  ~NvmlJournal() {
    unsetenv("GPUTRACE_NVML_JOURNAL");
    ClearSettings();
    unlink(path_.c_str());
    rmdir(folder_.c_str());
    for (const std::string& copy : copies_) {
      unlink(copy.c_str());
    }
  }
  NvmlJournal(const NvmlJournal&) = delete;
  NvmlJournal& operator=(const NvmlJournal&) = delete;

  /// False when no folder could be made for it.
  bool Ready() const { return !path_.empty(); }

  /// What the stand-in journalled since the last call.
  std::string Fresh() {
    std::ifstream file(path_);
    std::ostringstream text;
    text << file.rdbuf();
    const std::string all = text.str();
    std::string fresh = all.substr(seen_ < all.size() ? seen_ : all.size());
    seen_ = all.size();
    return fresh;
  }

  /// What the stand-in journalled since the last call, less a first line
  /// "loaded": for tests that load the library by a name that an earlier
  /// test of the process may have loaded.
  std::string FreshCalls() {
    std::string fresh = Fresh();
    return fresh.rfind("loaded\n", 0) == 0 ? fresh.substr(sizeof "loaded\n" - 1) : fresh;
  }

  /// A copy of the library file `original`, beside it (a folder that may
  /// hold libraries, where /tmp may not), removed with the object: a file
  /// that no other test of the process has loaded. Empty when it cannot be
  /// made.
  std::string FreshCopy(const std::string& original) {
    std::string copy = original.substr(0, original.rfind('/') + 1) + "copy-XXXXXX.so";
    const int fd = mkstemps(copy.data(), 3);
    if (fd < 0) {
      return std::string();
    }
    close(fd);
    copies_.push_back(copy);
    std::ifstream from(original, std::ios::binary);
    std::ofstream to(copy, std::ios::binary | std::ios::trunc);
    to << from.rdbuf();
    return from && to ? copy : std::string();
  }

 private:
  static void ClearSettings() {
    unsetenv("GPUTRACE_NVML_TEMPERATURE");
    unsetenv("GPUTRACE_NVML_FAIL");
  }

  std::string folder_;
  std::string path_;
  std::size_t seen_ = 0;
  std::vector<std::string> copies_;
};

/// The calls of one successful read of a GPU whose handle is held, and the
/// shutdown that ends a hold, as the stand-in journals them (with its
/// default temperature).
constexpr char kNvmlHeldRead[] = "nvmlDeviceGetTemperature(0) = 0: 61\n";
constexpr char kNvmlShutdown[] = "nvmlShutdown() = 0\n";

/// The calls of the first successful read of the GPU at `busId`, which
/// initialises the library and finds the GPU.
inline std::string NvmlOpeningRead(const std::string& busId) {
  return "nvmlInitWithFlags(2) = 0\n"
         "nvmlDeviceGetHandleByPciBusId_v2(" +
         busId + ") = 0\n" + kNvmlHeldRead;
}

/// The four calls of one successful read of the GPU at `busId` that holds
/// nothing afterwards.
inline std::string OneNvmlRead(const std::string& busId) {
  return NvmlOpeningRead(busId) + kNvmlShutdown;
}

}  // namespace kernel

#endif  // GPUTRACE_LINUX_DISPLAY_LIBRARY_NVML_JOURNAL_H
