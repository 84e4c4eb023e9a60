#include "exporter/exporter_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct CommandLineCase {
  std::vector<std::string> arguments;
  std::string error;  // empty: taken
};

TEST(ExporterOptions, BadCommandLinesNameTheFlagAndWhy) {
  const CommandLineCase cases[] = {
      {{"--bogus"}, "unknown flag --bogus"},
      {{"--bogus=1"}, "unknown flag --bogus"},
      {{"serve"}, "unexpected argument 'serve'"},
      {{"--textfile.interval=1", "--textfile.directory=/t"},
       "--textfile.interval: 1 is less than 2 seconds"},
      {{"--textfile.interval=abc"},
       "--textfile.interval: 'abc' is not a whole number of seconds from 2 to 86400"},
      {{"--textfile.interval=-5"},
       "--textfile.interval: '-5' is not a whole number of seconds from 2 to 86400"},
      {{"--textfile.interval=15s"},
       "--textfile.interval: '15s' is not a whole number of seconds from 2 to 86400"},
      {{"--textfile.interval"}, "--textfile.interval: needs a value"},
      {{"--adapters.relist-interval=1"},
       "--adapters.relist-interval: '1' is not a whole number of seconds from 2 to 86400"},
      {{"--adapters.relist-interval=86401"},
       "--adapters.relist-interval: '86401' is not a whole number of seconds from 2 to 86400"},
      {{"--adapters.relist-interval=1m"},
       "--adapters.relist-interval: '1m' is not a whole number of seconds from 2 to 86400"},
      {{"--textfile.directory="}, "--textfile.directory: the folder's name is empty"},
      {{"--web.listen-address=9877"}, "--web.listen-address: '9877' is not [HOST]:PORT"},
      {{"--web.listen-address=:0"}, "--web.listen-address: '0' is not a port from 1 to 65535"},
      {{"--web.listen-address=:65536"},
       "--web.listen-address: '65536' is not a port from 1 to 65535"},
      {{"--web.listen-address=local host:9877"},
       "--web.listen-address: 'local host' is not an IP address or a host name (an IPv4 "
       "address, an IPv6 address in brackets, a host name, or nothing for every interface)"},
      {{"--web.listen-address=1.2.3.256:9877"},
       "--web.listen-address: '1.2.3.256' is not an IP address or a host name (an IPv4 "
       "address, an IPv6 address in brackets, a host name, or nothing for every interface)"},
      {{"--web.listen-address=::1:9877"},
       "--web.listen-address: '::1' is not an IP address or a host name (an IPv4 "
       "address, an IPv6 address in brackets, a host name, or nothing for every interface)"},
      {{"--once"}, "--once: it writes the textfile once, and needs --textfile.directory"},
      {{"--textfile.interval=30"},
       "--textfile.interval: it is how often the textfile is written, and needs "
       "--textfile.directory"},
      {{"--textfile.interval", "15", "--web.listen-address=:9877"},
       "--textfile.interval: it is how often the textfile is written, and needs "
       "--textfile.directory"},
      {{"install", "--textfile.interval=30"},
       "install: --textfile.interval: it is how often the textfile is written, and needs "
       "--textfile.directory"},
      {{"--once", "--textfile.directory=/t", "--web.listen-address=:1"},
       "--once: it serves no HTTP, and cannot go with --web.listen-address"},
      {{"--once=yes", "--textfile.directory=/t"}, "--once: takes no value"},
      {{"--textfile.directory=/a", "--textfile.directory=/b"}, "--textfile.directory: given twice"},
      {{"--once", "install"}, "install: comes first, before any flag"},
      {{"install", "--bogus"}, "install: unknown flag --bogus"},
      {{"install", "--textfile.interval=1", "--textfile.directory=/t"},
       "install: --textfile.interval: 1 is less than 2 seconds"},
      {{"install", "--once", "--textfile.directory=/t"},
       "install: a service runs until it is stopped, without --once, --help or --version"},
      {{"install", "install"}, "install: comes first, before any flag"},
      {{"uninstall", "--once"}, "uninstall: takes no flags, but was given '--once'"},
      {{"--web.config.file="}, "--web.config.file: the file's name is empty"},
      {{"--web.config.file=/w.yml", "--textfile.directory=/t"},
       "--web.config.file: it configures HTTP, which is not served with --textfile.directory "
       "alone"},
  };
  for (const CommandLineCase& testCase : cases) {
    SCOPED_TRACE(testCase.arguments.front());
    EXPECT_EQ(ParseCommandLine(testCase.arguments).error, testCase.error);
  }
}

