#ifndef GPUTRACE_PLATFORM_CONSOLE_KEYS_WINDOWS_H
#define GPUTRACE_PLATFORM_CONSOLE_KEYS_WINDOWS_H

#include <windows.h>

/// Whether one console input event counts as a keystroke that ends the live
/// display: a key press that produces a character (keypad Enter and "/"
/// included), or a press of F1 to F12 or of a cursor or editing key (arrows,
/// Home, End, Page Up, Page Down, Insert, Delete, on either block). Key
/// releases, Shift, Ctrl, Alt, the lock keys, the Windows and menu keys, and
/// mouse, focus, menu and window events never count.
bool IsKeystroke(const INPUT_RECORD& event);

#endif  // GPUTRACE_PLATFORM_CONSOLE_KEYS_WINDOWS_H
