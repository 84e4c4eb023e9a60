#include "exporter/service_command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

TEST(ServiceCommandLine, ArgumentsAreQuotedOnlyWhenTheyMustBe) {
  const std::pair<std::string, std::string> cases[] = {
      {"--once", "--once"},
      {"C:\\a\\b", "C:\\a\\b"},
      {"", "\"\""},
      {"C:\\Program Files\\x", "\"C:\\Program Files\\x\""},
      {"a\tb", "\"a\tb\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\with space\\", "\"C:\\with space\\\\\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"a\\\\b c", "\"a\\\\b c\""},
  };
  for (const auto& [argument, quoted] : cases) {
    EXPECT_EQ(QuoteArgument(argument), quoted) << argument;
  }
}

TEST(ServiceCommandLine, TheProgramIsAlwaysInQuotesAndTheFlagsFollowIt) {
  EXPECT_EQ(ServiceCommandLine("C:\\Program Files\\gputrace\\gputrace-exporter.exe",
                               {"--textfile.directory", "C:\\Program Files\\w\\textfile_inputs",
                                "--web.listen-address=:9101"}),
            "\"C:\\Program Files\\gputrace\\gputrace-exporter.exe\" --textfile.directory "
            "\"C:\\Program Files\\w\\textfile_inputs\" --web.listen-address=:9101");
  EXPECT_EQ(ServiceCommandLine("C:\\g\\gputrace-exporter.exe", {}),
            "\"C:\\g\\gputrace-exporter.exe\"");
}

}  // namespace
