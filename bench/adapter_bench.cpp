// What each adapter costs the two phases that grow with the adapter count:
// the inventory report and one pass of the live display, at 1, 100 and
// 10,000 adapters. The entry points below answer at once from memory and the
// console and log only count what they are given, so the figures are the
// program's own work per adapter; "sec/adapter" should stay flat as the
// count grows.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "display_library/display_library.h"
#include "inventory/inventory.h"
#include "monitor/monitor.h"
#include "output/trace_output.h"

namespace {

// The entry points are plain functions, so the machine they describe is
// file-wide.
std::vector<AdapterInfoRecord> machine;
std::int32_t temperatureCalls = 0;

void CopyText(char (&field)[kAdlTextFieldSize], const char* text) {
  std::strncpy(field, text, kAdlTextFieldSize - 1);
}

// Every adapter has a complete identity with texts as long as a real card's,
// so that each line of its block has something to format.
AdapterInfoRecord IdentityOf(std::int32_t position) {
  AdapterInfoRecord record{};
  record.size = static_cast<std::int32_t>(sizeof(AdapterInfoRecord));
  record.adapterIndex = position;
  record.busNumber = 3 + position;
  record.exist = 1;
  record.present = 1;
  record.osDisplayIndex = position;
  record.vendorId = 7777;
  CopyText(record.udid, "PCI_VEN_1E61&DEV_0480&SUBSYS_24801E61&REV_C1_4&2A9F1C3&0&0008");
  CopyText(record.adapterName, "Simulated Graphics SX-480");
  CopyText(record.displayName, "\\\\.\\DISPLAY1");
  CopyText(record.driverPath,
           "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
           "{4d36e968-e325-11ce-bfc1-08002be10318}\\0000");
  CopyText(record.driverPathExt,
           "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Video\\"
           "{5b8e2a14-7c3d-4f60-9a1e-0d2c4b6f8e31}\\0000");
  CopyText(record.pnpString, "PCI\\VEN_1E61&DEV_0480&SUBSYS_24801E61&REV_C1");
  return record;
}

void SetUpMachine(std::int32_t adapterCount) {
  machine.clear();
  for (std::int32_t position = 0; position < adapterCount; ++position) {
    machine.push_back(IdentityOf(position));
  }
}

std::int32_t GPUTRACE_CDECL NumberOfAdapters(std::int32_t* count) {
  *count = static_cast<std::int32_t>(machine.size());
  return 0;
}

std::int32_t GPUTRACE_CDECL AdapterInfo(AdapterInfoRecord* table, std::int32_t tableBytes) {
  const std::size_t fits = static_cast<std::size_t>(tableBytes) / sizeof(AdapterInfoRecord);
  std::memcpy(table, machine.data(), std::min(fits, machine.size()) * sizeof(AdapterInfoRecord));
  return 0;
}

std::int32_t GPUTRACE_CDECL AdapterId(std::int32_t position, std::int32_t* adapterId) {
  *adapterId = 38016 + position;
  return 0;
}

std::int32_t GPUTRACE_CDECL AdapterActive(std::int32_t, std::int32_t* active) {
  *active = 1;
  return 0;
}

// Readings wander between 45 and 52 degrees, so the statistics move now and
// then as a working card's do.
std::int32_t GPUTRACE_CDECL Temperature(std::int32_t, std::int32_t, TemperatureRecord* record) {
  record->size = static_cast<std::int32_t>(sizeof(TemperatureRecord));
  record->temperature = 45000 + (temperatureCalls++ % 8) * 1000;
  return 0;
}

// Initialisation and teardown are not part of the phases measured here.
AdlEntryPoints EntryPoints() {
  AdlEntryPoints adl;
  adl.ADL_Overdrive5_Temperature_Get = &Temperature;
  adl.ADL_Adapter_NumberOfAdapters_Get = &NumberOfAdapters;
  adl.ADL_Adapter_AdapterInfo_Get = &AdapterInfo;
  adl.ADL_Adapter_ID_Get = &AdapterId;
  adl.ADL_Adapter_Active_Get = &AdapterActive;
  return adl;
}

/// Drops the text and keeps its length, so the bytes each adapter costs show
/// beside its time.
class CountingSink : public TextSink {
 public:
  void Write(std::string_view text) override { bytes += text.size(); }
  std::size_t bytes = 0;
};

// One benchmark's machine of `state.range(0)` adapters, its entry points and
// a console and log that only count.
struct BenchMachine {
  explicit BenchMachine(const benchmark::State& state)
      : adapterCount(static_cast<std::int32_t>(state.range(0))) {
    SetUpMachine(adapterCount);
  }

  // Per adapter: the time, and the bytes each destination received.
  void ReportPerAdapter(benchmark::State& state) const {
    const double adapters = static_cast<double>(state.iterations()) * adapterCount;
    state.SetItemsProcessed(static_cast<std::int64_t>(adapters));
    state.counters["sec/adapter"] =
        benchmark::Counter(adapters, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["console B/adapter"] = static_cast<double>(console.bytes) / adapters;
    state.counters["log B/adapter"] = static_cast<double>(log.bytes) / adapters;
  }

  std::int32_t adapterCount;
  AdlEntryPoints adl = EntryPoints();
  CountingSink console;
  CountingSink log;
  TraceOutput output{console, log};
};

void InventoryReport(benchmark::State& state) {
  BenchMachine machine(state);
  for (auto _ : state) {
    std::optional<std::int32_t> reported =
        ReportInventory(machine.adl, LibraryModule{}, machine.output);
    benchmark::DoNotOptimize(reported);
  }
  machine.ReportPerAdapter(state);
}

void LiveDisplayPass(benchmark::State& state) {
  BenchMachine machine(state);
  std::optional<TemperatureTable> table =
      TakeFirstReading(machine.adl, machine.adapterCount, machine.output);
  if (!table) {
    state.SkipWithError("the temperature table could not be allocated");
    return;
  }
  machine.console.bytes = 0;
  machine.log.bytes = 0;
  for (auto _ : state) {
    ShowLivePass(machine.adl, *table, machine.output);
  }
  machine.ReportPerAdapter(state);
}

BENCHMARK(InventoryReport)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(LiveDisplayPass)->Arg(1)->Arg(100)->Arg(10000);

}  // namespace
