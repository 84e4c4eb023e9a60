#ifndef GPUTRACE_EXPORTER_EXPORTER_OPTIONS_H
#define GPUTRACE_EXPORTER_EXPORTER_OPTIONS_H

/// gputrace-exporter's command line, in the way of Prometheus' exporters:
/// `--name=value` or `--name value`, every flag at most once; first, on
/// Windows, optionally the verb `install` (then the service's flags) or
/// `uninstall` (alone).

#include <optional>
#include <string>
#include <vector>

/// The port served when no --web.listen-address is given: one that the
/// exporters commonly found beside this one on a machine do not take.
constexpr int kDefaultPort = 9877;

/// The textfile's interval when none is given, and the least one taken, in
/// seconds: the display library is never asked more often than every 2 s.
constexpr int kDefaultTextfileInterval = 15;
constexpr int kLeastTextfileInterval = 2;

/// How often the adapters are listed again when none is given, and the
/// range taken, in seconds.
constexpr int kDefaultRelistInterval = 60;
constexpr int kLeastRelistInterval = 2;
constexpr int kMostRelistInterval = 86400;

/// Where HTTP is served: `host` empty for every interface, an IPv4 address,
/// or an IPv6 address in brackets ("[::1]").
struct ListenAddress {
  std::string host;
  int port = kDefaultPort;
};

/// What the program is to do besides exporting: register itself as a
/// system service, or remove that service.
enum class ServiceVerb { kNone, kInstall, kUninstall };

struct ExporterOptions {
  /// Set by `install` or `uninstall`, the first argument when given.
  ServiceVerb verb = ServiceVerb::kNone;
  /// With `install`: the flags after it, as given, for the service's own
  /// command line (already checked like any other).
  std::vector<std::string> serviceFlags;
  /// Set when HTTP is to be served: with --web.listen-address, or by default
  /// when no --textfile.directory is given.
  std::optional<ListenAddress> listen;
  /// Set with --textfile.directory: where gputrace.prom is written.
  std::optional<std::string> textfileDirectory;
  int textfileInterval = kDefaultTextfileInterval;
  /// --adapters.relist-interval, in seconds.
  int relistInterval = kDefaultRelistInterval;
  /// Set with --web.config.file: the web configuration (TLS, passwords,
  /// headers) for HTTP, exporter/web_config.h.
  std::optional<std::string> webConfigFile;
  bool once = false;
  bool help = false;
  bool version = false;
};

/// What the command line asks for, or why it cannot be taken.
struct ParsedCommandLine {
  ExporterOptions options;
  /// Empty when the command line was taken; otherwise one sentence naming
  /// the flag or value and what is wrong with it, e.g.
  /// "--textfile.interval: 1 is less than 2 seconds".
  std::string error;
};

/// Parses the arguments after the program's name.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& arguments);

/// The usage text shown by --help and after a bad command line, ending in a
/// line feed.
const char* UsageText();

#endif  // GPUTRACE_EXPORTER_EXPORTER_OPTIONS_H
