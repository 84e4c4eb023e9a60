#include "output/trace_output.h"

#include <cstdarg>
#include <cstdio>

namespace {

// Longer than any message of the run but one with an unusually long number;
// those grow the buffer once.
constexpr std::size_t kInitialBufferSize = 512;

// Shared by every TraceOutput without its own: it keeps nothing.
NullSink& NoErrors() {
  static NullSink none;
  return none;
}

}  // namespace

void StandardOutputSink::Write(std::string_view text) {
  // On a console the standard output stream is never used, so it holds
  // nothing back from the platform's own writes.
  if (interactive_) {
    platform_.WriteConsoleMessage(text);
  } else {
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
}

void StandardOutputSink::Flush() { std::fflush(stdout); }

void StandardErrorSink::Write(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void StandardErrorSink::Flush() { std::fflush(stderr); }

TraceOutput::TraceOutput(TextSink& console, TextSink& log)
    : TraceOutput(console, log, NoErrors()) {}

TraceOutput::TraceOutput(TextSink& console, TextSink& log, TextSink& errors)
    : console_(console), log_(log), errors_(errors), buffer_(kInitialBufferSize, '\0') {}

std::string_view TraceOutput::Format(const char* format, std::va_list arguments) {
  std::va_list retry;
  va_copy(retry, arguments);
  const int length = std::vsnprintf(buffer_.data(), buffer_.size(), format, arguments);
  if (length > 0 && static_cast<std::size_t>(length) >= buffer_.size()) {
    buffer_.resize(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(buffer_.data(), buffer_.size(), format, retry);
  }
  va_end(retry);
  return length > 0 ? std::string_view(buffer_.data(), static_cast<std::size_t>(length))
                    : std::string_view();
}

void TraceOutput::ToConsole(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  console_.Write(Format(format, arguments));
  va_end(arguments);
}

void TraceOutput::ToLog(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  log_.Write(Format(format, arguments));
  va_end(arguments);
}

void TraceOutput::ToBoth(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  const std::string_view text = Format(format, arguments);
  va_end(arguments);
  console_.Write(text);
  log_.Write(text);
}

void TraceOutput::ToStandardError(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  const std::string_view text = Format(format, arguments);
  va_end(arguments);
  console_.Flush();
  errors_.Write(text);
}

void TraceOutput::Flush() {
  console_.Flush();
  log_.Flush();
}

void TraceOutput::FlushLog() { log_.Flush(); }
