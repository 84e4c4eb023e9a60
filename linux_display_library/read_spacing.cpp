#include "read_spacing.h"

#include "sysfs_text.h"

namespace kernel {

std::optional<std::chrono::milliseconds> SpacingFor(std::optional<std::string_view> control,
                                                    std::optional<std::int32_t> delayMs) {
  if (!control || WithoutLineEnd(*control) != "auto") {
    return std::nullopt;
  }
  const std::chrono::milliseconds delay =
      delayMs ? std::chrono::milliseconds(*delayMs) : kAssumedAutosuspendDelay;
  if (delay.count() < 0) {
    return std::nullopt;
  }
  // Milliseconds hold at least 45 bits, so a delay of up to 2^31 ms plus a
  // second cannot overflow.
  return delay + std::chrono::milliseconds(1000);
}

bool ReadSpacing::MayRead(SpacingClock::time_point now) const {
  return !least_ || !lastRead_ || now - *lastRead_ >= *least_;
}

}  // namespace kernel
