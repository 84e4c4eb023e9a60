#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "exporter/http_server.h"
#include "exporter/windows_text.h"

// HTTP with the system's HTTP Server API (httpapi.dll, which hands the
// requests that its kernel driver has read over to this process): the
// version-1 calls, bound at run time, so that the program imports only the
// DLLs that every Windows has loaded from the start. The few structures it
// needs are declared here from the API's documented layout; each has its
// size checked for both the 32-bit and the 64-bit build.

namespace {

using HttpOpaqueId = std::uint64_t;

struct HttpApiVersion {
  USHORT major;
  USHORT minor;
};

struct HttpProtocolVersion {
  USHORT major;
  USHORT minor;
};

// The request's method, as the API numbers the ones it knows.
enum HttpVerb : int { kVerbGet = 4, kVerbHead = 5 };

struct HttpCookedUrl {
  USHORT fullUrlLength;  // in bytes, each of these four
  USHORT hostLength;
  USHORT absPathLength;
  USHORT queryStringLength;
  const wchar_t* fullUrl;
  const wchar_t* host;
  const wchar_t* absPath;
  const wchar_t* queryString;
};

struct HttpTransportAddress {
  void* remote;
  void* local;
};

struct HttpUnknownHeader {
  USHORT nameLength;
  USHORT rawValueLength;
  const char* name;
  const char* rawValue;
};

struct HttpKnownHeader {
  USHORT rawValueLength;
  const char* rawValue;
};

constexpr int kRequestHeaderCount = 41;
constexpr int kResponseHeaderCount = 30;
// Indices of the request's and the response's known headers.
constexpr int kRequestHeaderAuthorization = 24;
constexpr int kHeaderWwwAuthenticate = 29;
constexpr int kHeaderAllow = 10;
constexpr int kHeaderContentLength = 11;
constexpr int kHeaderContentType = 12;

struct HttpRequestHeaders {
  USHORT unknownHeaderCount;
  HttpUnknownHeader* unknownHeaders;
  USHORT trailerCount;
  HttpUnknownHeader* trailers;
  HttpKnownHeader knownHeaders[kRequestHeaderCount];
};

struct HttpResponseHeaders {
  USHORT unknownHeaderCount;
  HttpUnknownHeader* unknownHeaders;
  USHORT trailerCount;
  HttpUnknownHeader* trailers;
  HttpKnownHeader knownHeaders[kResponseHeaderCount];
};

// One piece of a response's body; only the kind held in memory is sent.
struct HttpDataChunk {
  int type;  // 0: from memory
  union {
    struct {
      const void* buffer;
      ULONG length;
    } fromMemory;
    struct {
      std::uint64_t start;
      std::uint64_t length;
      HANDLE file;
    } fromFile;  // declared for the union's size alone
  };
};

struct HttpRequest {
  ULONG flags;
  HttpOpaqueId connectionId;
  HttpOpaqueId requestId;
  HttpOpaqueId urlContext;
  HttpProtocolVersion version;
  int verb;
  USHORT unknownVerbLength;
  USHORT rawUrlLength;
  const char* unknownVerb;
  const char* rawUrl;
  HttpCookedUrl cookedUrl;
  HttpTransportAddress address;
  HttpRequestHeaders headers;
  std::uint64_t bytesReceived;
  USHORT entityChunkCount;
  HttpDataChunk* entityChunks;
  HttpOpaqueId rawConnectionId;
  void* sslInfo;
};

struct HttpResponse {
  ULONG flags;
  HttpProtocolVersion version;
  USHORT statusCode;
  USHORT reasonLength;
  const char* reason;
  HttpResponseHeaders headers;
  USHORT entityChunkCount;
  HttpDataChunk* entityChunks;
};

constexpr bool k64Bit = sizeof(void*) == 8;
static_assert(sizeof(HttpCookedUrl) == (k64Bit ? 40 : 24));
static_assert(sizeof(HttpUnknownHeader) == (k64Bit ? 24 : 12));
static_assert(sizeof(HttpKnownHeader) == (k64Bit ? 16 : 8));
static_assert(sizeof(HttpRequestHeaders) == (k64Bit ? 688 : 344));
static_assert(sizeof(HttpResponseHeaders) == (k64Bit ? 512 : 256));
static_assert(sizeof(HttpDataChunk) == 32);
static_assert(sizeof(HttpRequest) == (k64Bit ? 848 : 464));
static_assert(offsetof(HttpRequest, headers) == (k64Bit ? 120 : 84));
static_assert(sizeof(HttpResponse) == (k64Bit ? 552 : 280));
static_assert(offsetof(HttpResponse, headers) == (k64Bit ? 24 : 16));

constexpr ULONG kInitializeServer = 1;
constexpr HttpApiVersion kApiVersion1{1, 0};

using HttpInitializeCall = ULONG(WINAPI*)(HttpApiVersion, ULONG, void*);
using HttpTerminateCall = ULONG(WINAPI*)(ULONG, void*);
using HttpCreateHttpHandleCall = ULONG(WINAPI*)(HANDLE*, ULONG);
using HttpAddUrlCall = ULONG(WINAPI*)(HANDLE, const wchar_t*, void*);
using HttpRemoveUrlCall = ULONG(WINAPI*)(HANDLE, const wchar_t*);
using HttpReceiveHttpRequestCall = ULONG(WINAPI*)(HANDLE, HttpOpaqueId, ULONG, HttpRequest*, ULONG,
                                                  ULONG*, OVERLAPPED*);
using HttpSendHttpResponseCall = ULONG(WINAPI*)(HANDLE, HttpOpaqueId, ULONG, HttpResponse*, void*,
                                                ULONG*, void*, ULONG, OVERLAPPED*, void*);

// Filled in whole by BindHttpApi() before any use.
struct HttpApi {
  HttpInitializeCall initialize;
  HttpTerminateCall terminate;
  HttpCreateHttpHandleCall createHttpHandle;
  HttpAddUrlCall addUrl;
  HttpRemoveUrlCall removeUrl;
  HttpReceiveHttpRequestCall receiveHttpRequest;
  HttpSendHttpResponseCall sendHttpResponse;
};

template <typename Call>
bool Bind(HMODULE module, const char* name, Call& call, std::string& error) {
  call = reinterpret_cast<Call>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  if (call == nullptr) {
    error = std::string("GetProcAddress(httpapi.dll, ") + name +
            "): " + SystemErrorText(GetLastError());
  }
  return call != nullptr;
}

// httpapi.dll from the system folder alone, never from beside the program.
bool BindHttpApi(HttpApi& api, std::string& error) {
  const HMODULE module = LoadLibraryExW(L"httpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) {
    error = "LoadLibraryExW(httpapi.dll): " + SystemErrorText(GetLastError());
    return false;
  }
  return Bind(module, "HttpInitialize", api.initialize, error) &&
         Bind(module, "HttpTerminate", api.terminate, error) &&
         Bind(module, "HttpCreateHttpHandle", api.createHttpHandle, error) &&
         Bind(module, "HttpAddUrl", api.addUrl, error) &&
         Bind(module, "HttpRemoveUrl", api.removeUrl, error) &&
         Bind(module, "HttpReceiveHttpRequest", api.receiveHttpRequest, error) &&
         Bind(module, "HttpSendHttpResponse", api.sendHttpResponse, error);
}

constexpr char kTooLarge[] = "Request too large\n";

// The threads that take requests: a fixed number, each with a buffer of a
// fixed size. The system's driver reads each request whole before it hands
// it over, so a client that sends nothing holds none of them.
constexpr int kThreadCount = 16;
// The most a request may take, its headers included; a larger one is
// answered 413.
constexpr ULONG kRequestLimit = 8192;
// The most an over-large request is read into a buffer of its own before
// its 413, so that the system's driver is done with it (see TakeOversized).
constexpr ULONG kOversizedLimit = 65536;

struct Answer {
  USHORT status;
  const char* reason;
  const char* type;   // null: none
  const char* allow;  // null: none
  std::string_view body;
  bool head;
};

class HttpApiServer : public HttpServer {
 public:
  HttpApiServer(HttpApi api, HANDLE queue, std::wstring url, MetricsSource& source,
                WebConfigHolder* webConfig)
      : api_(api), queue_(queue), url_(std::move(url)), source_(source), webConfig_(webConfig) {}
  ~HttpApiServer() override;
  HttpApiServer(const HttpApiServer&) = delete;
  HttpApiServer& operator=(const HttpApiServer&) = delete;

