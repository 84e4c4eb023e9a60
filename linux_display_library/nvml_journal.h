#ifndef GPUTRACE_LINUX_DISPLAY_LIBRARY_NVML_JOURNAL_H
#define GPUTRACE_LINUX_DISPLAY_LIBRARY_NVML_JOURNAL_H

/// For the tests: the journal that the stand-in NVML (nvml_stand_in.cpp)
/// keeps of its loading, its calls and its unloading, in a folder of its own
/// for as long as the object lives. The stand-in's other settings
/// (GPUTRACE_NVML_TEMPERATURE, GPUTRACE_NVML_FAIL) start unset and are unset
/// again at the end.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>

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

 private:
  static void ClearSettings() {
    unsetenv("GPUTRACE_NVML_TEMPERATURE");
    unsetenv("GPUTRACE_NVML_FAIL");
  }

  std::string folder_;
  std::string path_;
  std::size_t seen_ = 0;
};

/// The four calls of one successful read of the GPU at `busId`, as the
/// stand-in journals them with its default temperature.
inline std::string OneNvmlRead(const std::string& busId) {
  return "nvmlInitWithFlags(2) = 0\n"
         "nvmlDeviceGetHandleByPciBusId_v2(" +
         busId +
         ") = 0\n"
         "nvmlDeviceGetTemperature(0) = 0: 61\n"
         "nvmlShutdown() = 0\n";
}

}  // namespace kernel

#endif  // GPUTRACE_LINUX_DISPLAY_LIBRARY_NVML_JOURNAL_H
