// gputrace-exporter's HTTP on Linux: GNU libmicrohttpd, one thread per
// listening socket that multiplexes every connection with epoll, so that
// clients that send nothing cost a descriptor and a little memory each,
// never a thread that a scrape waits for.
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "exporter/gzip_body.h"
#include "exporter/http_request.h"
#include "exporter/http_server.h"

namespace {

// Past this many connections, on every socket together, a new one is closed
// as soon as it is accepted; the descriptors they take must fit the
// process' limit. The library's own limit, a little higher, is never
// reached: at it the library would stop accepting, and new clients would
// wait in the queue instead of being told at once.
constexpr unsigned kConnectionLimit = 1024;
constexpr unsigned kLibraryConnectionLimit = kConnectionLimit + 64;
// A connection that sends nothing for this long is closed, whether it is
// in the middle of a request or idle between two.
constexpr unsigned kTimeoutSeconds = 10;
// Each connection's memory for its request and the answer's heads: twice
// the request limit, so that a request a little over it is read whole and
// answered 414 or 431 here; a longer one gets the same from the library.
constexpr std::size_t kConnectionMemory = 2 * kRequestLimit + 4096;
constexpr int kListenBacklog = 1024;

std::string SystemError(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

// Go's servers raise the soft limit on descriptors to the hard one; so does
// this one, so that kConnectionLimit connections fit beside the rest.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// A listening socket on `address`. An IPv6 wildcard takes IPv4 as well
// (dual stack), as the Go exporters' do; any other IPv6 address only itself.
int Listen(const sockaddr* address, socklen_t length, std::string& error) {
  const int fd = socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = SystemError("socket");
    return -1;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    const int only = IN6_IS_ADDR_UNSPECIFIED(&v6->sin6_addr) ? 0 : 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  }
  if (bind(fd, address, length) != 0) {
    error = SystemError("bind");
  } else if (listen(fd, kListenBacklog) != 0) {
    error = SystemError("listen");
  }
  if (!error.empty()) {
    close(fd);
    return -1;
  }
  return fd;
}

// The addresses that `address` names: for no host, the IPv6 wildcard (which
// takes IPv4 too) or, on a system without IPv6, the IPv4 one; for a host
// name, every address it resolves to now.
addrinfo* Resolve(const ListenAddress& address, std::string& error) {
  std::string host = address.host;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  if (host.empty()) {
    const int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    hints.ai_family = probe >= 0 ? AF_INET6 : AF_INET;
    if (probe >= 0) {
      close(probe);
    }
  } else if (host.front() == '[') {
    host = host.substr(1, host.size() - 2);
    hints.ai_flags |= AI_NUMERICHOST;
  }
  addrinfo* found = nullptr;
  const int lookup = getaddrinfo(host.empty() ? nullptr : host.c_str(),
                                 std::to_string(address.port).c_str(), &hints, &found);
  if (lookup != 0) {
    error = lookup == EAI_SYSTEM ? SystemError("getaddrinfo") : gai_strerror(lookup);
    return nullptr;
  }
  return found;
}

// A socket for each address that `address` names, or none with `error`.
std::vector<int> ListenAll(const ListenAddress& address, std::string& error) {
  std::vector<int> sockets;
  addrinfo* found = Resolve(address, error);
  for (const addrinfo* each = found; each != nullptr && error.empty(); each = each->ai_next) {
    const int fd = Listen(each->ai_addr, each->ai_addrlen, error);
    if (fd >= 0) {
      sockets.push_back(fd);
    }
  }
  if (found != nullptr) {
    freeaddrinfo(found);
  }
  if (!error.empty()) {
    for (const int fd : sockets) {
      close(fd);
    }
    sockets.clear();
  }
  return sockets;
}

MHD_Response* FixedResponse(std::string_view body, const char* type) {
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_PERSISTENT);
  if (response != nullptr && type != nullptr) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  }
  return response;
}

// An answer to a request that cannot be taken: its text, and the connection
// closed after it, since what follows the request cannot be trusted.
MHD_Response* RefusalResponse(std::string_view body) {
  MHD_Response* response = FixedResponse(body, "text/plain; charset=utf-8");
  if (response != nullptr) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  }
  return response;
}

void ReleaseBody(void* body) { delete static_cast<std::shared_ptr<const std::string>*>(body); }