  bool StartThreads(std::string& error);

 private:
  static DWORD WINAPI ThreadMain(void* server);
  void TakeRequests();
  void TakeOversized(HttpOpaqueId id, ULONG size, HANDLE done);
  void Respond(HttpRequest& request);
  void Send(HttpOpaqueId id, const Answer& answer, const WebConfig* config = nullptr);

  HttpApi api_;
  HANDLE queue_;
  std::wstring url_;
  MetricsSource& source_;
  WebConfigHolder* webConfig_;  // null: no web configuration
  std::atomic<bool> stopping_{false};
  std::vector<HANDLE> threads_;
};

bool HttpApiServer::StartThreads(std::string& error) {
  for (int i = 0; i < kThreadCount; ++i) {
    const HANDLE thread = CreateThread(nullptr, 0, ThreadMain, this, 0, nullptr);
    if (thread == nullptr) {
      error = "CreateThread: " + SystemErrorText(GetLastError());
      return false;
    }
    threads_.push_back(thread);
  }
  return true;
}

DWORD WINAPI HttpApiServer::ThreadMain(void* server) {
  static_cast<HttpApiServer*>(server)->TakeRequests();
  return 0;
}

// Each receive is overlapped, so that the server's end can cancel it.
void HttpApiServer::TakeRequests() {
  struct alignas(8) Buffer {
    HttpRequest request;
    char more[kRequestLimit];
  };
  const auto storage = std::make_unique<Buffer>();
  HttpRequest& request = storage->request;
  const HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (done == nullptr) {
    return;
  }
  while (!stopping_.load()) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = done;
    ResetEvent(done);
    ULONG received = 0;
    ULONG result =
        api_.receiveHttpRequest(queue_, 0, 0, &request, sizeof(Buffer), &received, &overlapped);
    if (result == ERROR_IO_PENDING) {
      DWORD bytes = 0;
      result = GetOverlappedResult(queue_, &overlapped, &bytes, TRUE) ? NO_ERROR : GetLastError();
      received = bytes;
    }
    if (result == NO_ERROR) {
      Respond(request);
    } else if (result == ERROR_MORE_DATA) {
      TakeOversized(request.requestId, received, done);
      Send(request.requestId, Answer{413, "Request Entity Too Large", "text/plain; charset=utf-8",
                                     nullptr, kTooLarge, false});
    } else if (result == ERROR_OPERATION_ABORTED || stopping_.load()) {
      break;
    } else {
      // A failed receive is not retried at once: the loop must not spin.
      Sleep(100);
    }
  }
  CloseHandle(done);
}

