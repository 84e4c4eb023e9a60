#ifndef GPUTRACE_LINUX_DISPLAY_LIBRARY_STATUS_MEANING_H
#define GPUTRACE_LINUX_DISPLAY_LIBRARY_STATUS_MEANING_H

#include <cstdint>

namespace kernel {

/// What a status of kernel_calls.h that the entry point named `entryPoint`
/// (its export name) returned means, in a user's words, for gputrace's line
/// on an early stop: kStatusFailure at Create is "this machine has no
/// /sys/class/drm". Null for 0, for a status that entry point never
/// returns, and for a name that is none of the seven. Static text.
const char* StatusMeaning(const char* entryPoint, std::int32_t status) noexcept;

}  // namespace kernel

#endif  // GPUTRACE_LINUX_DISPLAY_LIBRARY_STATUS_MEANING_H
