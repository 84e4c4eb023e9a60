/*
 * Checks IsKeystroke against hand-built console input records: one table of events that must count
 * and one that must not, each case named in its failure message.
 */
#include "platform/console_keys_windows.h"

#include <gtest/gtest.h>

namespace {

// A zero-filled key event, so the control-key state and every other field stay 0 unless set here;
// `down` false makes a key release.
INPUT_RECORD Key(WORD virtualKey, wchar_t character, bool down = true) {
  INPUT_RECORD event{};
  event.EventType = KEY_EVENT;
  event.Event.KeyEvent.bKeyDown = down;
  event.Event.KeyEvent.wRepeatCount = 1;
  event.Event.KeyEvent.wVirtualKeyCode = virtualKey;
  event.Event.KeyEvent.uChar.UnicodeChar = character;
  return event;
}

// Keys on the keypad's cursor block report the same virtual keys as the
// separate block, without the enhanced-key flag.
INPUT_RECORD Enhanced(INPUT_RECORD event) {
  // IsKeystroke never reads dwControlKeyState, so a key with and without this flag must give the
  // same answer.
  event.Event.KeyEvent.dwControlKeyState |= ENHANCED_KEY;
  return event;
}

// A non-key event with a zero-filled payload, which IsKeystroke rejects on its type alone.
INPUT_RECORD OfType(WORD eventType) {
  INPUT_RECORD event{};
  event.EventType = eventType;
  return event;
}

// Cases with a nonzero character pass on it alone; F1, F12 and the cursor and editing keys carry
// character 0 and pass only through the virtual-key check.
TEST(IsKeystroke, CountsCharactersFunctionCursorAndEditingKeys) {
  const struct {
    const char* name;
    INPUT_RECORD event;
  } cases[] = {
      {"letter", Key('A', L'a')},
      {"space", Key(VK_SPACE, L' ')},
      {"escape", Key(VK_ESCAPE, 0x1B)},
      {"enter", Key(VK_RETURN, L'\r')},
      {"keypad enter", Enhanced(Key(VK_RETURN, L'\r'))},
      {"keypad slash", Enhanced(Key(VK_DIVIDE, L'/'))},
      {"keypad digit", Key(VK_NUMPAD7, L'7')},
      {"F1", Key(VK_F1, 0)},
      {"F12", Key(VK_F12, 0)},
      {"up", Enhanced(Key(VK_UP, 0))},
      {"keypad up", Key(VK_UP, 0)},
      {"down", Enhanced(Key(VK_DOWN, 0))},
      {"left", Enhanced(Key(VK_LEFT, 0))},
      {"right", Enhanced(Key(VK_RIGHT, 0))},
      {"home", Enhanced(Key(VK_HOME, 0))},
      {"keypad end", Key(VK_END, 0)},
      {"page up", Enhanced(Key(VK_PRIOR, 0))},
      {"keypad page down", Key(VK_NEXT, 0)},
      {"insert", Enhanced(Key(VK_INSERT, 0))},
      {"keypad delete", Key(VK_DELETE, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(IsKeystroke(c.event)) << c.name;
  }
}

// F13 lies just past the F1 to F12 range; modifiers, locks and the Windows and menu keys carry no
// character and no counted virtual key.
TEST(IsKeystroke, IgnoresReleasesModifiersLocksAndOtherEvents) {
  const struct {
    const char* name;
    INPUT_RECORD event;
  } cases[] = {
      {"letter released", Key('A', L'a', false)},
      {"F5 released", Key(VK_F5, 0, false)},
      {"shift", Key(VK_SHIFT, 0)},
      {"left shift", Key(VK_LSHIFT, 0)},
      {"right shift", Key(VK_RSHIFT, 0)},
      {"control", Key(VK_CONTROL, 0)},
      {"right control", Enhanced(Key(VK_CONTROL, 0))},
      {"alt", Key(VK_MENU, 0)},
      {"right alt", Enhanced(Key(VK_MENU, 0))},
      {"caps lock", Key(VK_CAPITAL, 0)},
      {"num lock", Enhanced(Key(VK_NUMLOCK, 0))},
      {"scroll lock", Key(VK_SCROLL, 0)},
      {"left windows", Enhanced(Key(VK_LWIN, 0))},
      {"right windows", Enhanced(Key(VK_RWIN, 0))},
      {"menu key", Enhanced(Key(VK_APPS, 0))},
      {"F13", Key(VK_F13, 0)},
      {"mouse", OfType(MOUSE_EVENT)},
      {"focus", OfType(FOCUS_EVENT)},
      {"window size", OfType(WINDOW_BUFFER_SIZE_EVENT)},
      {"menu", OfType(MENU_EVENT)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(IsKeystroke(c.event)) << c.name;
  }
}

}  // namespace
