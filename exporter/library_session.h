#ifndef GPUTRACE_EXPORTER_LIBRARY_SESSION_H
#define GPUTRACE_EXPORTER_LIBRARY_SESSION_H

/// The display library as the exporter holds it: bound as gputrace binds it
/// (the same modules, the same protection around every call, the same line
/// when a call crashes), its adapters listed once, then asked for their
/// readings, and the exposition made from them no more often than every
/// 2 seconds.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "display_library/binding.h"
#include "display_library/library_call.h"
#include "exporter/http_server.h"
#include "exporter/metrics_text.h"
#include "output/trace_output.h"
#include "platform/platform.h"

/// Names every library call to the platform while it is in progress, so
/// that a crash inside it ends with the line that names it.
class CrashNaming : public LibraryCallObserver {
 public:
  explicit CrashNaming(Platform& platform) : platform_(platform) {}
  void Entering(const char* entryPoint, std::int32_t position) override {
    platform_.SetLibraryCallInProgress(entryPoint, position);
  }
  void Left() override { platform_.SetLibraryCallInProgress(nullptr, kNoAdapter); }

 private:
  Platform& platform_;
};

/// One round of readings as an exposition shows it.
struct ReadingRound {
  /// The library was bound and its adapters listed, and this round answered.
  bool up = false;
  /// The file name of the module that answered last; empty when none did.
  std::string module;
  /// The adapters listed, and as many states; null and empty when not up.
  std::shared_ptr<const std::vector<AdapterSeries>> adapters;
  std::vector<AdapterState> states;
  /// Readers ended by a crash (or an answer that was none), and by a hang.
  std::uint64_t crashes = 0;
  std::uint64_t hangs = 0;
};

/// Where rounds of readings come from: the library in this process
/// (LibrarySession) or in a reader process (LibraryReader).
class ReadingSource {
 public:
  virtual ~ReadingSource() = default;
  virtual ReadingRound Round() = 0;
};

class LibrarySession : public ReadingSource {
 public:
  /// Binds the library and lists its adapters. When either fails, the
  /// session is not up and `errors` has had the line that says why (the
  /// line gputrace writes to standard error for an early stop). Borrows
  /// the platform for the session's life.
  LibrarySession(Platform& platform, TextSink& errors);
  /// Ends the library's use when it was initialised.
  ~LibrarySession();
  LibrarySession(const LibrarySession&) = delete;
  LibrarySession& operator=(const LibrarySession&) = delete;

  bool Up() const { return up_; }
  /// The file name of the module that answered; empty when none did.
  const std::string& Module() const { return module_; }
  const std::vector<AdapterLabels>& Adapters() const { return adapters_; }
  /// The same adapters' label texts, made once for every exposition.
  const std::vector<AdapterSeries>& Series() const { return *series_; }

  /// Initialises the bound library again without ending its use, which
  /// makes each module list its adapters afresh (the Linux module keeps
  /// what the cards found again hold; the Windows module ends its use of
  /// the vendor's library cleanly and begins it again; the simulated
  /// library reads its scenario again), and takes the new list. When
  /// that fails, the session is no longer up and `errors` has had the line
  /// that says why.
  void ListAgain(TextSink& errors);

  /// Asks the library once for each adapter's activity and temperature
  /// (sensor 0), in position order, leaving out the adapters without
  /// readings of their own (their state stays as made). Nothing when the
  /// session is not up.
  std::vector<AdapterState> Read();

  /// Read() with everything an exposition shows besides.
  ReadingRound Round() override;

 private:
  void ListAdapters(TraceOutput& output);

  CrashNaming crashNaming_;
  ObservingLibraryCalls observing_;
  std::optional<BoundDisplayLibrary> library_;
  bool up_ = false;
  std::string module_;
  std::vector<AdapterLabels> adapters_;
  std::shared_ptr<std::vector<AdapterSeries>> series_ =
      std::make_shared<std::vector<AdapterSeries>>();
};

/// The least time between two rounds of readings.
constexpr std::chrono::milliseconds kReadingSpacing{2000};

/// The exposition of a source of readings, shared by every scrape and the textfile:
/// a new round of readings only when the last is at least kReadingSpacing
/// old, so that concurrent or faster scrapes share the last one. Safe to
/// call from several threads; one round at a time.
class MetricsCache : public MetricsSource {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit MetricsCache(ReadingSource& source, Clock clock = std::chrono::steady_clock::now);
  std::shared_ptr<const std::string> Metrics() override;

 private:
  ReadingSource& source_;
  Clock clock_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> lastRound_;
  std::shared_ptr<const std::string> text_;
};

#endif  // GPUTRACE_EXPORTER_LIBRARY_SESSION_H
