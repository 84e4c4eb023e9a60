#ifndef GPUTRACE_EXPORTER_READER_PROCESS_H
#define GPUTRACE_EXPORTER_READER_PROCESS_H

/// The reader process: the exporter's own program started again by its full
/// path with kReaderArgument, its standard input and output pipes to the
/// exporter, its standard error the exporter's. It never outlives the
/// exporter: on Linux it gets SIGKILL when the thread that started it ends,
/// and the end of its input when the exporter's process ends; on Windows it
/// runs in a job object that ends it when the exporter's handle to the job
/// closes. One file per system.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class ReaderProcess {
 public:
  enum class Outcome {
    kDone,   ///< Every byte asked for arrived.
    kEnded,  ///< The pipe ended first: the reader has ended or is ending.
    kLate,   ///< The deadline passed first.
  };

  /// Kills the process if it still runs, and waits for it.
  virtual ~ReaderProcess() = default;

  /// Sends one request byte; false when the reader can no longer take it.
  virtual bool Send(char request) = 0;

  /// Reads exactly `size` bytes into `buffer`, waiting no later than
  /// `deadline`.
  virtual Outcome Receive(char* buffer, std::size_t size,
                          std::chrono::steady_clock::time_point deadline) = 0;

  /// Ends the process at once. Safe from another thread while Receive()
  /// waits, which then returns kEnded.
  virtual void Kill() = 0;

  /// Closes its input, so that it ends its use of the library and exits by
  /// itself; waits up to `milliseconds` for that, then kills it.
  virtual void Finish(unsigned milliseconds) = 0;

  /// How it ended, for a line on standard error: "exit status 3",
  /// "signal 11"; waits for it to end, so only after Kill() or once
  /// Receive() gave kEnded.
  virtual std::string HowItEnded() = 0;
};

/// Starts a reader; null with `error` saying why (the call and the system's
/// text) when it cannot be started.
std::unique_ptr<ReaderProcess> StartReaderProcess(std::string& error);

/// In the reader process: the exporter's end of the pipes. Made once, first
/// thing: from then on, what anything else writes to standard output goes
/// to standard error, so that nothing but answers reaches the pipe.
class ReaderChannel {
 public:
  ReaderChannel();
  ReaderChannel(const ReaderChannel&) = delete;
  ReaderChannel& operator=(const ReaderChannel&) = delete;
  /// The next request; false at the end of the input (the exporter closed
  /// it or has ended).
  bool NextRequest(char& request);
  /// Writes a whole frame; false when the exporter no longer reads.
  bool Answer(const std::string& frame);

 private:
  std::intptr_t input_;
  std::intptr_t output_;
};

#endif  // GPUTRACE_EXPORTER_READER_PROCESS_H
