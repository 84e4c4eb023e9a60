#include "journal.h"

#include <cstdio>
#include <cstdlib>

namespace simulated {

namespace {

// Read once: looking the variable up on every call is a cost that gputrace's
// measurements would count against it.
const char* JournalPath() {
  static const char* const path = std::getenv("GPUTRACE_SIM_JOURNAL");
  return path != nullptr && *path != '\0' ? path : nullptr;
}

}  // namespace

bool JournalKept() { return JournalPath() != nullptr; }

void AppendJournalLine(const std::string& line) {
  const char* const path = JournalPath();
  if (path == nullptr) {
    return;
  }
  // Binary mode keeps the line ends LF on every system.
  std::FILE* file = std::fopen(path, "ab");
  if (file == nullptr) {
    return;
  }
  const std::string terminated = line + "\n";
  std::fwrite(terminated.data(), 1, terminated.size(), file);
  std::fclose(file);
}

}  // namespace simulated
