#ifndef GPUTRACE_LINUX_DISPLAY_LIBRARY_READ_SPACING_H
#define GPUTRACE_LINUX_DISPLAY_LIBRARY_READ_SPACING_H

/// How often an adapter's sensor may be read without keeping its device
/// awake. A driver counts a sensor read as use of the device and restarts the
/// device's autosuspend timer, so a device under runtime power management
/// (power/control "auto") is read at most once per its autosuspend delay plus
/// a second: between two reads it has had the whole delay to itself. The
/// unit is handed the time of each call and reads no clock itself.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kernel {

/// The monotonic clock every spacing is measured on (clock_gettime through
/// the vDSO: no system call).
using SpacingClock = std::chrono::steady_clock;

/// The autosuspend delay assumed when power/autosuspend_delay_ms is missing
/// or not a number.
constexpr std::chrono::milliseconds kAssumedAutosuspendDelay{5000};

/// The least time between two reads of a device whose power/control reads
/// `control` (the file's text; nothing when it is missing or unreadable) and
/// whose power/autosuspend_delay_ms gave `delayMs` (nothing when missing or
/// not a number): the delay plus 1000 ms when control is exactly "auto" and
/// the delay is not negative (a negative delay never autosuspends). Nothing
/// means every call may read.
std::optional<std::chrono::milliseconds> SpacingFor(std::optional<std::string_view> control,
                                                    std::optional<std::int32_t> delayMs);

/// When the next read is allowed, given the time of the last one.
class ReadSpacing {
 public:
  /// Every call may read.
  ReadSpacing() = default;
  /// At most one read per `least`; nothing: every call may read.
  explicit ReadSpacing(std::optional<std::chrono::milliseconds> least) : least_(least) {}

  /// True when a read at `now` is allowed: no spacing, no read yet, or at
  /// least the spacing has passed since the last read.
  bool MayRead(SpacingClock::time_point now) const;

  /// Notes a read made at `now`.
  void Read(SpacingClock::time_point now) { lastRead_ = now; }

 private:
  std::optional<std::chrono::milliseconds> least_;
  std::optional<SpacingClock::time_point> lastRead_;
};

}  // namespace kernel

#endif  // GPUTRACE_LINUX_DISPLAY_LIBRARY_READ_SPACING_H
