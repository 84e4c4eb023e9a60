#include "platform/console_keys_windows.h"

#include <algorithm>

namespace {

// An input that holds only events that do not count stays signalled, so it
// cannot be waited on: it is looked at again after this long instead. Short
// enough that a key is still answered at once.
constexpr DWORD kRecheckMilliseconds = 50;

// Keys that produce no character but still count. The keypad's cursor and
// editing keys (Num Lock off) report the same virtual keys as the block's.
bool IsCountedVirtualKey(WORD virtualKey) {
  if (virtualKey >= VK_F1 && virtualKey <= VK_F12) {
    return true;
  }
  switch (virtualKey) {
    case VK_UP:
    case VK_DOWN:
    case VK_LEFT:
    case VK_RIGHT:
    case VK_HOME:
    case VK_END:
    case VK_PRIOR:
    case VK_NEXT:
    case VK_INSERT:
    case VK_DELETE:
      return true;
    default:
      return false;
  }
}

// The plain wait, for an input that cannot be watched.
void WaitForInterrupt(HANDLE interrupt, DWORD milliseconds) {
  if (interrupt != nullptr) {
    WaitForSingleObject(interrupt, milliseconds);
  } else {
    ::Sleep(milliseconds);
  }
}

}  // namespace

bool IsKeystroke(const INPUT_RECORD& event) {
  if (event.EventType != KEY_EVENT || !event.Event.KeyEvent.bKeyDown) {
    return false;
  }
  return event.Event.KeyEvent.uChar.UnicodeChar != 0 ||
         IsCountedVirtualKey(event.Event.KeyEvent.wVirtualKeyCode);
}

bool KeystrokePending(HANDLE input, std::vector<INPUT_RECORD>& events) {
  DWORD pending = 0;
  if (!GetNumberOfConsoleInputEvents(input, &pending) || pending == 0) {
    return false;
  }
  events.resize(pending);
  DWORD read = 0;
  // Peeking leaves every event in the input, the deciding key included.
  if (!PeekConsoleInputW(input, events.data(), pending, &read)) {
    return false;
  }
  return std::any_of(events.begin(), events.begin() + read, IsKeystroke);
}

void WaitForKeystroke(HANDLE input, HANDLE interrupt, DWORD milliseconds,
                      std::vector<INPUT_RECORD>& events) {
  const ULONGLONG deadline = GetTickCount64() + milliseconds;
  // How many events the input held when it was last found without a
  // keystroke: it is peeked again only when that changes.
  DWORD seen = 0;
  for (ULONGLONG now = GetTickCount64(); now < deadline; now = GetTickCount64()) {
    const DWORD left = static_cast<DWORD>(deadline - now);
    DWORD pending = 0;
    if (!GetNumberOfConsoleInputEvents(input, &pending)) {
      WaitForInterrupt(interrupt, left);
      return;
    }
    if (pending != seen) {
      if (KeystrokePending(input, events)) {
        return;
      }
      seen = pending;
    }
    HANDLE waits[2] = {};
    DWORD count = 0;
    if (interrupt != nullptr) {
      waits[count++] = interrupt;
    }
    if (pending == 0) {
      waits[count++] = input;
    }
    const DWORD timeout = pending == 0 ? left : std::min(left, kRecheckMilliseconds);
    const DWORD woke = count == 0 ? (::Sleep(timeout), WAIT_TIMEOUT)
                                  : WaitForMultipleObjects(count, waits, FALSE, timeout);
    if (interrupt != nullptr && woke == WAIT_OBJECT_0) {
      return;
    }
    if (woke == WAIT_FAILED) {
      WaitForInterrupt(interrupt, left);
      return;
    }
  }
}
