// Connections whose request does not come whole in time are shut down.
#include "exporter/request_deadlines.h"

#include <sys/socket.h>

RequestDeadlines::~RequestDeadlines() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_one();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void RequestDeadlines::Opened(const void* connection, int fd) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    connections_[connection] = Due{fd, Clock::now() + limit_};
    if (!thread_.joinable()) {
      thread_ = std::thread(&RequestDeadlines::Run, this);
    }
  }
  changed_.notify_one();
}

void RequestDeadlines::Arrived(const void* connection) {
  Expect(connection, Clock::time_point::max());
}

void RequestDeadlines::Answered(const void* connection) {
  Expect(connection, Clock::now() + limit_);
}

void RequestDeadlines::Closed(const void* connection) {
  const std::lock_guard<std::mutex> lock(mutex_);
  connections_.erase(connection);
}

void RequestDeadlines::Expect(const void* connection, Clock::time_point deadline) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = connections_.find(connection);
    if (found == connections_.end()) {
      return;
    }
    found->second.deadline = deadline;
  }
  changed_.notify_one();
}

// The socket is shut down under the lock, so never after Closed: the
// server closes a socket only after saying so, and its number may be
// another connection's then.
void RequestDeadlines::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    Clock::time_point nearest = Clock::time_point::max();
    for (auto& [connection, due] : connections_) {
      if (due.deadline <= now) {
        shutdown(due.fd, SHUT_RDWR);
        due.deadline = Clock::time_point::max();
      } else if (due.deadline < nearest) {
        nearest = due.deadline;
      }
    }
    if (nearest == Clock::time_point::max()) {
      changed_.wait(lock);
    } else {
      changed_.wait_until(lock, nearest);
    }
  }
}
