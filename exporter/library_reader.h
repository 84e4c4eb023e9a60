#ifndef GPUTRACE_EXPORTER_LIBRARY_READER_H
#define GPUTRACE_EXPORTER_LIBRARY_READER_H

/// The display library at arm's length: a thread of the exporter that keeps
/// a reader process (exporter/reader_process.h) bound to the library, lists
/// the adapters through it, asks it for rounds of readings, and starts a
/// new one when it crashes, hangs or answers garbage. The HTTP server's
/// threads and the textfile writer only ever wait on this thread, and never
/// for long.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exporter/library_session.h"
#include "exporter/reader_process.h"
#include "exporter/reader_protocol.h"
#include "output/trace_output.h"

/// The status of a reading about an adapter that is no longer there.
constexpr std::int32_t kAdapterGoneStatus = -7;

struct ReaderTimes {
  /// Between listings while the library is up with adapters; the longest
  /// wait before a new reader too.
  std::chrono::milliseconds relistInterval{60000};
  /// The first wait before a new reader, doubled after every failure.
  std::chrono::milliseconds firstBackoff{2000};
  /// The longest a reader may take for a listing or a round.
  std::chrono::milliseconds callLimit{10000};
  /// The longest a scrape waits for a round.
  std::chrono::milliseconds scrapeLimit{5000};
};

class LibraryReader : public ReadingSource {
 public:
  using Starter = std::function<std::unique_ptr<ReaderProcess>(std::string& error)>;

  /// Starts the thread, which starts the first reader at once. `errors`
  /// gets one line when something changes (a crash, a hang, no library, the
  /// library found again); it is borrowed for the reader's life.
  LibraryReader(ReaderTimes times, TextSink& errors, Starter starter = StartReaderProcess);
  /// Ends the reader (cleanly when it is idle) and the thread.
  ~LibraryReader() override;
  LibraryReader(const LibraryReader&) = delete;
  LibraryReader& operator=(const LibraryReader&) = delete;

  /// A round of readings, shared with every caller waiting for the same
  /// round; not up, with no adapters, when no reader is up or the round
  /// takes longer than the scrape limit.
  ReadingRound Round() override;

 private:
  enum class Phase { kWaiting, kListing, kUp };
  enum class Failure { kEnded, kLate, kGarbled, kNotStarted };
  enum class Found { kNothingYet, kNoLibrary, kNoAdapter, kAdapters };

  void Run();
  void StartReader(std::unique_lock<std::mutex>& lock);
  void ListAgain(std::unique_lock<std::mutex>& lock);
  void ReceiveListing(std::unique_lock<std::mutex>& lock);
  void TakeListing(const ReaderListing& listing);
  void ReadRound(std::unique_lock<std::mutex>& lock);
  void EndReader(std::unique_lock<std::mutex>& lock);
  void Failed(Failure failure, const std::string& detail);
  void SayFound(Found found, const ReaderListing& listing, std::size_t countBefore);
  bool ReceiveFrame(std::string& payload, Failure& failure);
  void Say(const std::string& line);

  const ReaderTimes times_;
  TextSink& errors_;
  const Starter starter_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool busy_ = false;  ///< The thread is waiting on the reader, unlocked.
  Phase phase_ = Phase::kListing;
  std::unique_ptr<ReaderProcess> process_;
  std::chrono::steady_clock::time_point nextStart_;
  std::chrono::steady_clock::time_point nextListing_;
  std::chrono::milliseconds backoff_;
  Found found_ = Found::kNothingYet;
  // A reader crashed or hung since the library was last up: the next
  // listing that finds it up is told to the service's event log.
  bool failedSinceUp_ = false;
  std::string module_;
  std::shared_ptr<const std::vector<AdapterSeries>> adapters_;
  std::uint64_t requested_ = 0;
  std::uint64_t answered_ = 0;
  ReadingRound last_;
  std::uint64_t crashes_ = 0;
  std::uint64_t hangs_ = 0;
  std::thread thread_;
};

/// Run by the reader process (kReaderArgument): binds the library, sends
/// the listing, then answers every request for a round until its input
/// ends, and ends the library's use. Returns the exit status.
int RunReader(Platform& platform);

#endif  // GPUTRACE_EXPORTER_LIBRARY_READER_H
