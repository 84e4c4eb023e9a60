#ifndef GPUTRACE_PLATFORM_CONSOLE_KEYS_WINDOWS_H
#define GPUTRACE_PLATFORM_CONSOLE_KEYS_WINDOWS_H

#include <windows.h>

#include <vector>

/// Whether one console input event counts as a keystroke that ends the live
/// display: a key press that produces a character (keypad Enter and "/"
/// included), or a press of F1 to F12 or of a cursor or editing key (arrows,
/// Home, End, Page Up, Page Down, Insert, Delete, on either block). Key
/// releases, Shift, Ctrl, Alt, the lock keys, the Windows and menu keys, and
/// mouse, focus, menu and window events never count.
bool IsKeystroke(const INPUT_RECORD& event);

/// Whether the console input `input` holds an event that IsKeystroke()
/// counts. Only peeks: every event stays in the input. False when `input` is
/// not a console input. `events` is storage kept from one call to the next,
/// so that a busy input costs no allocation once it has been seen.
bool KeystrokePending(HANDLE input, std::vector<INPUT_RECORD>& events);

/// Waits up to `milliseconds`, ending as soon as KeystrokePending(`input`)
/// or the event `interrupt` (none when null) is set. Removes nothing from the
/// input: events that do not count neither end the wait nor are lost to the
/// next KeystrokePending(). When `input` is not a console input it waits the
/// whole time, or until `interrupt`.
void WaitForKeystroke(HANDLE input, HANDLE interrupt, DWORD milliseconds,
                      std::vector<INPUT_RECORD>& events);

#endif  // GPUTRACE_PLATFORM_CONSOLE_KEYS_WINDOWS_H
