// Runs the whole trace in-process, with every answer of the display library,
// the modules on offer, the keystroke and the interrupt taken from the input.
// The sanitizers watch the run; the target checks that no line outgrows the
// widest its message format can print, that the log starts with its header
// and that a completed run's log ends with the summary.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "app/run_trace.h"
#include "fakes.h"

namespace {

constexpr std::int32_t kMostAdapters = 8;
// FakePlatform keeps every keystroke check in its events, so a few suffice.
constexpr int kMostChecksBeforeKey = 4;
// One answer for the first reading and one per pass of the live display.
constexpr int kMostReadings = kMostChecksBeforeKey + 2;

// A reading shows an int32 divided by 1000 as a float, which holds every
// whole number below 2^24 exactly, so "%.1f" and "%.2f" print no wider than
// the quotient of INT32_MIN.
static_assert(std::numeric_limits<std::int32_t>::min() / 1000 == -2147483, "widest degrees");
static_assert(2147483 < (1 << 24), "whole degrees are exact in a float");
constexpr std::size_t kWidestInt = sizeof "-2147483648" - 1;
constexpr std::size_t kWidestOneDecimal = sizeof "-2147483.0" - 1;
constexpr std::size_t kWidestTwoDecimals = sizeof "-2147483.00" - 1;

// The widest line a single-line message format can print, its "\n" included.
constexpr std::size_t Widest(std::string_view format) {
  std::size_t width = 0;
  while (!format.empty()) {
    std::size_t consumed = 1;
    std::size_t printed = 1;
    if (format.substr(0, 2) == "%d") {
      consumed = 2, printed = kWidestInt;
    } else if (format.substr(0, 2) == "%s") {
      consumed = 2, printed = kAdlTextFieldSize;
    } else if (format.substr(0, 4) == "%.1f") {
      consumed = 4, printed = kWidestOneDecimal;
    } else if (format.substr(0, 4) == "%.2f") {
      consumed = 4, printed = kWidestTwoDecimals;
    }
    format.remove_prefix(consumed);
    width += printed;
  }
  return width;
}

// A 23-column label and a whole text area: no message prints a longer line.
constexpr std::size_t kLongestLine = Widest("UD ID                  %s\n");
// The temperature messages also print an adapter's position, which stays
// below kMostAdapters here and so takes one column.
static_assert(kMostAdapters <= 10, "positions are single digits");
constexpr std::size_t kFirstReadingLine = Widest(" -- Adapter 0 = %.1f (size %d)\n");
constexpr std::size_t kFailedReadingLine =
    Widest(" -- Adapter 0 = 0 (Not available t:%d s:%d, error %d)\n");
// "\260" is the degree sign's single byte.
constexpr std::size_t kLiveLine =
    Widest("Adapter 0 : %.2f \260C - min: %.2f \260C - max %.2f \260C\n");
constexpr std::size_t kSummaryLine =
    Widest("Adapter 0 : Last read %.2f \260C - min: %.2f \260C - max %.2f \260C\n");

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "run_trace_fuzzer: %s\n", what);
  std::abort();
}

// Collects a destination's text and stops at the first line longer than its
// message can make it. Every message is one format's output, and only the
// temperature messages begin as below, so a message's start picks its bound.
class CheckedSink : public TextSink {
 public:
  explicit CheckedSink(std::size_t temperatureLine) : temperatureLine_(temperatureLine) {}

  void Write(std::string_view message) override {
    const std::size_t longest = LongestLineOf(message);
    for (const char byte : message) {
      column_ = byte == '\n' ? 0 : column_ + 1;
      if (column_ + 1 > longest) {
        Fail("a line is longer than its message format can print");
      }
    }
    text_.append(message);
  }

  const std::string& Text() const { return text_; }

 private:
  std::size_t LongestLineOf(std::string_view message) const {
    if (message.substr(0, 12) == " -- Adapter ") {
      return message.find(" (Not available ") == std::string_view::npos ? kFirstReadingLine
                                                                        : kFailedReadingLine;
    }
    if (message.size() > 8 && message.substr(0, 8) == "Adapter " && message[8] >= '0' &&
        message[8] <= '9') {
      return temperatureLine_;
    }
    return kLongestLine;
  }

  std::size_t temperatureLine_;
  std::size_t column_ = 0;
  std::string text_;
};

// Mostly success, so that runs get far; now and then any status at all.
std::int32_t Status(FuzzedDataProvider& input) {
  return input.ConsumeIntegralInRange(0, 7) == 7 ? input.ConsumeIntegral<std::int32_t>() : 0;
}

