#ifndef GPUTRACE_EXPORTER_METRICS_TEXT_H
#define GPUTRACE_EXPORTER_METRICS_TEXT_H

/// The one writer of Prometheus' text format (version 0.0.4) in the project:
/// HTTP and the textfile, on every system, send what it writes.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/// One adapter's identity, as its series label it: valid UTF-8 text, fixed
/// for the life of the program.
struct AdapterLabels {
  std::string adapter;  ///< Its position, as gputrace numbers it.
  std::string udid;
  std::string name;
  std::string display;
  std::string pnp;
  std::string vendorId;  ///< In decimal, as gputrace prints it.
  std::string bus;
  std::string device;
  std::string function;
  std::string driver;  ///< The record's driver path extension.
};

/// One adapter's label texts as every exposition writes them, made once
/// when the adapters are listed.
struct AdapterSeries {
  /// The labels of its reading series (active, temperature, status), keyed
  /// by what the adapter is: `{udid="…"}`; `{adapter="N",udid=""}` when the
  /// library gave no UDID, so that no two such adapters share a series.
  /// Empty when an adapter listed before it has the same UDID (one GPU that
  /// a library lists once per output): that one's readings stand for both,
  /// and this one is not read.
  std::string labels;
  /// Its whole gputrace_adapter_info line, the one series that has its
  /// position, `adapter`, whatever its UDID.
  std::string infoLine;

  bool HasReadings() const { return !labels.empty(); }
};

/// The series of every adapter listed, in position order.
std::vector<AdapterSeries> PrepareAdapterSeries(const std::vector<AdapterLabels>& adapters);

/// One adapter's latest answers.
struct AdapterState {
  /// Whether ADL_Adapter_Active_Get answered, and what: active is 1 only
  /// when the library said exactly 1.
  bool activeKnown = false;
  bool active = false;
  /// The temperature call's status (0: read) and, when 0, its reading in
  /// thousandths of a degree Celsius.
  std::int32_t temperatureStatus = 0;
  std::int32_t milliDegrees = 0;
};

/// Everything one exposition shows.
struct MetricsView {
  /// The library was loaded, initialised and its adapters listed.
  bool up = false;
  /// The file name of the module that answered (valid UTF-8); empty when
  /// none did.
  std::string module;
  /// One entry per adapter, in position order; `states` has as many, of
  /// which only those of adapters with readings are shown.
  const std::vector<AdapterSeries>* adapters = nullptr;
  const std::vector<AdapterState>* states = nullptr;
  /// Since the exporter started: how many times the process that calls the
  /// display library crashed, and how many times it was ended because a
  /// call did not return.
  std::uint64_t libraryCrashes = 0;
  std::uint64_t libraryHangs = 0;
};

/// The exposition: every family with its HELP and TYPE lines, then its
/// samples, no timestamps; the text ends with a line feed. Without `up`,
/// no adapter series: only the exporter's build, gputrace_up, the module
/// that answered (when one did) and the library's crash and hang counters.
std::string FormatMetrics(const MetricsView& view);

/// The version the exporter was built as, which gputrace_exporter_build_info
/// gives.
extern const char kExporterVersion[];

/// The family process_start_time_seconds, the exporter's start as seconds
/// since 1970 (UTC), which only HTTP gives: in a textfile it would clash
/// with the collector's own series of that name.
std::string FormatProcessStartTime(std::chrono::system_clock::time_point start);

/// A label value as the format quotes it: `\` as `\\`, `"` as `\"` and a
/// line feed as `\n`. The text must already be valid UTF-8.
std::string EscapeLabelValue(std::string_view value);

/// Thousandths of a degree as decimal degrees with no more digits than
/// needed: 41500 -> "41.5", 41000 -> "41", -500 -> "-0.5".
std::string FormatMilliDegrees(std::int32_t milliDegrees);

#endif  // GPUTRACE_EXPORTER_METRICS_TEXT_H
