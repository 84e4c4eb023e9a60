#include "exporter/metrics_text.h"

#include <cstdlib>

#ifndef GPUTRACE_VERSION
#error "GPUTRACE_VERSION is set by the build"
#endif

const char kExporterVersion[] = GPUTRACE_VERSION;

namespace {

void AppendFamilyHeader(std::string& text, const char* name, const char* help,
                        const char* type = "gauge") {
  text.append("# HELP ").append(name).append(" ").append(help).append("\n");
  text.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void AppendLabel(std::string& text, const char* name, std::string_view value) {
  if (text.back() != '{') {
    text.push_back(',');
  }
  text.append(name).append("=\"").append(EscapeLabelValue(value)).append("\"");
}

// name{udid="…"} VALUE
void AppendSample(std::string& text, const char* name, const AdapterSeries& series,
                  std::string_view value) {
  text.append(name).append(series.labels).append(" ").append(value).append("\n");
}

void AppendAdapterFamilies(std::string& text, const std::vector<AdapterSeries>& adapters,
                           const std::vector<AdapterState>& states) {
  AppendFamilyHeader(text, "gputrace_adapter_info",
                     "Each adapter's identity as the display library reports it.");
  for (const AdapterSeries& series : adapters) {
    text.append(series.infoLine);
  }
  AppendFamilyHeader(text, "gputrace_adapter_active",
                     "Whether the display library says the adapter is active (1) or not (0).");
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    if (adapters[i].HasReadings() && states[i].activeKnown) {
      AppendSample(text, "gputrace_adapter_active", adapters[i], states[i].active ? "1" : "0");
    }
  }
  AppendFamilyHeader(text, "gputrace_adapter_temperature_celsius",
                     "The adapter's last temperature reading, present only when it succeeded.");
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    if (adapters[i].HasReadings() && states[i].temperatureStatus == 0) {
      AppendSample(text, "gputrace_adapter_temperature_celsius", adapters[i],
                   FormatMilliDegrees(states[i].milliDegrees));
    }
  }
  AppendFamilyHeader(text, "gputrace_adapter_temperature_status",
                     "The display library's status of the last temperature reading: 0 read; "
                     "any other code (asleep, no sensor, gone) is the library's own, explained "
                     "under TEMPERATURE STATUSES in gputrace(1) (on Windows, under \"Not "
                     "available\" in README.txt).");
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    if (!adapters[i].HasReadings()) {
      continue;
    }
    AppendSample(text, "gputrace_adapter_temperature_status", adapters[i],
                 std::to_string(states[i].temperatureStatus));
  }
}

AdapterSeries PrepareOneAdapter(const AdapterLabels& labels, bool hasReadings) {
  AdapterSeries series;
  if (hasReadings) {
    series.labels = "{";
    if (labels.udid.empty()) {
      AppendLabel(series.labels, "adapter", labels.adapter);
    }
    AppendLabel(series.labels, "udid", labels.udid);
    series.labels.append("}");
  }
  series.infoLine = "gputrace_adapter_info{";
  AppendLabel(series.infoLine, "adapter", labels.adapter);
  AppendLabel(series.infoLine, "udid", labels.udid);
  AppendLabel(series.infoLine, "name", labels.name);
  AppendLabel(series.infoLine, "display", labels.display);
  AppendLabel(series.infoLine, "pnp", labels.pnp);
  AppendLabel(series.infoLine, "vendor_id", labels.vendorId);
  AppendLabel(series.infoLine, "bus", labels.bus);
  AppendLabel(series.infoLine, "device", labels.device);
  AppendLabel(series.infoLine, "function", labels.function);
  AppendLabel(series.infoLine, "driver", labels.driver);
  series.infoLine.append("} 1\n");
  return series;
}

}  // namespace

std::vector<AdapterSeries> PrepareAdapterSeries(const std::vector<AdapterLabels>& adapters) {
  std::vector<AdapterSeries> series;
  series.reserve(adapters.size());
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    bool first = true;
    for (std::size_t earlier = 0; earlier < i && first && !adapters[i].udid.empty(); ++earlier) {
      first = adapters[earlier].udid != adapters[i].udid;
    }
    series.push_back(PrepareOneAdapter(adapters[i], first));
  }
  return series;
}

