#include "display_library/library_call.h"

namespace {

// One library per process, so one observer: a crash handler has nothing else
// to reach it through.
LibraryCallObserver* current = nullptr;

}  // namespace

ObservingLibraryCalls::ObservingLibraryCalls(LibraryCallObserver& observer) { current = &observer; }

ObservingLibraryCalls::~ObservingLibraryCalls() { current = nullptr; }

void NotifyLibraryCallEntering(const char* entryPoint, std::int32_t position) {
  if (current != nullptr) {
    current->Entering(entryPoint, position);
  }
}

void NotifyLibraryCallLeft() {
  if (current != nullptr) {
    current->Left();
  }
}
