#ifndef GPUTRACE_OUTPUT_TRACE_OUTPUT_H
#define GPUTRACE_OUTPUT_TRACE_OUTPUT_H

#include <string_view>

#include "platform/platform.h"

/// A destination for the run's text: the console, the trace log, or an
/// in-memory buffer in tests. Text uses "\n" for line ends; a sink that
/// stores other line ends translates them itself.
class TextSink {
 public:
  virtual ~TextSink() = default;
  virtual void Write(std::string_view text) = 0;
};

/// A sink that drops everything: the trace log when Ati.log could not be
/// created.
class NullSink : public TextSink {
 public:
  void Write(std::string_view) override {}
};

/// The console: the process's standard output, flushed after every message so
/// that it is on screen before the console is next cleared and nothing is
/// held back if the process is ended. When the platform says the console
/// would not show the byte 0xB0 (the degree sign of the Windows Western code
/// page) as a degree sign, the platform writes each one in the console's own
/// encoding instead; redirected output keeps the byte. Borrows the platform.
class StandardOutputSink : public TextSink {
 public:
  explicit StandardOutputSink(Platform& platform)
      : platform_(platform), ownDegreeSign_(platform.ConsoleNeedsOwnDegreeSign()) {}
  void Write(std::string_view text) override;

 private:
  Platform& platform_;
  bool ownDegreeSign_;
};

#if defined(__GNUC__)
#define GPUTRACE_PRINTF_FORMAT(formatIndex, firstArgIndex) \
  __attribute__((format(printf, formatIndex, firstArgIndex)))
#else
#define GPUTRACE_PRINTF_FORMAT(formatIndex, firstArgIndex)
#endif

/// Where each message of the run goes. Messages are printf formats ("%d",
/// "%s", "%.1f", "%.2f") formatted in the C locale; a message for both
/// destinations is formatted once and written to each. Borrows both sinks.
class TraceOutput {
 public:
  TraceOutput(TextSink& console, TextSink& log) : console_(console), log_(log) {}

  void ToConsole(const char* format, ...) GPUTRACE_PRINTF_FORMAT(2, 3);
  void ToLog(const char* format, ...) GPUTRACE_PRINTF_FORMAT(2, 3);
  void ToBoth(const char* format, ...) GPUTRACE_PRINTF_FORMAT(2, 3);

 private:
  TextSink& console_;
  TextSink& log_;
};

#endif  // GPUTRACE_OUTPUT_TRACE_OUTPUT_H
