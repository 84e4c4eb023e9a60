#include "exporter/library_session.h"

#include <string_view>

#include "display_library/library_text.h"
#include "exporter/label_text.h"
#include "inventory/adapter_table.h"
#include "monitor/temperature.h"

namespace {

std::string FileName(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return LibraryTextToUtf8(
      ShowText(slash == std::string_view::npos ? path : path.substr(slash + 1), kAdlTextFieldSize));
}

std::string Label(const char (&field)[kAdlTextFieldSize]) {
  return LibraryTextToUtf8(ShowText(field).text);
}

AdapterLabels LabelsOf(std::int32_t position, const AdapterInfoRecord& record) {
  AdapterLabels labels;
  labels.adapter = std::to_string(position);
  labels.udid = Label(record.udid);
  labels.name = Label(record.adapterName);
  labels.display = Label(record.displayName);
  labels.pnp = Label(record.pnpString);
  labels.vendorId = std::to_string(record.vendorId);
  labels.bus = std::to_string(record.busNumber);
  labels.device = std::to_string(record.deviceNumber);
  labels.function = std::to_string(record.functionNumber);
  labels.driver = Label(record.driverPathExt);
  return labels;
}

}  // namespace

LibrarySession::LibrarySession(Platform& platform, TextSink& errors)
    : crashNaming_(platform), observing_(crashNaming_) {
  NullSink nowhere;
  TraceOutput output(nowhere, nowhere, errors);
  library_ = BindDisplayLibrary(platform, output);
  if (library_) {
    module_ = FileName(library_->module.path);
    ListAdapters(output);
  }
}

LibrarySession::~LibrarySession() {
  if (library_) {
    TeardownDisplayLibrary(library_->entryPoints);
  }
}

void LibrarySession::ListAgain(TextSink& errors) {
  if (!library_) {
    return;
  }
  NullSink nowhere;
  TraceOutput output(nowhere, nowhere, errors);
  up_ = false;
  adapters_.clear();
  series_ = std::make_shared<std::vector<AdapterSeries>>();
  const std::int32_t status =
      CallLibrary(kAdlMainControlCreate, kNoAdapter, library_->entryPoints.ADL_Main_Control_Create,
                  &AdlAllocate, 1);
  if (status != 0) {
    SayCallFailed(library_->module, kAdlMainControlCreate, "initialisation", status, output);
    return;
  }
  ListAdapters(output);
}

void LibrarySession::ListAdapters(TraceOutput& output) {
  const AdlEntryPoints& adl = library_->entryPoints;
  std::int32_t adapterCount = 0;
  const std::int32_t status = CountAdapters(adl, adapterCount);
  if (status != 0) {
    SayCallFailed(library_->module, kAdlAdapterNumberOfAdaptersGet, "adapter count", status,
                  output);
    return;
  }
  if (adapterCount > 0) {
    const AdapterInfoTable table = FetchAdapterInfo(adl, adapterCount);
    if (table == nullptr) {
      output.ToStandardError(
          "gputrace-exporter: cannot allocate the adapter information table for %d adapters\n",
          adapterCount);
      return;
    }
    adapters_.reserve(static_cast<std::size_t>(adapterCount));
    for (std::int32_t position = 0; position < adapterCount; ++position) {
      adapters_.push_back(LabelsOf(position, table[position]));
    }
    *series_ = PrepareAdapterSeries(adapters_);
  }
  up_ = true;
}

std::vector<AdapterState> LibrarySession::Read() {
  std::vector<AdapterState> states(up_ ? adapters_.size() : 0);
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (!(*series_)[i].HasReadings()) {
      continue;
    }
    const auto position = static_cast<std::int32_t>(i);
    const AdlEntryPoints& adl = library_->entryPoints;
    std::int32_t active = 0;
    states[i].activeKnown = CallLibrary(kAdlAdapterActiveGet, position, adl.ADL_Adapter_Active_Get,
                                        position, &active) == 0;
    states[i].active = active == 1;
    const TemperatureReading reading = ReadTemperature(adl, position);
    states[i].temperatureStatus = reading.status;
    states[i].milliDegrees = reading.record.temperature;
  }
  return states;
}

ReadingRound LibrarySession::Round() {
  ReadingRound round;
  round.up = up_;
  round.module = module_;
  round.adapters = series_;
  round.states = Read();
  return round;
}

MetricsCache::MetricsCache(ReadingSource& source, Clock clock)
    : source_(source), clock_(std::move(clock)) {}

std::shared_ptr<const std::string> MetricsCache::Metrics() {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto now = clock_();
  if (!lastRound_ || now - *lastRound_ >= kReadingSpacing) {
    const ReadingRound round = source_.Round();
    static const std::vector<AdapterSeries> noAdapters;
    MetricsView view;
    view.up =
        round.up && round.adapters != nullptr && round.adapters->size() == round.states.size();
    view.module = round.module;
    view.adapters = round.adapters != nullptr ? round.adapters.get() : &noAdapters;
    view.states = &round.states;
    view.libraryCrashes = round.crashes;
    view.libraryHangs = round.hangs;
    text_ = std::make_shared<const std::string>(FormatMetrics(view));
    lastRound_ = now;
  }
  return text_;
}
