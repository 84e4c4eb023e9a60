#include <civetweb.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>

#include "exporter/http_server.h"

namespace {

// Sends a whole answer; the body only when the method is not HEAD.
void Answer(mg_connection* connection, bool head, const char* type, std::string_view body) {
  mg_send_http_ok(connection, type, static_cast<long long>(body.size()));
  if (!head) {
    mg_write(connection, body.data(), body.size());
  }
}

int HandleRequest(mg_connection* connection, void* sourceAddress) {
  const mg_request_info* request = mg_get_request_info(connection);
  const std::string_view path = request->local_uri != nullptr ? request->local_uri : "";
  const std::string_view method = request->request_method;
  const bool known = path == "/" || path == "/metrics";
  if (!known) {
    mg_send_http_error(connection, 404, "%s", kNotFoundText);
    return 404;
  }
  const bool head = method == "HEAD";
  if (!head && method != "GET") {
    mg_response_header_start(connection, 405);
    mg_response_header_add(connection, "Allow", "GET, HEAD", -1);
    mg_response_header_add(connection, "Content-Length", "0", -1);
    mg_response_header_send(connection);
    return 405;
  }
  if (path == "/") {
    Answer(connection, head, "text/html; charset=utf-8", kLandingPage);
  } else {
    const std::shared_ptr<const std::string> metrics =
        static_cast<MetricsSource*>(sourceAddress)->Metrics();
    Answer(connection, head, kMetricsContentType, *metrics);
  }
  return 200;
}

// civetweb's own log lines would go to standard error for every client that
// goes away early; the exporter says only what matters to its user.
int DropLogMessage(const mg_connection*, const char*) { return 1; }

// Opens and closes a connection to the served address (the loopback
// address when every interface is served); a failure does not matter.
void Knock(const ListenAddress& address) {
  std::string host = address.host.empty() ? "127.0.0.1" : address.host;
  if (host.front() == '[') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(address.port).c_str(), &hints, &found) != 0) {
    return;
  }
  const int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    (void)connect(fd, found->ai_addr, found->ai_addrlen);
    close(fd);
  }
  freeaddrinfo(found);
}

class CivetwebServer : public HttpServer {
 public:
  CivetwebServer(mg_context* context, ListenAddress address)
      : context_(context), address_(std::move(address)) {}
  // civetweb's listening thread sees mg_stop's request only when its poll
  // of the socket ends, at a connection or after 2 s: connections of the
  // server's own, until it has stopped, end the wait at once.
  ~CivetwebServer() override {
    std::atomic<bool> stopped{false};
    std::thread knocking([this, &stopped] {
      while (!stopped) {
        Knock(address_);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    mg_stop(context_);
    stopped = true;
    knocking.join();
  }
  CivetwebServer(const CivetwebServer&) = delete;
  CivetwebServer& operator=(const CivetwebServer&) = delete;

 private:
  mg_context* context_;
  ListenAddress address_;
};

// civetweb's form of the address: "PORT" for every interface.
std::string ListeningPort(const ListenAddress& address) {
  const std::string port = std::to_string(address.port);
  return address.host.empty() ? port : address.host + ":" + port;
}

// civetweb says only that it could not set its port up; the system's own
// reason comes from binding the address once more, here.
std::string WhyNotBound(const ListenAddress& address) {
  std::string host = address.host;
  if (host.size() > 2 && host.front() == '[') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int lookup = getaddrinfo(host.empty() ? nullptr : host.c_str(),
                                 std::to_string(address.port).c_str(), &hints, &found);
  if (lookup != 0) {
    return gai_strerror(lookup);
  }
  std::string reason;
  const int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (fd < 0) {
    reason = std::string("socket: ") + std::strerror(errno);
  } else if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
             bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
    reason = std::string("bind: ") + std::strerror(errno);
  }
  if (fd >= 0) {
    close(fd);
  }
  freeaddrinfo(found);
  return reason;
}

}  // namespace

std::unique_ptr<HttpServer> StartHttpServer(const ListenAddress& address, MetricsSource& source,
                                            std::string& error) {
  static const unsigned initialised = mg_init_library(0);
  (void)initialised;
  constexpr unsigned kIpv6Feature = 8;
  if (address.host.rfind('[', 0) == 0 && mg_check_feature(kIpv6Feature) == 0) {
    error = "this system's civetweb was built without IPv6: give an IPv4 address";
    return nullptr;
  }
  const std::string port = ListeningPort(address);
  // A fixed set of threads, each holding a client at most 1 s before its
  // request is complete, and requests of at most 8 KiB: 200 clients that
  // send nothing keep a scrape waiting a few seconds at the most, and the
  // memory taken does not grow with them.
  const char* options[] = {"listening_ports",
                           port.c_str(),
                           "num_threads",
                           "64",
                           "request_timeout_ms",
                           "1000",
                           "max_request_size",
                           "8192",
                           "connection_queue",
                           "256",
                           "listen_backlog",
                           "256",
                           "enable_keep_alive",
                           "no",
                           nullptr};
  mg_callbacks callbacks{};
  callbacks.log_message = DropLogMessage;
  mg_init_data init{};
  init.callbacks = &callbacks;
  init.configuration_options = options;
  char text[256] = "";
  mg_error_data errorData{};
  errorData.text = text;
  errorData.text_buffer_size = sizeof text;
  mg_context* context = mg_start2(&init, &errorData);
  if (context == nullptr) {
    error = WhyNotBound(address);
    if (error.empty()) {
      error = text[0] != '\0' ? text : "the HTTP server did not start";
    }
    return nullptr;
  }
  // One handler for every path: it answers 404 for the ones it does not serve.
  mg_set_request_handler(context, "**", HandleRequest, &source);
  return std::make_unique<CivetwebServer>(context, address);
}
