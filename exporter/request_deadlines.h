#ifndef GPUTRACE_EXPORTER_REQUEST_DEADLINES_H
#define GPUTRACE_EXPORTER_REQUEST_DEADLINES_H

/// A deadline for each connection's request: its heads must be whole
/// within a time of the connection's start, or of the answer before (a
/// connection kept alive), however slowly they dribble in; past it the
/// connection's socket is shut down, which its server then closes. One
/// thread waits for the nearest deadline, and only while there is one:
/// nothing wakes while no connection is open.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

class RequestDeadlines {
 public:
  explicit RequestDeadlines(std::chrono::seconds limit) : limit_(limit) {}
  ~RequestDeadlines();
  RequestDeadlines(const RequestDeadlines&) = delete;
  RequestDeadlines& operator=(const RequestDeadlines&) = delete;

  /// A connection (any key unique while it is open) on socket `fd`: its
  /// first request is due from now. The socket must stay open until Closed.
  void Opened(const void* connection, int fd);
  /// Its request's heads are in: no deadline until it is answered.
  void Arrived(const void* connection);
  /// It was answered and stays open: the next request is due from now.
  void Answered(const void* connection);
  /// It is about to be closed: forgotten, its socket never touched again.
  void Closed(const void* connection);

 private:
  using Clock = std::chrono::steady_clock;
  struct Due {
    int fd;
    Clock::time_point deadline;
  };
  void Expect(const void* connection, Clock::time_point deadline);
  void Run();

  const std::chrono::seconds limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::unordered_map<const void*, Due> connections_;
  std::thread thread_;
};

#endif  // GPUTRACE_EXPORTER_REQUEST_DEADLINES_H
