#include "exporter/exporter_options.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace {

enum class FlagKind { kValue, kSwitch };

struct Flag {
  const char* name;
  FlagKind kind;
  // Takes the value (empty for a switch) into the options; returns an error
  // sentence, empty when the value is good.
  std::string (*take)(const std::string& value, ExporterOptions& options);
};

// A whole decimal number in [least, most], nothing before or after it.
bool ParseWholeNumber(const std::string& text, long least, long most, int& number) {
  if (text.empty() || text.front() < '0' || text.front() > '9') {
    return false;
  }
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || parsed < least || parsed > most) {
    return false;
  }
  number = static_cast<int>(parsed);
  return true;
}

bool IsIpv4Address(std::string_view host) {
  int parts = 0;
  std::size_t start = 0;
  while (start <= host.size()) {
    const std::size_t dot = std::min(host.find('.', start), host.size());
    int part = 0;
    if (!ParseWholeNumber(std::string(host.substr(start, dot - start)), 0, 255, part) ||
        dot - start > 3) {
      return false;
    }
    ++parts;
    start = dot + 1;
  }
  return parts == 4;
}

bool IsBracketedIpv6Address(std::string_view host) {
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') {
    return false;
  }
  const std::string_view inside = host.substr(1, host.size() - 2);
  return inside.find(':') != std::string_view::npos &&
         inside.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
}

// A name to resolve: letters, digits, hyphens, underscores and dots, with
// a letter somewhere (digits and dots alone are a bad IPv4 address).
bool IsHostName(std::string_view host) {
  constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  return !host.empty() && host.size() <= 253 && host.front() != '.' && host.front() != '-' &&
         host.find_first_of(kLetters) != std::string_view::npos &&
         host.find_first_not_of(
             "0123456789-_.abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") ==
             std::string_view::npos;
}

std::string TakeListenAddress(const std::string& value, ExporterOptions& options) {
  const std::size_t colon = value.rfind(':');
  if (colon == std::string::npos) {
    return "'" + value + "' is not [HOST]:PORT";
  }
  ListenAddress address;
  address.host = value.substr(0, colon);
  if (!ParseWholeNumber(value.substr(colon + 1), 1, 65535, address.port)) {
    return "'" + value.substr(colon + 1) + "' is not a port from 1 to 65535";
  }
  if (!address.host.empty() && !IsIpv4Address(address.host) &&
      !IsBracketedIpv6Address(address.host) && !IsHostName(address.host)) {
    return "'" + address.host +
           "' is not an IP address or a host name (an IPv4 address, an IPv6 address in brackets, "
           "a host name, or nothing for every interface)";
  }
  options.listen = address;
  return {};
}

std::string TakeTextfileDirectory(const std::string& value, ExporterOptions& options) {
  if (value.empty()) {
    return "the folder's name is empty";
  }
  options.textfileDirectory = value;
  return {};
}

std::string TakeTextfileInterval(const std::string& value, ExporterOptions& options) {
  constexpr long kMostSeconds = 86400;
  if (!ParseWholeNumber(value, 0, kMostSeconds, options.textfileInterval)) {
    return "'" + value + "' is not a whole number of seconds from " +
           std::to_string(kLeastTextfileInterval) + " to " + std::to_string(kMostSeconds);
  }
  if (options.textfileInterval < kLeastTextfileInterval) {
    return value + " is less than " + std::to_string(kLeastTextfileInterval) + " seconds";
  }
  return {};
}

std::string TakeRelistInterval(const std::string& value, ExporterOptions& options) {
  if (!ParseWholeNumber(value, kLeastRelistInterval, kMostRelistInterval, options.relistInterval)) {
    return "'" + value + "' is not a whole number of seconds from " +
           std::to_string(kLeastRelistInterval) + " to " + std::to_string(kMostRelistInterval);
  }
  return {};
}

std::string TakeWebConfigFile(const std::string& value, ExporterOptions& options) {
  if (value.empty()) {
    return "the file's name is empty";
  }
  options.webConfigFile = value;
  return {};
}

// A switch: its presence sets its option.
template <bool ExporterOptions::*kOption>
std::string TakeSwitch(const std::string&, ExporterOptions& options) {
  options.*kOption = true;
  return {};
}

const Flag kFlags[] = {
    {"--web.listen-address", FlagKind::kValue, TakeListenAddress},
    {"--textfile.directory", FlagKind::kValue, TakeTextfileDirectory},
    {"--textfile.interval", FlagKind::kValue, TakeTextfileInterval},
    {"--adapters.relist-interval", FlagKind::kValue, TakeRelistInterval},
    {"--web.config.file", FlagKind::kValue, TakeWebConfigFile},
    {"--once", FlagKind::kSwitch, TakeSwitch<&ExporterOptions::once>},
    {"--help", FlagKind::kSwitch, TakeSwitch<&ExporterOptions::help>},
    {"--version", FlagKind::kSwitch, TakeSwitch<&ExporterOptions::version>},
};

const Flag* FindFlag(std::string_view name) {
  for (const Flag& flag : kFlags) {
    if (name == flag.name) {
      return &flag;
    }
  }
  return nullptr;
}

bool Given(const std::vector<const Flag*>& seen, std::string_view name) {
  for (const Flag* flag : seen) {
    if (name == flag->name) {
      return true;
    }
  }
  return false;
}