class MicrohttpdServer : public HttpServer {
 public:
  explicit MicrohttpdServer(MetricsSource& source) : source_(source) {
    landing_ = FixedResponse(kLandingPage, "text/html; charset=utf-8");
    notFound_ = FixedResponse(kNotFoundText, "text/plain; charset=utf-8");
    notAllowed_ = FixedResponse("", nullptr);
    if (notAllowed_ != nullptr) {
      MHD_add_response_header(notAllowed_, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    }
    badRequest_ = RefusalResponse("Bad request\n");
    lineTooLong_ = RefusalResponse("Request line too long\n");
    headersTooLarge_ = RefusalResponse("Request headers too large\n");
  }

  ~MicrohttpdServer() override {
    for (MHD_Daemon* daemon : daemons_) {
      MHD_stop_daemon(daemon);
    }
    for (MHD_Response* response :
         {landing_, notFound_, notAllowed_, badRequest_, lineTooLong_, headersTooLarge_}) {
      if (response != nullptr) {
        MHD_destroy_response(response);
      }
    }
  }
  MicrohttpdServer(const MicrohttpdServer&) = delete;
  MicrohttpdServer& operator=(const MicrohttpdServer&) = delete;

  // Serves the listening socket `fd` from a thread of its own; false when
  // the library cannot, and the socket is closed.
  bool Serve(int fd) {
    const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL;
    MHD_Daemon* daemon = MHD_start_daemon(
        flags, 0, &MicrohttpdServer::Admit, this, &MicrohttpdServer::Handle, this,
        MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT, kLibraryConnectionLimit,
        MHD_OPTION_NOTIFY_CONNECTION, &MicrohttpdServer::Count, this, MHD_OPTION_CONNECTION_TIMEOUT,
        kTimeoutSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
        MHD_OPTION_URI_LOG_CALLBACK, &MicrohttpdServer::TargetSeen, nullptr,
        MHD_OPTION_UNESCAPE_CALLBACK, &MicrohttpdServer::KeepEscapes, nullptr, MHD_OPTION_END);
    if (daemon == nullptr) {
      close(fd);
      return false;
    }
    daemons_.push_back(daemon);
    return true;
  }

 private:
  static MHD_Result Admit(void* self, const sockaddr*, socklen_t) {
    return static_cast<MicrohttpdServer*>(self)->connections_.load() < kConnectionLimit ? MHD_YES
                                                                                        : MHD_NO;
  }

  static void Count(void* self, MHD_Connection*, void**, MHD_ConnectionNotificationCode change) {
    std::atomic<unsigned>& connections = static_cast<MicrohttpdServer*>(self)->connections_;
    if (change == MHD_CONNECTION_NOTIFY_STARTED) {
      ++connections;
    } else {
      --connections;
    }
  }

  // The request's own pointer-sized value holds, without an allocation per
  // request, the target's whole length (before the library takes its query
  // off) shifted left, and in bit 0 whether the request was already seen.
  static void* TargetSeen(void*, const char* target, MHD_Connection*) {
    return reinterpret_cast<void*>((std::strlen(target) + 1) << 1);
  }

  // The target is checked and unescaped by CheckRequest, which refuses what
  // the library would quietly take (a NUL, a bad escape).
  static std::size_t KeepEscapes(void*, MHD_Connection*, char* text) { return std::strlen(text); }

  static MHD_Result AddHeaderBytes(void* total, MHD_ValueKind, const char* key,
                                   const char* value) {
    // "Name: value" and its line end.
    *static_cast<std::size_t*>(total) += std::strlen(key) + 2 + std::strlen(value) + 2;
    return MHD_YES;
  }

  static MHD_Result Handle(void* self, MHD_Connection* connection, const char* url,
                           const char* method, const char* version, const char*,
                           std::size_t* uploadSize, void** requestState) {
    auto& state = reinterpret_cast<std::uintptr_t&>(*requestState);
    const RequestVerdict verdict = Check(connection, url, method, version, state >> 1);
    const bool first = (state & 1U) == 0;
    state |= 1U;
    // An answer given before the library has read the whole request makes
    // it close the connection after it: so a request is answered on the
    // call after its body (which is dropped), unless it is refused.
    const bool refused = verdict.status != 200 && verdict.status != 404 && verdict.status != 405;
    if (first && !refused) {
      return MHD_YES;
    }
    if (*uploadSize != 0 && !refused) {
      *uploadSize = 0;
      return MHD_YES;
    }
    return static_cast<MicrohttpdServer*>(self)->Answer(connection, verdict);
  }

  // Whether the target held a NUL: the library ends the target's C string
  // there, so its length when first seen falls short of the version that
  // follows it in the same buffer, with bytes other than the line's spaces
  // (which the library turns into NULs) between them. Looked at only where
  // the version lies a little after the target, as the library keeps them
  // in the connection's one memory block.
  static bool TargetHoldsNul(const char* url, std::size_t targetBytes, const char* version) {
    const char* end = url + targetBytes;
    if (version <= end || static_cast<std::size_t>(version - end) > kRequestLimit) {
      return false;
    }
    return std::any_of(end, version, [](char c) { return c != ' ' && c != '\0'; });
  }

  static RequestVerdict Check(MHD_Connection* connection, const char* url, const char* method,
                              const char* version, std::uintptr_t targetState) {
    RequestHead request;
    request.method = method;
    request.target = url;
    request.version = version;
    const std::size_t targetBytes = targetState > 0 ? targetState - 1 : request.target.size();
    request.lineBytes = request.method.size() + 1 + targetBytes + 1 + request.version.size();
    request.hasHost =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST) != nullptr;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &MicrohttpdServer::AddHeaderBytes,
                              &request.headerBytes);
    RequestVerdict verdict = CheckRequest(request);
    if (verdict.status != 414 && TargetHoldsNul(url, targetBytes, version)) {
      verdict = RequestVerdict{};
    }
    return verdict;
  }

  MHD_Result Answer(MHD_Connection* connection, const RequestVerdict& verdict) {
    switch (verdict.status) {
      case 200:
        return verdict.resource == Resource::kMetrics
                   ? AnswerMetrics(connection)
                   : MHD_queue_response(connection, MHD_HTTP_OK, landing_);
      case 404:
        return MHD_queue_response(connection, MHD_HTTP_NOT_FOUND, notFound_);
      case 405:
        return MHD_queue_response(connection, MHD_HTTP_METHOD_NOT_ALLOWED, notAllowed_);
      case 414:
        return MHD_queue_response(connection, MHD_HTTP_URI_TOO_LONG, lineTooLong_);
      case 431:
        return MHD_queue_response(connection, MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE,
                                  headersTooLarge_);
      default:
        return MHD_queue_response(connection, MHD_HTTP_BAD_REQUEST, badRequest_);
    }
  }

  // The round's exposition, gzipped when the client takes it; the body is
  // shared with the round, held by the answer until it is sent.
  MHD_Result AnswerMetrics(MHD_Connection* connection) {
    std::shared_ptr<const std::string> body = source_.Metrics();
    const char* encoding =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT_ENCODING);
    bool gzipped = false;
    if (encoding != nullptr && AcceptsGzip(encoding)) {
      if (std::shared_ptr<const std::string> packed = gzip_.Of(body)) {
        body = std::move(packed);
        gzipped = true;
      }
    }
    auto* held = new std::shared_ptr<const std::string>(std::move(body));
    MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
        (*held)->size(), const_cast<char*>((*held)->data()), &ReleaseBody, held);
    if (response == nullptr) {
      ReleaseBody(held);
      return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, kMetricsContentType);
    MHD_add_response_header(response, MHD_HTTP_HEADER_VARY, MHD_HTTP_HEADER_ACCEPT_ENCODING);
    if (gzipped) {
      MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
    }
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
  }

  MetricsSource& source_;
  GzipCache gzip_;
  std::atomic<unsigned> connections_{0};
  std::vector<MHD_Daemon*> daemons_;
  MHD_Response* landing_ = nullptr;
  MHD_Response* notFound_ = nullptr;
  MHD_Response* notAllowed_ = nullptr;
  MHD_Response* badRequest_ = nullptr;
  MHD_Response* lineTooLong_ = nullptr;
  MHD_Response* headersTooLarge_ = nullptr;
};

}  // namespace

std::unique_ptr<HttpServer> StartHttpServer(const ListenAddress& address, MetricsSource& source,
                                            std::string& error) {
  RaiseDescriptorLimit();
  std::vector<int> sockets = ListenAll(address, error);
  if (sockets.empty()) {
    if (error.empty()) {
      error = "the host name has no address";
    }
    return nullptr;
  }
  auto server = std::make_unique<MicrohttpdServer>(source);
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    if (!server->Serve(sockets[i])) {
      for (std::size_t rest = i + 1; rest < sockets.size(); ++rest) {
        close(sockets[rest]);
      }
      error = "libmicrohttpd did not start serving";
      return nullptr;
    }
  }
  return server;
}
