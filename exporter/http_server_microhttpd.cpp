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
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "exporter/basic_auth.h"
#include "exporter/gzip_body.h"
#include "exporter/http_request.h"
#include "exporter/http_server.h"
#include "exporter/request_deadlines.h"
#include "exporter/tls_material.h"
#include "exporter/web_config.h"

namespace {

// Past this many connections, on every socket together, a new one is closed
// as soon as it is accepted; the descriptors they take must fit the
// process' limit. The library's own limit, a little higher, is never
// reached: at it the library would stop accepting, and new clients would
// wait in the queue instead of being told at once.
constexpr unsigned kConnectionLimit = 1024;
constexpr unsigned kLibraryConnectionLimit = kConnectionLimit + 64;
// A connection that sends nothing for this long is closed, whether it is
// in the middle of a request or idle between two; and one whose request's
// heads are not whole this long after it opened, or after the answer
// before, is closed however slowly they come (RequestDeadlines).
constexpr unsigned kTimeoutSeconds = 10;
// Each connection's memory for its request and the answer's heads: twice
// the request limit, so that a request a little over it is read whole and
// answered 414 or 431 here; a longer one gets the same from the library.
constexpr std::size_t kConnectionMemory = 2 * kRequestLimit + 4096;
constexpr int kListenBacklog = 1024;

std::string SystemError(const char* call) {
  return std::string(call) + ": " + std::strerror(errno);
}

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

void AddHeaders(MHD_Response* response, const std::vector<HttpHeader>& headers) {
  for (const HttpHeader& header : headers) {
    MHD_add_response_header(response, header.name.c_str(), header.value.c_str());
  }
}

MHD_Response* FixedResponse(std::string_view body, const char* type,
                            const std::vector<HttpHeader>& headers) {
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_PERSISTENT);
  if (response != nullptr && type != nullptr) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  }
  if (response != nullptr) {
    AddHeaders(response, headers);
  }
  return response;
}

// An answer to a request that cannot be taken: its text, and the connection
// closed after it, since what follows the request cannot be trusted.
MHD_Response* RefusalResponse(std::string_view body, const std::vector<HttpHeader>& headers) {
  MHD_Response* response = FixedResponse(body, "text/plain; charset=utf-8", headers);
  if (response != nullptr) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  }
  return response;
}

// The answers that are the same for every request, each with the web
// configuration's headers; made again when the configuration changes. The
// library counts the answers it has queued, so one given up here stays until
// it is sent.
struct FixedAnswers {
  explicit FixedAnswers(const std::vector<HttpHeader>& headers)
      : landing(FixedResponse(kLandingPage, "text/html; charset=utf-8", headers)),
        notFound(FixedResponse(kNotFoundText, "text/plain; charset=utf-8", headers)),
        notAllowed(FixedResponse("", nullptr, headers)),
        unauthorized(FixedResponse(kUnauthorizedText, "text/plain; charset=utf-8", headers)),
        badRequest(RefusalResponse("Bad request\n", headers)),
        lineTooLong(RefusalResponse("Request line too long\n", headers)),
        headersTooLarge(RefusalResponse("Request headers too large\n", headers)) {
    if (notAllowed != nullptr) {
      MHD_add_response_header(notAllowed, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    }
    if (unauthorized != nullptr) {
      MHD_add_response_header(unauthorized, MHD_HTTP_HEADER_WWW_AUTHENTICATE, kBasicAuthChallenge);
    }
  }
  ~FixedAnswers() {
    for (MHD_Response* response :
         {landing, notFound, notAllowed, unauthorized, badRequest, lineTooLong, headersTooLarge}) {
      if (response != nullptr) {
        MHD_destroy_response(response);
      }
    }
  }
  FixedAnswers(const FixedAnswers&) = delete;
  FixedAnswers& operator=(const FixedAnswers&) = delete;

  MHD_Response* const landing;
  MHD_Response* const notFound;
  MHD_Response* const notAllowed;
  MHD_Response* const unauthorized;
  MHD_Response* const badRequest;
  MHD_Response* const lineTooLong;
  MHD_Response* const headersTooLarge;
};

void ReleaseBody(void* body) { delete static_cast<std::shared_ptr<const std::string>*>(body); }

class MicrohttpdServer : public HttpServer {
 public:
  MicrohttpdServer(MetricsSource& source, WebConfigHolder* webConfig)
      : source_(source), webConfig_(webConfig) {}

  ~MicrohttpdServer() override {
    for (MHD_Daemon* daemon : daemons_) {
      MHD_stop_daemon(daemon);
    }
    if (tlsServer == this) {
      tlsServer = nullptr;
    }
  }
  MicrohttpdServer(const MicrohttpdServer&) = delete;
  MicrohttpdServer& operator=(const MicrohttpdServer&) = delete;

