/*
 * Writes the one standard-error line for each early stop. Each outside text (the loader's reasons,
 * the module path, the library's meaning) passes through Printable, which keeps at most 1024 bytes
 * and shows control bytes as '?'; help text goes out unchanged. SayCallFailed asks the module's
 * meaning through CallLibrary, so an observer sees that call too.
 */
#include "display_library/early_stop.h"

#include <algorithm>
#include <string_view>

#include "display_library/library_call.h"
#include "display_library/library_text.h"

namespace {

// Longer than any path or reason a system gives; a library's text has no
// length promised.
constexpr std::size_t kLongestText = 1024;

std::string Printable(std::string_view text) { return ShowText(text, kLongestText); }

// A library's text ends at its NUL, looked for no further than the longest
// text shown.
std::string_view LibraryText(const char* text) {
  // At most 1024 bytes are read: for 5000 'x' with no earlier NUL, the view is 1024 long.
  return std::string_view(
      text, static_cast<std::size_t>(std::find(text, text + kLongestText, '\0') - text));
}

}  // namespace

void SayNoModuleLoaded(const std::string& firstFailure, const std::string& secondFailure,
                       const std::string& help, TraceOutput& output) {
  output.ToStandardError("gputrace: cannot load the display library: %s; %s (%s)\n",
                         Printable(firstFailure).c_str(), Printable(secondFailure).c_str(),
                         help.c_str());
}

void SayEntryPointsMissing(const LibraryModule& module, const std::vector<const char*>& missing,
                           TraceOutput& output) {
  std::string names;
  for (const char* name : missing) {
    // No separator before the first name: {"A", "B"} joins to "A, B".
    names += (names.empty() ? "" : ", ") + std::string(name);
  }
  // The plural "s" appears only for more than one name.
  output.ToStandardError("gputrace: %s: missing entry point%s %s (%s)\n",
                         Printable(module.path).c_str(), missing.size() > 1 ? "s" : "",
                         names.c_str(), module.help.c_str());
}

void SayCallFailed(const LibraryModule& module, const char* entryPoint, const char* what,
                   std::int32_t status, TraceOutput& output) {
  const char* meaning = nullptr;
  if (module.statusMeaning != nullptr) {
    // Asked only of modules that export the meaning.
    meaning =
        CallLibrary(kGputraceStatusMeaning, kNoAdapter, module.statusMeaning, entryPoint, status);
  }
  const std::string path = Printable(module.path);
  // A null or empty meaning falls back to the help form, which uses ';' where this form uses ':'.
  if (meaning != nullptr && *meaning != '\0') {
    output.ToStandardError("gputrace: %s: %s: %s failed (status %d: %s)\n", path.c_str(),
                           entryPoint, what, status, Printable(LibraryText(meaning)).c_str());
  } else {
    output.ToStandardError("gputrace: %s: %s: %s failed (status %d; %s)\n", path.c_str(),
                           entryPoint, what, status, module.help.c_str());
  }
}
