#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>

#include "platform/platform.h"

namespace {

// The interpreters that "pause" and "cls" run in inherit every inheritable
// handle; one holding the log would keep it from the next run.
TEST(OpenOwnFile, IsNotHandedToChildProcesses) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / "gputrace_own_file_test.log";
  bool inUse = true;
  std::FILE* file = SystemPlatform().OpenOwnFile(path.string().c_str(), inUse);
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(inUse);
  DWORD flags = 0;
  EXPECT_TRUE(
      GetHandleInformation(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  std::fclose(file);
  std::filesystem::remove(path);
}

}  // namespace
