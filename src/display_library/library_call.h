#ifndef GPUTRACE_DISPLAY_LIBRARY_LIBRARY_CALL_H
#define GPUTRACE_DISPLAY_LIBRARY_LIBRARY_CALL_H

#include <cstdint>

/// Told about every call into the display library, just before it is made
/// and just after it returns, so that the run can hand its output on first
/// (nothing is lost to a call that crashes or never returns) and a crash
/// inside the call can be named.
class LibraryCallObserver {
 public:
  virtual ~LibraryCallObserver() = default;
  /// `position` is the adapter the call is about, kNoAdapter for none.
  virtual void Entering(const char* entryPoint, std::int32_t position) = 0;
  virtual void Left() = 0;
};

/// The position of a call that is not about one adapter.
constexpr std::int32_t kNoAdapter = -1;

/// Makes `observer` the one told about calls, for as long as it lives.
/// Borrows it; calls are not observed before or after.
class ObservingLibraryCalls {
 public:
  explicit ObservingLibraryCalls(LibraryCallObserver& observer);
  ~ObservingLibraryCalls();
  ObservingLibraryCalls(const ObservingLibraryCalls&) = delete;
  ObservingLibraryCalls& operator=(const ObservingLibraryCalls&) = delete;
};

void NotifyLibraryCallEntering(const char* entryPoint, std::int32_t position);
void NotifyLibraryCallLeft();

/// Calls the library's `function` with `arguments` and returns what it
/// returns (an entry point's status), telling the observer that
/// `entryPoint`, about `position`, is in progress.
template <typename Function, typename... Arguments>
auto CallLibrary(const char* entryPoint, std::int32_t position, Function function,
                 Arguments... arguments) {
  NotifyLibraryCallEntering(entryPoint, position);
  const auto result = function(arguments...);
  NotifyLibraryCallLeft();
  return result;
}

#endif  // GPUTRACE_DISPLAY_LIBRARY_LIBRARY_CALL_H
