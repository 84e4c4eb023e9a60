#ifndef GPUTRACE_DISPLAY_LIBRARY_LIBRARY_EXPORTS_H
#define GPUTRACE_DISPLAY_LIBRARY_LIBRARY_EXPORTS_H

/// What the exported entry points of gputrace's own library modules hold to:
/// the types of display_library.h, and no C++ exception ever leaving one.
/// The caller may be C, or gputrace built by another compiler with another
/// runtime; an exception that crossed into it would end the process.

#include <cstdint>
#include <type_traits>

/// True when Export, the pointer type of a module's export, is the
/// entry-point type Fn of display_library.h with noexcept added. Since C++17
/// noexcept is part of a function's type; the only conversion from one
/// function pointer type to another drops it.
template <typename Export, typename Fn>
inline constexpr bool kIsNoexceptEntryPoint =
    std::is_convertible_v<Export, Fn> && !std::is_same_v<Export, Fn>;

/// The status that `call` returns, or `failure` when it throws (the heap
/// exhausted, say).
template <typename Call>
std::int32_t StatusWithoutExceptions(std::int32_t failure, Call call) noexcept {
  try {
    return call();
  } catch (...) {
    return failure;
  }
}

#endif  // GPUTRACE_DISPLAY_LIBRARY_LIBRARY_EXPORTS_H
