#include "platform/console_keys_windows.h"

namespace {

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

}  // namespace

bool IsKeystroke(const INPUT_RECORD& event) {
  if (event.EventType != KEY_EVENT || !event.Event.KeyEvent.bKeyDown) {
    return false;
  }
  return event.Event.KeyEvent.uChar.UnicodeChar != 0 ||
         IsCountedVirtualKey(event.Event.KeyEvent.wVirtualKeyCode);
}
