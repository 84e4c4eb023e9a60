#include "app/log_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <system_error>

#include "platform/platform.h"

namespace {

std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::filesystem::path ScratchPath(const char* name) {
  return std::filesystem::temp_directory_path() / name;
}

TEST(LogFile, StoresEveryLineFeedAsCrLfAndReplacesOldContent) {
  const std::filesystem::path path = ScratchPath("gputrace_log_file_test.log");
  std::ofstream(path, std::ios::binary) << "old text that must go";

  LogFile log(SystemPlatform(), path.string().c_str());
  ASSERT_TRUE(log.IsOpen());
  log.Write("Begin trace\n");
  log.Write("\nFound 2 adapters\n\n");
  // Flushed, the file holds every line while the log is still open: what a
  // crash or a person looking at it in the middle of a run finds.
  log.Flush();
  EXPECT_EQ(ReadBytes(path), "Begin trace\r\n\r\nFound 2 adapters\r\n\r\n");
  log.Write(std::string(20000, 'x') + "\n");
  EXPECT_TRUE(log.Close());

  EXPECT_EQ(ReadBytes(path),
            "Begin trace\r\n\r\nFound 2 adapters\r\n\r\n" + std::string(20000, 'x') + "\r\n");
  std::filesystem::remove(path);
}

// Two runs in one folder: the second is refused the log and leaves the
// first's bytes alone, which stay exactly what the first alone wrote; once the
// first has closed it, the next run takes it and replaces its content.
TEST(LogFile, BelongsToOneRunWhileItIsOpen) {
  const std::filesystem::path path = ScratchPath("gputrace_log_file_owner_test.log");
  const std::string name = path.string();
  LogFile first(SystemPlatform(), name.c_str());
  ASSERT_TRUE(first.IsOpen());
  first.Write("Begin trace\n");
  first.Flush();

  LogFile second(SystemPlatform(), name.c_str());
  second.Write("second run\n");
  second.Flush();
  EXPECT_FALSE(second.IsOpen());
  EXPECT_EQ(second.Failure(), "in use by another program");
  EXPECT_FALSE(second.Close());

  first.Write("summary\n");
  EXPECT_TRUE(first.Close());
  EXPECT_EQ(ReadBytes(path), "Begin trace\r\nsummary\r\n");

  LogFile next(SystemPlatform(), name.c_str());
  ASSERT_TRUE(next.IsOpen());
  EXPECT_EQ(ReadBytes(path), "");
  next.Write("next run\n");
  EXPECT_TRUE(next.Close());
  EXPECT_EQ(ReadBytes(path), "next run\r\n");
  std::filesystem::remove(path);
}

struct LinkCase {
  const char* name;
  bool symbolic;
  const char* reason;
};

// Test names and failure messages show the case by its name.
void PrintTo(const LinkCase& link, std::ostream* out) { *out << link.name; }

class LogThroughALinkTest : public ::testing::TestWithParam<LinkCase> {};

// A log that is another name for a file elsewhere would empty and overwrite
// that file: it is refused before anything is emptied, with the reason, and
// the other file keeps its bytes.
TEST_P(LogThroughALinkTest, IsRefusedAndTheOtherFileKeepsItsBytes) {
  const std::filesystem::path other = ScratchPath("gputrace_log_link_other.txt");
  const std::filesystem::path path = ScratchPath("gputrace_log_link_test.log");
  std::filesystem::remove(path);
  std::ofstream(other, std::ios::binary) << "another program's file";
  std::error_code made;
  if (GetParam().symbolic) {
    std::filesystem::create_symlink(other, path, made);
  } else {
    std::filesystem::create_hard_link(other, path, made);
  }
  if (made || !std::filesystem::exists(std::filesystem::symlink_status(path))) {
    std::filesystem::remove(other);
    GTEST_SKIP() << "this system makes no " << GetParam().name << ": " << made.message();
  }

  LogFile log(SystemPlatform(), path.string().c_str());
  log.Write("Begin trace\n");
  log.Flush();

  EXPECT_FALSE(log.IsOpen());
  EXPECT_EQ(log.Failure(), GetParam().reason);
  EXPECT_FALSE(log.Close());
  EXPECT_EQ(ReadBytes(other), "another program's file");
  std::filesystem::remove(path);
  std::filesystem::remove(other);
}

INSTANTIATE_TEST_SUITE_P(
    Links, LogThroughALinkTest,
    ::testing::Values(LinkCase{"SymbolicLink", true, "a symbolic link is never written through"},
                      LinkCase{"HardLink", false, "a hard link is never written through"}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return info.param.name; });

TEST(LogFile, ReportsTheSystemsReasonWhenItCannotBeCreated) {
  const std::filesystem::path path = ScratchPath("gputrace_no_such_folder") / "Ati.log";

  LogFile log(SystemPlatform(), path.string().c_str());
  log.Write("dropped\n");

  EXPECT_FALSE(log.IsOpen());
  EXPECT_FALSE(log.Failure().empty());
  EXPECT_FALSE(log.Close());
}

}  // namespace