TEST(ExporterOptions, WithoutFlagsItServesHttpOnEveryInterfaceOnTheDefaultPort) {
  const ParsedCommandLine parsed = ParseCommandLine({});
  ASSERT_EQ(parsed.error, "");
  ASSERT_TRUE(parsed.options.listen.has_value());
  EXPECT_EQ(parsed.options.listen->host, "");
  EXPECT_EQ(parsed.options.listen->port, kDefaultPort);
  EXPECT_FALSE(parsed.options.textfileDirectory.has_value());
  // The usage names the same default.
  EXPECT_NE(std::string(UsageText()).find("port " + std::to_string(kDefaultPort)),
            std::string::npos);
}

TEST(ExporterOptions, FlagsTakeTheirValueAfterAnEqualsSignOrAsTheNextArgument) {
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"--textfile.directory=/var/lib/x", "--textfile.interval=60",
            "--adapters.relist-interval=2"},
           {"--textfile.directory", "/var/lib/x", "--textfile.interval", "60",
            "--adapters.relist-interval", "2"}}) {
    const ParsedCommandLine parsed = ParseCommandLine(arguments);
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.options.textfileDirectory, "/var/lib/x");
    EXPECT_EQ(parsed.options.textfileInterval, 60);
    EXPECT_EQ(parsed.options.relistInterval, 2);
    // A textfile alone serves no HTTP.
    EXPECT_FALSE(parsed.options.listen.has_value());
  }
}

TEST(ExporterOptions, AnAddressTakesIpv4Ipv6AHostNameOrNoHost) {
  for (const auto& [value, host, port] :
       {std::tuple<std::string, std::string, int>{"127.0.0.1:9101", "127.0.0.1", 9101},
        {"[::1]:80", "[::1]", 80},
        {"[::]:80", "[::]", 80},
        {"localhost:9877", "localhost", 9877},
        {"gpu-host_2.example.org:1", "gpu-host_2.example.org", 1},
        {":65535", "", 65535}}) {
    const ParsedCommandLine parsed =
        ParseCommandLine({"--web.listen-address=" + value, "--textfile.directory=/t"});
    ASSERT_EQ(parsed.error, "") << value;
    EXPECT_EQ(parsed.options.listen->host, host);
    EXPECT_EQ(parsed.options.listen->port, port);
    EXPECT_EQ(parsed.options.textfileDirectory, "/t");
  }
}

TEST(ExporterOptions, HelpAndVersionNeedNothingElse) {
  EXPECT_TRUE(ParseCommandLine({"--help"}).options.help);
  EXPECT_TRUE(ParseCommandLine({"-h"}).options.help);
  EXPECT_EQ(ParseCommandLine({"--once", "--help"}).error, "");
  EXPECT_TRUE(ParseCommandLine({"--version"}).options.version);
}

TEST(ExporterOptions, InstallComesFirstAndKeepsTheServicesFlagsAsGiven) {
  const std::vector<std::string> flags = {"--textfile.directory", "C:\\t f",
                                          "--web.listen-address=:9101"};
  std::vector<std::string> arguments = {"install"};
  arguments.insert(arguments.end(), flags.begin(), flags.end());
  const ParsedCommandLine parsed = ParseCommandLine(arguments);
  ASSERT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.options.verb, ServiceVerb::kInstall);
  EXPECT_EQ(parsed.options.serviceFlags, flags);
  EXPECT_EQ(parsed.options.listen->port, 9101);

  const ParsedCommandLine alone = ParseCommandLine({"install"});
  ASSERT_EQ(alone.error, "");
  EXPECT_TRUE(alone.options.serviceFlags.empty());

  EXPECT_EQ(ParseCommandLine({"uninstall"}).options.verb, ServiceVerb::kUninstall);
  EXPECT_EQ(ParseCommandLine({"--once", "--textfile.directory=/t"}).options.verb,
            ServiceVerb::kNone);
}

}  // namespace
