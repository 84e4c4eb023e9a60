#include "exporter/service_command_line.h"

std::string QuoteArgument(const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) {
    return argument;
  }
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a quote: there each stands for two.
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');
  return quoted + "\"";
}

std::string ServiceCommandLine(const std::string& program, const std::vector<std::string>& flags) {
  std::string line = "\"" + program + "\"";
  for (const std::string& flag : flags) {
    line += ' ';
    line += QuoteArgument(flag);
  }
  return line;
}
