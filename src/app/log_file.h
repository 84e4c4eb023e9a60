#ifndef GPUTRACE_APP_LOG_FILE_H
#define GPUTRACE_APP_LOG_FILE_H

#include <cstdio>
#include <string>
#include <string_view>

#include "output/trace_output.h"

/// The trace log: a file created (or truncated) at construction. Every line
/// feed is stored as CR LF on every platform, so the log reads the same
/// wherever it was made. Each write is flushed at once, so the file holds the
/// whole trace so far even if the process is ended while it waits for a key.
/// After the first failed write the log stops writing and keeps the system's
/// reason for the report at the end of the run.
class LogFile : public TextSink {
 public:
  explicit LogFile(const char* path);
  ~LogFile() override;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  /// False when the file could not be created; Failure() then says why.
  bool IsOpen() const { return file_ != nullptr; }

  void Write(std::string_view text) override;

  /// Closes the file. True when the file was created and every write and the
  /// close succeeded; otherwise Failure() holds the reason of the first
  /// failure.
  bool Close();

  /// The system's text for the first failure; empty while there is none.
  const std::string& Failure() const { return failure_; }

 private:
  void NoteFailure();

  std::FILE* file_ = nullptr;
  std::string failure_;
};

#endif  // GPUTRACE_APP_LOG_FILE_H
