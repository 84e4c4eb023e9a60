#ifndef GPUTRACE_APP_LOG_FILE_H
#define GPUTRACE_APP_LOG_FILE_H

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "output/trace_output.h"
#include "platform/platform.h"

/// The trace log: a file created (or emptied) at construction, through the
/// platform, as this run's alone: while it is open another run cannot empty
/// it or write into it, and is refused it. Every line feed is stored as CR LF
/// on every platform, so the log reads the same wherever it was made. Writes
/// are collected in memory; Flush() hands them to the file (the run flushes
/// before every library call and every wait, so the file holds the whole
/// trace up to any crash, hang or interrupt). After the first failed write
/// the log stops writing and keeps the system's reason for the report at the
/// end of the run.
class LogFile : public TextSink {
 public:
  LogFile(Platform& platform, const char* path);
  ~LogFile() override;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  /// False when the file could not be created or was refused; Failure()
  /// then says why: "in use by another program" when another process holds
  /// it, a sentence of its own when the name is a link, the file has other
  /// names or is no regular file (it is never written through a link),
  /// otherwise the system's reason.
  bool IsOpen() const { return file_ != nullptr; }

  void Write(std::string_view text) override;
  void Flush() override;

  /// The open file, for a last line written without its buffer; null when
  /// the file could not be created.
  std::FILE* Stream() const { return file_; }

  /// Closes the file. True when the file was created and every write and the
  /// close succeeded; otherwise Failure() holds the reason of the first
  /// failure.
  bool Close();

  /// The system's text for the first failure; empty while there is none.
  const std::string& Failure() const { return failure_; }

 private:
  void NoteFailure();
  // Writes the text collected so far to the file.
  void HandOn();

  std::FILE* file_ = nullptr;
  std::string failure_;
  // Text with CR LF line ends not yet written to the file; only ever grows,
  // so writing allocates nothing once the longest message has been seen.
  std::vector<char> pending_;
  std::size_t pendingLength_ = 0;
};

#endif  // GPUTRACE_APP_LOG_FILE_H