// A request too large for the thread's buffer is still the driver's until it
// has been received whole: Wine's driver keeps it on its connection and
// hands it over again after the 413, so the 413 would repeat and the
// connection's next request wait behind it. So it is received again by its
// ID into a buffer of the size the driver asked for (`size`, or the most
// when it did not say; beyond kOversizedLimit the 413 goes alone), and
// dropped.
void HttpApiServer::TakeOversized(HttpOpaqueId id, ULONG size, HANDLE done) {
  const ULONG want = size > sizeof(HttpRequest) ? size : kOversizedLimit;
  if (want > kOversizedLimit) {
    return;
  }
  const std::size_t words = (want + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t);
  const std::unique_ptr<std::uint64_t[]> buffer(new (std::nothrow) std::uint64_t[words]);
  if (buffer == nullptr) {
    return;
  }
  OVERLAPPED overlapped{};
  overlapped.hEvent = done;
  ResetEvent(done);
  ULONG received = 0;
  const ULONG result = api_.receiveHttpRequest(
      queue_, id, 0, reinterpret_cast<HttpRequest*>(buffer.get()),
      static_cast<ULONG>(words * sizeof(std::uint64_t)), &received, &overlapped);
  if (result == ERROR_IO_PENDING) {
    DWORD bytes = 0;
    GetOverlappedResult(queue_, &overlapped, &bytes, TRUE);
  }
}

