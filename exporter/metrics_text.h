#ifndef GPUTRACE_EXPORTER_METRICS_TEXT_H
#define GPUTRACE_EXPORTER_METRICS_TEXT_H

/// The one writer of Prometheus' text format (version 0.0.4) in the project:
/// HTTP and the textfile, on every system, send what it writes.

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
/// when the adapters are listed: the labels that each of its series has,
/// `{adapter="N",udid="…"}`, and its whole gputrace_adapter_info line.
struct AdapterSeries {
  std::string labels;
  std::string infoLine;
};

AdapterSeries PrepareAdapterSeries(const AdapterLabels& labels);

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
  /// One entry per adapter, in position order; `states` has as many.
  const std::vector<AdapterSeries>* adapters = nullptr;
  const std::vector<AdapterState>* states = nullptr;
};

/// The exposition: every family with its HELP and TYPE lines, then its
/// samples, no timestamps; the text ends with a line feed. Without `up`,
/// only gputrace_up (and the module that answered, when one did).
std::string FormatMetrics(const MetricsView& view);

/// A label value as the format quotes it: `\` as `\\`, `"` as `\"` and a
/// line feed as `\n`. The text must already be valid UTF-8.
std::string EscapeLabelValue(std::string_view value);

/// Thousandths of a degree as decimal degrees with no more digits than
/// needed: 41500 -> "41.5", 41000 -> "41", -500 -> "-0.5".
std::string FormatMilliDegrees(std::int32_t milliDegrees);

#endif  // GPUTRACE_EXPORTER_METRICS_TEXT_H
