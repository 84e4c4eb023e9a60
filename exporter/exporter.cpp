#include "exporter/exporter.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

#include "exporter/exporter_options.h"
#include "exporter/http_exposition.h"
#include "exporter/http_server.h"
#include "exporter/library_reader.h"
#include "exporter/library_session.h"
#include "exporter/reader_protocol.h"
#include "exporter/service.h"
#include "exporter/service_events.h"
#include "exporter/stop_request.h"
#include "exporter/textfile.h"
#include "exporter/web_config.h"

#ifndef GPUTRACE_VERSION
#error "GPUTRACE_VERSION is set by the build"
#endif

namespace {

constexpr int kBadCommandLine = 2;

void SayError(const std::string& sentence) {
  std::fprintf(stderr, "gputrace-exporter: %s\n", sentence.c_str());
}

// The folder must take a file before anything else starts: a wrong name is
// told at once, not at the first interval.
bool CheckTextfileFolder(const Textfile& textfile, const std::string& folder, ServeEvents* events) {
  const std::string reason = textfile.CheckFolder();
  if (!reason.empty()) {
    SayError("cannot write in the textfile folder " + folder + ": " + reason);
    if (events != nullptr) {
      events->CannotWriteTextfile(folder, reason);
    }
    return false;
  }
  return true;
}

// A failed write leaves the file before it in place; the next interval
// tries again.
bool WriteTextfile(const Textfile& textfile, MetricsCache& cache) {
  const std::string reason = textfile.Write(*cache.Metrics());
  if (!reason.empty()) {
    SayError("cannot write " + textfile.Path() + ": " + reason);
  }
  return reason.empty();
}

// Until a stop is requested: the textfile at every interval, if there is
// one; HTTP is served by the server's own threads meanwhile.
void ServeUntilStopped(const ExporterOptions& options, const Textfile* textfile,
                       MetricsCache& cache, ServeEvents* events) {
  const unsigned interval = static_cast<unsigned>(options.textfileInterval) * 1000U;
  do {
    if (textfile != nullptr) {
      WriteTextfile(*textfile, cache);
    }
    // Served from now on: the address is taken and the file written once.
    if (events != nullptr) {
      events->Serving(options);
      events = nullptr;
    }
  } while (!WaitForStopRequest(textfile != nullptr ? interval : 3600000U));
}

int Serve(const ExporterOptions& options, ServeEvents* events) {
  const auto started = std::chrono::system_clock::now();
  std::optional<Textfile> textfile;
  if (options.textfileDirectory) {
    textfile.emplace(*options.textfileDirectory);
    if (!CheckTextfileFolder(*textfile, *options.textfileDirectory, events)) {
      return 1;
    }
  }
  std::unique_ptr<WebConfigHolder> webConfig;
  if (options.webConfigFile) {
    std::string reason;
    webConfig = WebConfigHolder::Open(*options.webConfigFile, reason);
    if (webConfig == nullptr) {
      SayError(reason);
      return 1;
    }
  }
  CatchStopRequests();
  StandardErrorSink errors;
  ReaderTimes times;
  times.relistInterval = std::chrono::seconds(options.relistInterval);
  LibraryReader reader(times, errors);
  MetricsCache cache(reader);
  if (options.once) {
    return WriteTextfile(*textfile, cache) ? 0 : 1;
  }
  std::unique_ptr<HttpServer> server;
  HttpExposition exposition(cache, started);
  if (options.listen) {
    std::string reason;
    server = StartHttpServer(*options.listen, exposition, webConfig.get(), reason);
    if (server == nullptr) {
      SayError("cannot serve HTTP at " + options.listen->host + ":" +
               std::to_string(options.listen->port) + ": " + reason);
      if (events != nullptr) {
        events->CannotServeHttp(*options.listen, reason);
      }
      return 1;
    }
  }
  ServeUntilStopped(options, textfile ? &*textfile : nullptr, cache, events);
  server.reset();
  if (textfile) {
    textfile->Remove();
  }
  StopRequestDone();
  return 0;
}

}  // namespace

int RunExporter(const std::vector<std::string>& arguments, Platform& platform,
                ServeEvents* events) {
  if (arguments.size() == 1 && arguments[0] == kReaderArgument) {
    return RunReader(platform);
  }
  const ParsedCommandLine parsed = ParseCommandLine(arguments);
  if (!parsed.error.empty()) {
    SayError(parsed.error);
    if (events != nullptr) {
      events->BadCommandLine(parsed.error);
    }
    std::fputs(UsageText(), stderr);
    return kBadCommandLine;
  }
  const ExporterOptions& options = parsed.options;
  if (options.verb != ServiceVerb::kNone) {
    return RunServiceVerb(options);
  }
  if (options.help) {
    std::fputs(UsageText(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("gputrace-exporter %s\n", GPUTRACE_VERSION);
    return 0;
  }
  return Serve(options, events);
}
