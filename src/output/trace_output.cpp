#include "output/trace_output.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

std::string FormatText(const char* format, std::va_list arguments) {
  std::va_list sizing;
  va_copy(sizing, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, sizing);
  va_end(sizing);
  if (length <= 0) {
    return std::string();
  }
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, arguments);
  text.resize(static_cast<std::size_t>(length));
  return text;
}

}  // namespace

void StandardOutputSink::Write(std::string_view text) {
  constexpr char kWesternDegreeSign = '\xB0';
  if (ownDegreeSign_) {
    for (std::size_t sign = text.find(kWesternDegreeSign); sign != std::string_view::npos;
         sign = text.find(kWesternDegreeSign)) {
      std::fwrite(text.data(), 1, sign, stdout);
      std::fflush(stdout);
      platform_.WriteConsoleDegreeSign();
      text.remove_prefix(sign + 1);
    }
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void TraceOutput::ToConsole(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  console_.Write(FormatText(format, arguments));
  va_end(arguments);
}

void TraceOutput::ToLog(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  log_.Write(FormatText(format, arguments));
  va_end(arguments);
}

void TraceOutput::ToBoth(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  const std::string text = FormatText(format, arguments);
  va_end(arguments);
  console_.Write(text);
  log_.Write(text);
}
