#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

// Module names are plain ASCII, so widening each byte is exact.
std::wstring Widen(const char* text) {
  std::wstring wide;
  for (; *text != '\0'; ++text) {
    wide += static_cast<wchar_t>(static_cast<unsigned char>(*text));
  }
  return wide;
}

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

// A key press that produces a character counts (keypad Enter and "/"
// included), and so do the function, cursor and editing keys, which produce
// none. Releases, modifier and lock keys, mouse, focus and window events
// never count.
bool IsKeystroke(const INPUT_RECORD& record) {
  if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) {
    return false;
  }
  return record.Event.KeyEvent.uChar.UnicodeChar != 0 ||
         IsCountedVirtualKey(record.Event.KeyEvent.wVirtualKeyCode);
}

class WindowsPlatform : public Platform {
 public:
  ModuleHandle LoadModule(const char* moduleName) override {
    return LoadLibraryW(Widen(moduleName).c_str());
  }

  EntryPointAddress FindEntryPoint(ModuleHandle module, const char* name) override {
    return reinterpret_cast<EntryPointAddress>(GetProcAddress(static_cast<HMODULE>(module), name));
  }

  bool KeystrokeWaiting() override {
    const HANDLE input = ConsoleInput();
    DWORD pending = 0;
    if (input == INVALID_HANDLE_VALUE || !GetNumberOfConsoleInputEvents(input, &pending) ||
        pending == 0) {
      return false;
    }
    std::vector<INPUT_RECORD> records(pending);
    DWORD read = 0;
    // Peeking leaves every event in the input, the deciding key included.
    if (!PeekConsoleInputW(input, records.data(), pending, &read)) {
      return false;
    }
    for (DWORD i = 0; i < read; ++i) {
      if (IsKeystroke(records[i])) {
        return true;
      }
    }
    return false;
  }

  void Sleep(unsigned milliseconds) override { ::Sleep(milliseconds); }

  void Pause() override { std::system("pause"); }

  void ClearConsole() override { std::system("cls"); }

 private:
  // The console's own input, opened on first use so that a redirected
  // standard input does not hide the keyboard.
  HANDLE ConsoleInput() {
    if (!consoleInputOpened_) {
      consoleInputOpened_ = true;
      consoleInput_ =
          CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    }
    return consoleInput_;
  }

  bool consoleInputOpened_ = false;
  HANDLE consoleInput_ = INVALID_HANDLE_VALUE;
};

}  // namespace

Platform& SystemPlatform() {
  static WindowsPlatform platform;
  return platform;
}