// The same checks, in the same order, as on every system: the credentials
// when the web configuration asks for them (401), the path (404), then the
// method (405).
void HttpApiServer::Respond(HttpRequest& request) {
  const std::shared_ptr<const WebConfig> config =
      webConfig_ != nullptr ? webConfig_->Current() : nullptr;
  const HttpKnownHeader& authorization = request.headers.knownHeaders[kRequestHeaderAuthorization];
  if (webConfig_ != nullptr &&
      !webConfig_->Authorizes(
          authorization.rawValue != nullptr
              ? std::string_view(authorization.rawValue, authorization.rawValueLength)
              : std::string_view())) {
    Send(
        request.requestId,
        Answer{401, "Unauthorized", "text/plain; charset=utf-8", nullptr, kUnauthorizedText, false},
        config.get());
    return;
  }
  const std::wstring_view path(
      request.cookedUrl.absPath != nullptr ? request.cookedUrl.absPath : L"",
      request.cookedUrl.absPathLength / sizeof(wchar_t));
  const bool metrics = path == L"/metrics";
  if (!metrics && path != L"/") {
    Send(request.requestId,
         Answer{404, "Not Found", "text/plain; charset=utf-8", nullptr, kNotFoundText, false},
         config.get());
    return;
  }
  const bool head = request.verb == kVerbHead;
  if (!head && request.verb != kVerbGet) {
    Send(request.requestId, Answer{405, "Method Not Allowed", nullptr, "GET, HEAD", {}, false},
         config.get());
    return;
  }
  if (!metrics) {
    Send(request.requestId,
         Answer{200, "OK", "text/html; charset=utf-8", nullptr, kLandingPage, head}, config.get());
    return;
  }
  const std::shared_ptr<const std::string> text = source_.Metrics();
  Send(request.requestId, Answer{200, "OK", kMetricsContentType, nullptr, *text, head},
       config.get());
}

void HttpApiServer::Send(HttpOpaqueId id, const Answer& answer, const WebConfig* config) {
  HttpResponse response{};
  response.version = HttpProtocolVersion{1, 1};
  response.statusCode = answer.status;
  response.reason = answer.reason;
  response.reasonLength = static_cast<USHORT>(std::char_traits<char>::length(answer.reason));
  const std::string length = std::to_string(answer.body.size());
  auto header = [&response](int index, const char* value) {
    response.headers.knownHeaders[index].rawValue = value;
    response.headers.knownHeaders[index].rawValueLength =
        static_cast<USHORT>(std::char_traits<char>::length(value));
  };
  header(kHeaderContentLength, length.c_str());
  if (answer.type != nullptr) {
    header(kHeaderContentType, answer.type);
  }
  if (answer.allow != nullptr) {
    header(kHeaderAllow, answer.allow);
  }
  if (answer.status == 401) {
    header(kHeaderWwwAuthenticate, kBasicAuthChallenge);
  }
  // The web configuration's headers: none of them is one the API knows by
  // number.
  std::vector<HttpUnknownHeader> extra;
  for (std::size_t i = 0; config != nullptr && i < config->headers.size(); ++i) {
    const HttpHeader& configured = config->headers[i];
    extra.push_back(HttpUnknownHeader{static_cast<USHORT>(configured.name.size()),
                                      static_cast<USHORT>(configured.value.size()),
                                      configured.name.c_str(), configured.value.c_str()});
  }
  response.headers.unknownHeaderCount = static_cast<USHORT>(extra.size());
  response.headers.unknownHeaders = extra.empty() ? nullptr : extra.data();
  HttpDataChunk chunk{};
  chunk.fromMemory.buffer = answer.body.data();
  chunk.fromMemory.length = static_cast<ULONG>(answer.body.size());
  if (!answer.head && !answer.body.empty()) {
    response.entityChunkCount = 1;
    response.entityChunks = &chunk;
  }
  ULONG sent = 0;
  // A client that has gone away is no concern of the others: the result is
  // not waited for beyond the call.
  api_.sendHttpResponse(queue_, id, 0, &response, nullptr, &sent, nullptr, 0, nullptr, nullptr);
}