// Each choice's smallest value is the ordinary case, which is also what an
// exhausted input yields: both modules load, nothing is missing, no interrupt.
void SetUpPlatform(FuzzedDataProvider& input, FakePlatform& platform) {
  static constexpr const char* kEntryPoints[] = {
      "ADL_Overdrive5_Temperature_Get", "ADL_Main_Control_Create",
      "ADL_Main_Control_Destroy",       "ADL_Adapter_NumberOfAdapters_Get",
      "ADL_Adapter_AdapterInfo_Get",    "ADL_Adapter_ID_Get",
      "ADL_Adapter_Active_Get"};
  static constexpr const char* kEvents[] = {"", "pause", "cls", "key?", "sleep 2000"};
  const int absent = input.ConsumeIntegralInRange(0, 3);
  platform.loadableModules.clear();
  if ((absent & 1) == 0) platform.loadableModules.insert("atiadlxx.dll");
  if ((absent & 2) == 0) platform.loadableModules.insert("atiadlxy.dll");
  const std::size_t missing =
      input.ConsumeIntegralInRange<std::size_t>(0, 2 * std::size(kEntryPoints));
  if (missing > 0 && missing <= std::size(kEntryPoints)) {
    platform.missingEntryPoints.insert(kEntryPoints[missing - 1]);
  }
  platform.checksBeforeKey = input.ConsumeIntegralInRange(0, kMostChecksBeforeKey);
  platform.interruptAt = input.PickValueInArray(kEvents);
  platform.interruptAtOccurrence = input.ConsumeIntegralInRange(1, kMostChecksBeforeKey + 2);
}

// A few adapters, a negative count, a count whose table cannot be served, or
// a failed query.
FakeDisplayLibrary::Answer AdapterCount(FuzzedDataProvider& input) {
  using Limits = std::numeric_limits<std::int32_t>;
  constexpr std::int32_t kUntabulable = Limits::max() / std::int32_t{sizeof(AdapterInfoRecord)} + 1;
  switch (const std::int32_t choice = input.ConsumeIntegralInRange(0, kMostAdapters + 3)) {
    case kMostAdapters + 1:
      return {0, input.ConsumeIntegralInRange(Limits::min(), -1)};
    case kMostAdapters + 2:
      return {0, input.ConsumeIntegralInRange(kUntabulable, Limits::max())};
    case kMostAdapters + 3:
      return {input.ConsumeIntegral<std::int32_t>(), 0};
    default:
      return {0, choice};
  }
}

void AnswerForAdapter(FuzzedDataProvider& input, std::int32_t position,
                      FakeDisplayLibrary& library) {
  AdapterInfoRecord record{};
  const std::vector<std::uint8_t> bytes = input.ConsumeBytes<std::uint8_t>(sizeof record);
  std::copy(bytes.begin(), bytes.end(), reinterpret_cast<std::uint8_t*>(&record));
  library.records.push_back(record);
  library.adapterIds[position] = {Status(input), input.ConsumeIntegral<std::int32_t>()};
  library.activeFlags[position] = {Status(input), input.ConsumeIntegral<std::int32_t>()};
  std::vector<FakeDisplayLibrary::Reading>& readings = library.temperatures[position];
  readings.resize(input.ConsumeIntegralInRange<std::size_t>(0, kMostReadings));
  for (FakeDisplayLibrary::Reading& reading : readings) {
    reading.status = Status(input);
    reading.record.size = input.ConsumeIntegral<std::int32_t>();
    reading.record.temperature = input.ConsumeIntegral<std::int32_t>();
  }
}

// The summary is the last thing written: its heading, then one line per
// adapter in position order.
bool EndsWithSummary(const std::string& log, std::int32_t adapterCount) {
  const std::string heading = "\nAdapters temperatures\n---------------------\n";
  std::size_t line = log.rfind(heading);
  if (line == std::string::npos) {
    return false;
  }
  line += heading.size();
  for (std::int32_t position = 0; position < adapterCount; ++position) {
    const std::string start = "Adapter " + std::to_string(position) + " : Last read ";
    const std::size_t end = log.find('\n', line);
    if (end == std::string::npos || log.compare(line, start.size(), start) != 0) {
      return false;
    }
    line = end + 1;
  }
  return line == log.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  FakePlatform platform;
  SetUpPlatform(input, platform);
  FakeDisplayLibrary library;
  library.createStatus = Status(input);
  library.adapterCount = AdapterCount(input);
  const std::int32_t count = library.adapterCount.value;
  const std::int32_t adapterCount = count > 0 && count <= kMostAdapters ? count : 0;
  for (std::int32_t position = 0; position < adapterCount; ++position) {
    AnswerForAdapter(input, position, library);
  }

  CheckedSink console(kLiveLine);
  CheckedSink log(kSummaryLine);
  TraceOutput output(console, log);
  const RunOutcome outcome = RunTrace(platform, output);

  if (log.Text().rfind("Begin trace\n-----------\n", 0) != 0) {
    Fail("the log does not start with its header");
  }
  if (outcome == RunOutcome::Completed && !EndsWithSummary(log.Text(), adapterCount)) {
    Fail("a completed run's log does not end with the summary");
  }
  return 0;
}