std::string EscapeLabelValue(std::string_view value) {
  std::string escaped;
  escaped.reserve(value.size());
  for (const char c : value) {
    if (c == '\\') {
      escaped.append("\\\\");
    } else if (c == '"') {
      escaped.append("\\\"");
    } else if (c == '\n') {
      escaped.append("\\n");
    } else {
      escaped.push_back(c);
    }
  }
  return escaped;
}

std::string FormatMilliDegrees(std::int32_t milliDegrees) {
  // In 64 bits, so that the lowest 32-bit value has a magnitude too.
  const std::int64_t value = milliDegrees;
  const std::int64_t magnitude = std::llabs(value);
  std::string text = value < 0 ? "-" : "";
  text.append(std::to_string(magnitude / 1000));
  std::int64_t fraction = magnitude % 1000;
  if (fraction != 0) {
    std::string digits = std::to_string(fraction + 1000).substr(1);
    digits.erase(digits.find_last_not_of('0') + 1);
    text.append(".").append(digits);
  }
  return text;
}

std::string FormatMetrics(const MetricsView& view) {
  std::string text;
  // Room for the families' heads and each adapter's samples, so that the
  // text is allocated once.
  constexpr std::size_t kHeadsSize = 2048;
  std::size_t size = kHeadsSize;
  if (view.adapters != nullptr) {
    for (const AdapterSeries& series : *view.adapters) {
      size += series.infoLine.size() + 4 * (series.labels.size() + 48);
    }
  }
  text.reserve(size);
  AppendFamilyHeader(text, "gputrace_exporter_build_info",
                     "The version gputrace-exporter was built as.");
  text.append("gputrace_exporter_build_info{");
  AppendLabel(text, "version", kExporterVersion);
  text.append("} 1\n");
  AppendFamilyHeader(text, "gputrace_up",
                     "Whether the display library was loaded, initialised and its adapters "
                     "listed (1) or not (0).");
  text.append(view.up ? "gputrace_up 1\n" : "gputrace_up 0\n");
  if (!view.module.empty()) {
    AppendFamilyHeader(text, "gputrace_library_info", "The display library module that answered.");
    text.append("gputrace_library_info{");
    AppendLabel(text, "module", view.module);
    text.append("} 1\n");
  }
  AppendFamilyHeader(text, "gputrace_library_crashes_total",
                     "How many times the process that calls the display library crashed since "
                     "the exporter started.",
                     "counter");
  text.append("gputrace_library_crashes_total ")
      .append(std::to_string(view.libraryCrashes))
      .append("\n");
  AppendFamilyHeader(text, "gputrace_library_hangs_total",
                     "How many times the process that calls the display library was ended "
                     "because a call did not return, since the exporter started.",
                     "counter");
  text.append("gputrace_library_hangs_total ")
      .append(std::to_string(view.libraryHangs))
      .append("\n");
  if (!view.up || view.adapters == nullptr || view.states == nullptr) {
    return text;
  }
  AppendFamilyHeader(text, "gputrace_adapters", "How many adapters the display library listed.");
  text.append("gputrace_adapters ").append(std::to_string(view.adapters->size())).append("\n");
  if (!view.adapters->empty()) {
    AppendAdapterFamilies(text, *view.adapters, *view.states);
  }
  return text;
}

std::string FormatProcessStartTime(std::chrono::system_clock::time_point start) {
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch()).count();
  std::string text;
  AppendFamilyHeader(text, "process_start_time_seconds",
                     "When the exporter started, in seconds since 1970 (UTC).");
  // The milliseconds as three digits after the point, without printf's
  // length modifiers, which not every C library of the Windows builds takes.
  const std::string fraction = std::to_string(1000 + milliseconds % 1000).substr(1);
  const std::string value = std::to_string(milliseconds / 1000) + "." + fraction;
  text.append("process_start_time_seconds ").append(value).append("\n");
  return text;
}