// Every thread's receive is cancelled until each has seen the stop; the
// wait is bounded, so that a stop is never held up for long.
HttpApiServer::~HttpApiServer() {
  stopping_.store(true);
  api_.removeUrl(queue_, url_.c_str());
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds && !threads_.empty(); ++round) {
    CancelIoEx(queue_, nullptr);
    const DWORD waited =
        WaitForMultipleObjects(static_cast<DWORD>(threads_.size()), threads_.data(), TRUE, 100);
    if (waited != WAIT_TIMEOUT) {
      break;
    }
  }
  for (const HANDLE thread : threads_) {
    CloseHandle(thread);
  }
  CloseHandle(queue_);
  api_.terminate(kInitializeServer, nullptr);
}

// The URL prefix that the API registers: "+" for every interface.
std::wstring UrlPrefix(const ListenAddress& address) {
  const std::string host = address.host.empty() ? "+" : address.host;
  return WideText("http://" + host + ":" + std::to_string(address.port) + "/");
}

std::string WhyNotRegistered(ULONG result, const std::wstring& url) {
  const std::string prefix = Utf8Text(url.c_str(), static_cast<int>(url.size()));
  const std::string reason = "HttpAddUrl(" + prefix + "): " + SystemErrorText(result);
  if (result == ERROR_ACCESS_DENIED) {
    return reason + "; as an administrator, allow it with: netsh http add urlacl url=" + prefix +
           " user=DOMAIN\\user";
  }
  if (result == ERROR_SHARING_VIOLATION || result == ERROR_ALREADY_EXISTS) {
    return reason + " (the port is in use)";
  }
  return reason;
}

}  // namespace

std::unique_ptr<HttpServer> StartHttpServer(const ListenAddress& address, MetricsSource& source,
                                            WebConfigHolder* webConfig, std::string& error) {
  HttpApi api{};
  if (!BindHttpApi(api, error)) {
    return nullptr;
  }
  ULONG result = api.initialize(kApiVersion1, kInitializeServer, nullptr);
  if (result != NO_ERROR) {
    error = "HttpInitialize: " + SystemErrorText(result);
    return nullptr;
  }
  HANDLE queue = nullptr;
  result = api.createHttpHandle(&queue, 0);
  if (result != NO_ERROR) {
    error = "HttpCreateHttpHandle: " + SystemErrorText(result);
    api.terminate(kInitializeServer, nullptr);
    return nullptr;
  }
  const std::wstring url = UrlPrefix(address);
  result = api.addUrl(queue, url.c_str(), nullptr);
  if (result != NO_ERROR) {
    error = WhyNotRegistered(result, url);
    CloseHandle(queue);
    api.terminate(kInitializeServer, nullptr);
    return nullptr;
  }
  auto server = std::make_unique<HttpApiServer>(api, queue, url, source, webConfig);
  if (!server->StartThreads(error)) {
    return nullptr;
  }
  return server;
}
