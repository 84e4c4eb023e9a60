#include <cstdlib>

#include "display_library/binding.h"

void* GPUTRACE_STDCALL AdlAllocate(std::int32_t byteCount) {
  // A negative count becomes a size no heap can supply, so the library gets
  // null rather than a block smaller than it asked for.
  return std::malloc(static_cast<std::size_t>(byteCount));
}
