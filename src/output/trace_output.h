#ifndef GPUTRACE_OUTPUT_TRACE_OUTPUT_H
#define GPUTRACE_OUTPUT_TRACE_OUTPUT_H

#include <cstdarg>
#include <string>
#include <string_view>

#include "platform/platform.h"

/// A destination for the run's text: the console, the trace log, or an
/// in-memory buffer in tests. Text uses "\n" for line ends; a sink that
/// stores other line ends translates them itself. A sink may hold text back
/// until Flush().
class TextSink {
 public:
  virtual ~TextSink() = default;
  virtual void Write(std::string_view text) = 0;
  /// Hands everything written so far on to its destination.
  virtual void Flush() {}
};

/// A sink that drops everything: the trace log when Ati.log could not be
/// created.
class NullSink : public TextSink {
 public:
  void Write(std::string_view) override {}
};

/// The console: the process's standard output. On an interactive console
/// the platform writes every message whole, in one piece, before Write
/// returns, showing the byte 0xB0 as a degree sign in the console's own
/// encoding; redirected output keeps the exact bytes and is block-buffered
/// until Flush(). Borrows the platform.
class StandardOutputSink : public TextSink {
 public:
  explicit StandardOutputSink(Platform& platform)
      : platform_(platform), interactive_(platform.StandardOutputIsConsole()) {}
  void Write(std::string_view text) override;
  void Flush() override;

 private:
  Platform& platform_;
  bool interactive_;
};

/// Standard error, unbuffered: where the run says why it stopped early.
/// Flush() hands on what a C runtime buffers all the same (Windows' for a
/// standard error that is a file).
class StandardErrorSink : public TextSink {
 public:
  void Write(std::string_view text) override;
  void Flush() override;
};

#if defined(__GNUC__)
#define GPUTRACE_PRINTF_FORMAT(formatIndex, firstArgIndex) \
  __attribute__((format(printf, formatIndex, firstArgIndex)))
#else
#define GPUTRACE_PRINTF_FORMAT(formatIndex, firstArgIndex)
#endif

/// Where each message of the run goes. Messages are printf formats ("%d",
/// "%s", "%.1f", "%.2f") formatted in the C locale, once per message, into a
/// buffer that is reused, so writing a message allocates nothing once the
/// longest message has been seen. Borrows every sink; without an `errors`
/// sink, what is meant for standard error is dropped.
class TraceOutput {
 public:
  TraceOutput(TextSink& console, TextSink& log);
  TraceOutput(TextSink& console, TextSink& log, TextSink& errors);

  void ToConsole(const char* format, ...) GPUTRACE_PRINTF_FORMAT(2, 3);
  void ToLog(const char* format, ...) GPUTRACE_PRINTF_FORMAT(2, 3);
  void ToBoth(const char* format, ...) GPUTRACE_PRINTF_FORMAT(2, 3);
  /// Standard error, for the few lines that are neither console nor log.
  /// The console is handed on first, so that where both go to one place
  /// the line comes after what the console was shown before it.
  void ToStandardError(const char* format, ...) GPUTRACE_PRINTF_FORMAT(2, 3);

  /// Hands everything written so far to the console and to the log's file:
  /// due before every wait and at the end.
  void Flush();

  /// Hands everything written so far to the log's file: due before every
  /// call into the display library, so the log holds the whole trace up to a
  /// call that crashes or hangs.
  void FlushLog();

 private:
  std::string_view Format(const char* format, std::va_list arguments);

  TextSink& console_;
  TextSink& log_;
  TextSink& errors_;
  std::string buffer_;
};

#endif  // GPUTRACE_OUTPUT_TRACE_OUTPUT_H
