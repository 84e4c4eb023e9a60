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
  OwnFileRefusal refusal = OwnFileRefusal::kSystem;
  std::FILE* file = SystemPlatform().OpenOwnFile(path.string().c_str(), refusal);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(refusal, OwnFileRefusal::kNone);
  DWORD flags = 0;
  EXPECT_TRUE(
      GetHandleInformation(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  std::fclose(file);
  std::filesystem::remove(path);
}

// A device's name (the null device here) opens no file on disk: it is
// refused, and nothing is written to the device.
TEST(OpenOwnFile, RefusesWhatIsNotAFileOnDisk) {
  OwnFileRefusal refusal = OwnFileRefusal::kNone;
  std::FILE* file = SystemPlatform().OpenOwnFile("NUL", refusal);
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(refusal, OwnFileRefusal::kNotAFile);
  if (file != nullptr) {
    std::fclose(file);
  }
}

}  // namespace
