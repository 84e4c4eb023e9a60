#include "journal.h"

#include <cstdio>
#include <cstdlib>

namespace simulated {

void AppendJournalLine(const std::string& line) {
  // Read once: looking the variable up on every call is a cost that the
  // program's measurements would count against gputrace.
  static const char* const path = std::getenv("GPUTRACE_SIM_JOURNAL");
  if (path == nullptr || *path == '\0') {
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
