#include "exporter/textfile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Empty when the file cannot be opened: on Windows an open may meet the
// moment the new file takes the name.
std::string Read(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class TextfileTest : public ::testing::Test {
 protected:
  TextfileTest() {
    folder =
        fs::temp_directory_path() /
        ("gputrace-textfile-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  ~TextfileTest() override { fs::remove_all(folder); }

  // What the folder holds besides gputrace.prom.
  std::vector<std::string> Others() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().filename() != "gputrace.prom") {
        names.push_back(entry.path().filename().string());
      }
    }
    return names;
  }

  fs::path folder;
};

TEST_F(TextfileTest, AWriteReplacesTheFileAndLeavesNothingElse) {
  const Textfile textfile(folder.string());
  EXPECT_EQ(textfile.CheckFolder(), "");
  EXPECT_EQ(textfile.Write("a 1\n"), "");
  EXPECT_EQ(textfile.Write("b 2\n"), "");
  EXPECT_EQ(Read(folder / "gputrace.prom"), "b 2\n");
  EXPECT_TRUE(Others().empty());
  textfile.Remove();
  EXPECT_FALSE(fs::exists(folder / "gputrace.prom"));
}

TEST_F(TextfileTest, AMissingFolderIsToldAndNothingIsWritten) {
  const Textfile textfile((folder / "missing").string());
  EXPECT_NE(textfile.CheckFolder(), "");
  EXPECT_NE(textfile.Write("a 1\n"), "");
  EXPECT_FALSE(fs::exists(folder / "missing"));
}

// A reader sees the old file or the new one, whole, never a part of one.
TEST_F(TextfileTest, AReaderNeverSeesAPartialFile) {
  const Textfile textfile(folder.string());
  auto content = [](int round) {
    return std::string(static_cast<std::size_t>(20000 + round * 37),
                       static_cast<char>('a' + round % 26)) +
           "\n";
  };
  ASSERT_EQ(textfile.Write(content(0)), "");
  std::atomic<bool> writing{true};
  std::atomic<int> partial{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (writing) {
      const std::string text = Read(folder / "gputrace.prom");
      if (text.empty()) {
        continue;
      }
      ++reads;
      const bool whole =
          text.back() == '\n' && text == std::string(text.size() - 1, text.front()) + "\n";
      partial += whole ? 0 : 1;
      // A collector reads now and then, not back to back: on Windows a file
      // that is open for reading nearly all the time cannot be replaced at
      // all, whatever the writer does.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int round = 1; round <= 200; ++round) {
    EXPECT_EQ(textfile.Write(content(round)), "");
  }
  writing = false;
  reader.join();
  EXPECT_EQ(partial, 0) << "of " << reads << " reads";
  EXPECT_GT(reads, 0);
}

}  // namespace
