// What one temperature call of the kernel display library costs: the call
// the program makes for every adapter in every pass of the live display. It
// runs on a umockdev test bed (run this program under umockdev-wrapper), so
// the two reads are of ordinary files rather than of a driver's sensor; the
// figure is the library's own work and the system calls, without the
// driver's. An asleep adapter costs one read, an awake one two; an awake
// adapter under runtime power management costs one read between the reads
// of its sensor, which its read spacing allows once per autosuspend delay
// plus a second (so almost every call of the benchmark).

#include <benchmark/benchmark.h>

#include <cstdint>

#include "kernel_calls.h"
#include "test_bed.h"

namespace {

void TemperatureCall(benchmark::State& state, const char* runtimeStatus, const char* control,
                     std::int32_t expected) {
  kernel::TestBed bed;
  kernel::PciCard card;
  card.runtimeStatus = runtimeStatus;
  card.powerControl = control;
  card.autosuspendDelay = "5000";
  card.hwmons = {kernel::Hwmon{0, std::string("45000"), {}}};
  if (!bed.Add(kernel::RecordOf(card)) || kernel::Create() != kernel::kStatusOk) {
    state.SkipWithError("the test bed could not be read; run under umockdev-wrapper");
    return;
  }
  TemperatureRecord reading{};
  for (auto _ : state) {
    const std::int32_t status = kernel::Temperature(0, &reading);
    benchmark::DoNotOptimize(status);
    if (status != expected) {
      state.SkipWithError("unexpected status");
      break;
    }
  }
  kernel::Destroy();
}

void AwakeAdapter(benchmark::State& state) { TemperatureCall(state, "active", "on", 0); }
void AwakeAdapterBetweenSpacedReads(benchmark::State& state) {
  TemperatureCall(state, "active", "auto", 0);
}
void AsleepAdapter(benchmark::State& state) {
  TemperatureCall(state, "suspended", "auto", kernel::kStatusAsleep);
}

BENCHMARK(AwakeAdapter);
BENCHMARK(AwakeAdapterBetweenSpacedReads);
BENCHMARK(AsleepAdapter);

}  // namespace
