#ifndef GPUTRACE_SIMULATED_DISPLAY_LIBRARY_THERMAL_MODEL_H
#define GPUTRACE_SIMULATED_DISPLAY_LIBRARY_THERMAL_MODEL_H

/// The drifting temperature of the built-in adapters, so that a monitoring run
/// against the simulated library looks like a real card under changing load:
/// the load wanders (new workloads now and then, plus jitter), the die
/// temperature follows idle + load x range with a thermal lag of tens of
/// seconds, and each reading adds a little sensor noise and is rounded to an
/// eighth of a degree. Readings taken about 2 s apart move by a fraction of a
/// degree to a few degrees.

#include <cstddef>
#include <cstdint>

namespace simulated {

/// The fixed character of one adapter.
struct ThermalProfile {
  double idleCelsius;
  /// Rise above idle at full load.
  double loadRangeCelsius;
  /// Seed of the adapter's own pseudo-random sequence, so runs repeat.
  std::uint64_t seed;
};

/// The evolving part. Plain data: it lives in memory obtained through the
/// program's allocation callback.
struct ThermalState {
  std::uint64_t randomState;
  /// Simulated time already accounted for, in seconds since StartThermal.
  double elapsedSeconds;
  /// Current load, 0 to 1.
  double load;
  /// Load level the current workload pulls towards.
  double workload;
  /// Die temperature before sensor noise.
  double celsius;
};

/// Number of built-in adapters that drift; positions 0 .. count-1.
constexpr std::size_t kDriftingAdapterCount = 2;

/// The profile of built-in adapter `position` (below kDriftingAdapterCount).
ThermalProfile DriftingProfile(std::size_t position);

/// A state at time 0 in thermal equilibrium with its starting load.
ThermalState StartThermal(const ThermalProfile& profile);

/// Advances the state to `secondsSinceStart` (earlier times change nothing)
/// and returns a sensor reading in thousandths of a degree Celsius.
std::int32_t ReadMilliCelsius(ThermalState& state, const ThermalProfile& profile,
                              double secondsSinceStart);

}  // namespace simulated

#endif  // GPUTRACE_SIMULATED_DISPLAY_LIBRARY_THERMAL_MODEL_H
