// A DLL that leaves a mark when it is loaded: the file "<its own path>.loaded"
// beside itself, written during the load, before any of its functions could
// be called, as the start-up code of a planted DLL would run. The end-to-end
// tests plant copies of it where gputrace must never load code from (the
// current folder, a folder on the PATH, beside the program under a name that
// the vendor's library imports) and look for the mark afterwards.

#include <windows.h>

#include <string>

namespace {

void LeaveMark(HMODULE self) {
  std::wstring path(MAX_PATH, L'\0');
  const DWORD length = GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()));
  if (length == 0 || length >= path.size()) {
    return;
  }
  path.resize(length);
  path += L".loaded";
  const HANDLE mark =
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (mark != INVALID_HANDLE_VALUE) {
    CloseHandle(mark);
  }
}

}  // namespace

// What a module that imports this one calls, so that the import stays.
extern "C" __declspec(dllexport) int GPUTRACE_Load_Marker() { return 1; }

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    LeaveMark(self);
  }
  return TRUE;
}