  // Serves the listening socket `fd` from a thread of its own; false when
  // the library cannot, and the socket is closed.
  bool Serve(int fd) {
    const unsigned flags =
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | (material_ != nullptr ? MHD_USE_TLS : 0);
    // The certificate comes from Retrieve at each handshake; the versions
    // are the ones in force at start.
    const MHD_OptionItem tls[] = {
        {MHD_OPTION_HTTPS_CERT_CALLBACK, 0, reinterpret_cast<void*>(&MicrohttpdServer::Retrieve)},
        {MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(priorities_.c_str())},
        {MHD_OPTION_END, 0, nullptr}};
    const MHD_OptionItem plain[] = {{MHD_OPTION_END, 0, nullptr}};
    MHD_Daemon* daemon = MHD_start_daemon(
        flags, 0, &MicrohttpdServer::Admit, this, &MicrohttpdServer::Handle, this,
        MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT, kLibraryConnectionLimit,
        MHD_OPTION_NOTIFY_CONNECTION, &MicrohttpdServer::Count, this, MHD_OPTION_NOTIFY_COMPLETED,
        &MicrohttpdServer::Answered, this, MHD_OPTION_CONNECTION_TIMEOUT, kTimeoutSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_URI_LOG_CALLBACK,
        &MicrohttpdServer::TargetSeen, nullptr, MHD_OPTION_UNESCAPE_CALLBACK,
        &MicrohttpdServer::KeepEscapes, nullptr, MHD_OPTION_ARRAY,
        material_ != nullptr ? tls : plain, MHD_OPTION_END);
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

  static void Count(void* self, MHD_Connection* connection, void**,
                    MHD_ConnectionNotificationCode change) {
    auto* server = static_cast<MicrohttpdServer*>(self);
    if (change == MHD_CONNECTION_NOTIFY_STARTED) {
      ++server->connections_;
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      if (info != nullptr) {
        server->deadlines_.Opened(connection, info->connect_fd);
      }
    } else {
      server->deadlines_.Closed(connection);
      --server->connections_;
    }
  }

  static void Answered(void* self, MHD_Connection* connection, void**, MHD_RequestTerminationCode) {
    static_cast<MicrohttpdServer*>(self)->deadlines_.Answered(connection);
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

  static MHD_Result AddHeaderBytes(void* total, MHD_ValueKind, const char* key, const char* value) {
    // "Name: value" and its line end.
    *static_cast<std::size_t*>(total) += std::strlen(key) + 2 + std::strlen(value) + 2;
    return MHD_YES;
  }

  static MHD_Result Handle(void* self, MHD_Connection* connection, const char* url,
                           const char* method, const char* version, const char*, std::size_t*,
                           void** requestState) {
    auto& state = reinterpret_cast<std::uintptr_t&>(*requestState);
    const RequestVerdict verdict = Check(connection, url, method, version, state >> 1);
    const bool first = (state & 1U) == 0;
    state |= 1U;
    if (first) {
      static_cast<MicrohttpdServer*>(self)->deadlines_.Arrived(connection);
    }
    // An answer given before the library has read the whole request makes
    // it close the connection after it: so a request without a body is
    // answered on the next call, which keeps the connection; one that is
    // refused, or that brings a body (which nothing here takes, and which
    // could come for ever), is answered at once and its connection closed.
    const bool refused = verdict.status != 200 && verdict.status != 404 && verdict.status != 405;
    if (first && !refused && !HasBody(connection)) {
      return MHD_YES;
    }
    return static_cast<MicrohttpdServer*>(self)->Answer(connection, verdict);
  }

  static bool HasBody(MHD_Connection* connection) {
    const char* length =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    return (length != nullptr && std::string_view(length) != "0") ||
           MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                       MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr;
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

  // A refused request first, then the credentials (when the configuration
  // asks for them), then the path and method.
  MHD_Result Answer(MHD_Connection* connection, const RequestVerdict& verdict) {
    const std::shared_ptr<const WebConfig> config =
        webConfig_ != nullptr ? webConfig_->Current() : nullptr;
    const std::shared_ptr<const FixedAnswers> answers = AnswersFor(config);
    if (!TlsAdmits(connection)) {
      return MHD_NO;  // the connection is closed without an answer
    }
    MHD_Response* fixed = nullptr;
    unsigned status = verdict.status;
    switch (verdict.status) {
      case 200:
      case 404:
      case 405:
        break;
      case 414:
        fixed = answers->lineTooLong;
        break;
      case 431:
        fixed = answers->headersTooLarge;
        break;
      default:
        fixed = answers->badRequest;
        status = MHD_HTTP_BAD_REQUEST;
        break;
    }
    if (fixed == nullptr && webConfig_ != nullptr && !Authorized(connection)) {
      fixed = answers->unauthorized;
      status = MHD_HTTP_UNAUTHORIZED;
    } else if (fixed == nullptr && verdict.status == 404) {
      fixed = answers->notFound;
    } else if (fixed == nullptr && verdict.status == 405) {
      fixed = answers->notAllowed;
    } else if (fixed == nullptr && verdict.resource == Resource::kLandingPage) {
      fixed = answers->landing;
    } else if (fixed == nullptr) {
      return AnswerMetrics(connection, config);
    }
    return fixed != nullptr ? MHD_queue_response(connection, status, fixed) : MHD_NO;
  }

  bool Authorized(MHD_Connection* connection) {
    const char* authorization =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
    return webConfig_->Authorizes(authorization != nullptr ? authorization : "");
  }

  std::shared_ptr<const FixedAnswers> AnswersFor(const std::shared_ptr<const WebConfig>& config) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (answers_ == nullptr || config != answersFor_) {
      answers_ = std::make_shared<const FixedAnswers>(
          config != nullptr ? config->headers : std::vector<HttpHeader>{});
      answersFor_ = config;
    }
    return answers_;
  }

  // The round's exposition, gzipped when the client takes it; the body is
  // shared with the round, held by the answer until it is sent.
  MHD_Result AnswerMetrics(MHD_Connection* connection,
                           const std::shared_ptr<const WebConfig>& config) {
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
    if (config != nullptr) {
      AddHeaders(response, config->headers);
    }
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
  }

 public:
  // TLS from the web configuration in force at start; false with `error`
  // when GnuTLS does not take its certificate or key.
  bool StartTls(std::string& error) {
    const std::shared_ptr<const WebConfig> config = webConfig_->Current();
    std::unique_ptr<TlsMaterial> material = TlsMaterial::Make(config->tls, error);
    if (material == nullptr) {
      return false;
    }
    priorities_ = TlsPriorities(config->tls);
    material_ = material.get();
    materials_.push_back(std::move(material));
    materialFor_ = config;
    tlsServer = this;
    return true;
  }

 private:
  // GnuTLS asks for the certificate at every handshake, and gives no
  // pointer of the caller's own: the one server that serves TLS is found
  // through tlsServer.
  static int Retrieve(gnutls_session_t session, const gnutls_datum_t*, int,
                      const gnutls_pk_algorithm_t*, int, gnutls_pcert_st** chain, unsigned* length,
                      gnutls_privkey_t* key) {
    MicrohttpdServer* server = tlsServer;
    TlsMaterial* material = server != nullptr ? server->Material() : nullptr;
    if (material == nullptr) {
      return -1;
    }
    material->Offer(session, chain, length, key);
    return 0;
  }

  // The material of the configuration in force: made again when the file
  // was read again, so that a rotated certificate is served from the next
  // handshake on. Each version is kept until the server stops, since a
  // session may still use the one it was given.
  TlsMaterial* Material() {
    const std::shared_ptr<const WebConfig> config = webConfig_->Current();
    const std::lock_guard<std::mutex> lock(mutex_);
    if (config != materialFor_ && config->tlsEnabled) {
      std::string error;
      if (std::unique_ptr<TlsMaterial> material = TlsMaterial::Make(config->tls, error)) {
        material_ = material.get();
        materials_.push_back(std::move(material));
      } else {
        std::fprintf(stderr, "gputrace-exporter: the new TLS certificate is not taken: %s\n",
                     error.c_str());
      }
      materialFor_ = config;
    }
    return material_;
  }

  bool TlsAdmits(MHD_Connection* connection) {
    if (material_ == nullptr) {
      return true;
    }
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
    TlsMaterial* material = Material();
    return info != nullptr && material->Admits(static_cast<gnutls_session_t>(info->tls_session));
  }

  static MicrohttpdServer* tlsServer;

  MetricsSource& source_;
  WebConfigHolder* const webConfig_;
  GzipCache gzip_;
  std::atomic<unsigned> connections_{0};
  RequestDeadlines deadlines_{std::chrono::seconds(kTimeoutSeconds)};
  std::vector<MHD_Daemon*> daemons_;
  std::mutex mutex_;
  std::shared_ptr<const WebConfig> answersFor_;
  std::shared_ptr<const FixedAnswers> answers_;
  std::string priorities_;
  std::shared_ptr<const WebConfig> materialFor_;
  TlsMaterial* material_ = nullptr;
  std::vector<std::unique_ptr<TlsMaterial>> materials_;
};

MicrohttpdServer* MicrohttpdServer::tlsServer = nullptr;

}  // namespace

std::unique_ptr<HttpServer> StartHttpServer(const ListenAddress& address, MetricsSource& source,
                                            WebConfigHolder* webConfig, std::string& error) {
  RaiseDescriptorLimit();
  std::vector<int> sockets = ListenAll(address, error);
  if (sockets.empty()) {
    if (error.empty()) {
      error = "the host name has no address";
    }
    return nullptr;
  }
  auto server = std::make_unique<MicrohttpdServer>(source, webConfig);
  if (webConfig != nullptr && webConfig->Current()->tlsEnabled && !server->StartTls(error)) {
    for (const int fd : sockets) {
      close(fd);
    }
    return nullptr;
  }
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