// The flags that go together, once every flag is taken.
std::string CheckCombination(const ExporterOptions& options, const std::vector<const Flag*>& seen) {
  if (options.once && !options.textfileDirectory) {
    return "--once: it writes the textfile once, and needs --textfile.directory";
  }
  // Taken alone it would change nothing, and HTTP would be served instead of
  // the textfile that was meant.
  if (Given(seen, "--textfile.interval") && !options.textfileDirectory) {
    return "--textfile.interval: it is how often the textfile is written, and needs "
           "--textfile.directory";
  }
  if (options.once && options.listen) {
    return "--once: it serves no HTTP, and cannot go with --web.listen-address";
  }
  if (options.webConfigFile && !options.listen && options.textfileDirectory) {
    return "--web.config.file: it configures HTTP, which is not served with "
           "--textfile.directory alone";
  }
  return {};
}

// The flags alone, without a verb.
ParsedCommandLine ParseFlags(const std::vector<std::string>& arguments) {
  ParsedCommandLine parsed;
  std::vector<const Flag*> seen;
  for (std::size_t i = 0; i < arguments.size() && parsed.error.empty(); ++i) {
    const std::string& argument = arguments[i];
    const std::size_t equals = argument.find('=');
    const std::string name = argument.substr(0, equals);
    const Flag* flag = argument == "-h" ? FindFlag("--help") : FindFlag(name);
    if (flag == nullptr) {
      parsed.error = name.rfind("--", 0) == 0 ? "unknown flag " + name
                     : argument == "install" || argument == "uninstall"
                         ? argument + ": comes first, before any flag"
                         : "unexpected argument '" + argument + "'";
      break;
    }
    for (const Flag* earlier : seen) {
      if (earlier == flag) {
        parsed.error = std::string(flag->name) + ": given twice";
      }
    }
    seen.push_back(flag);
    std::string value;
    if (flag->kind == FlagKind::kSwitch) {
      if (equals != std::string::npos) {
        parsed.error = std::string(flag->name) + ": takes no value";
      }
    } else if (equals != std::string::npos) {
      value = argument.substr(equals + 1);
    } else if (i + 1 < arguments.size()) {
      value = arguments[++i];
    } else {
      parsed.error = std::string(flag->name) + ": needs a value";
    }
    if (parsed.error.empty()) {
      const std::string error = flag->take(value, parsed.options);
      if (!error.empty()) {
        parsed.error = std::string(flag->name) + ": " + error;
      }
    }
  }
  if (parsed.error.empty() && !parsed.options.help && !parsed.options.version) {
    parsed.error = CheckCombination(parsed.options, seen);
  }
  if (!parsed.options.listen && !parsed.options.textfileDirectory) {
    parsed.options.listen = ListenAddress{};
  }
  return parsed;
}

// `install FLAGS...`: the flags are checked as the service will take them;
// those that end the program at once make no service.
ParsedCommandLine ParseInstall(const std::vector<std::string>& flags) {
  ParsedCommandLine parsed = ParseFlags(flags);
  if (parsed.error.empty() &&
      (parsed.options.once || parsed.options.help || parsed.options.version)) {
    parsed.error =
        "install: a service runs until it is stopped, without --once, --help or "
        "--version";
  }
  if (!parsed.error.empty() && parsed.error.rfind("install", 0) != 0) {
    parsed.error = "install: " + parsed.error;
  }
  parsed.options.verb = ServiceVerb::kInstall;
  parsed.options.serviceFlags = flags;
  return parsed;
}

}  // namespace

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
  if (!arguments.empty() && arguments.front() == "install") {
    return ParseInstall(std::vector<std::string>(arguments.begin() + 1, arguments.end()));
  }
  if (!arguments.empty() && arguments.front() == "uninstall") {
    ParsedCommandLine parsed;
    parsed.options.verb = ServiceVerb::kUninstall;
    if (arguments.size() > 1) {
      parsed.error = "uninstall: takes no flags, but was given '" + arguments[1] + "'";
    }
    return parsed;
  }
  return ParseFlags(arguments);
}

const char* UsageText() {
  return "usage: gputrace-exporter [flags]\n"
         "       gputrace-exporter install [flags]   (Windows, elevated)\n"
         "       gputrace-exporter uninstall         (Windows, elevated)\n"
         "Gives the display library's adapters and temperatures to Prometheus.\n"
         "\n"
         "  --web.listen-address=[HOST]:PORT\n"
         "        serve /metrics over HTTP there: HOST an IPv4 address, an IPv6 address\n"
         "        in brackets or a host name (every address it has at start); without\n"
         "        HOST, every interface, IPv4 and IPv6 (default: port 9877)\n"
         "  --web.config.file=FILE\n"
         "        TLS, basic authentication and response headers for HTTP, in the\n"
         "        web configuration format of Prometheus' exporters\n"
         "  --textfile.directory=DIR\n"
         "        write DIR/gputrace.prom for node_exporter's or windows_exporter's\n"
         "        textfile collector; without --web.listen-address, serve no HTTP\n"
         "  --textfile.interval=SECONDS\n"
         "        how often the textfile is written (default 15, at least 2)\n"
         "  --adapters.relist-interval=SECONDS\n"
         "        how often the adapters are listed again (default 60, 2 to 86400)\n"
         "  --once\n"
         "        write the textfile once and exit (with --textfile.directory)\n"
         "  --help, -h\n"
         "        show this text and exit\n"
         "  --version\n"
         "        show the version and exit\n"
         "\n"
         "install registers the exporter as the Windows service gputrace-exporter,\n"
         "started with the system and restarted after a failure, with the flags\n"
         "given after it; uninstall stops and removes that service. Their exit\n"
         "status: 0 done, 1 failed (not elevated, or refused by the system),\n"
         "2 bad command line (or a textfile folder that cannot be written),\n"
         "3 already installed (install) or not installed (uninstall).\n";
}
