// A program that leaves a mark when it is started: the file
// "<its own path>.started" beside itself, and nothing else. The end-to-end
// tests name it where gputrace must never take its command interpreter from
// (a per-user COMSPEC) and look for the mark afterwards.

#include <windows.h>

#include <string>

int wmain(int, wchar_t*[]) {
  std::wstring path(MAX_PATH, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (length == 0 || length >= path.size()) {
    return 1;
  }
  path.resize(length);
  path += L".started";
  const HANDLE mark =
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (mark == INVALID_HANDLE_VALUE) {
    return 1;
  }
  CloseHandle(mark);
  return 0;
}
