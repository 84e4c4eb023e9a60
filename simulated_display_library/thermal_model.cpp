#include "thermal_model.h"

#include <algorithm>
#include <cmath>

namespace simulated {
namespace {

// The model advances in fixed steps so its course depends only on elapsed
// time, not on how often the program happens to read it.
constexpr double kStepSeconds = 0.25;
// Beyond this gap the card has long settled; skipping the rest keeps a read
// after a very long pause cheap.
constexpr double kMaxCatchUpSeconds = 1200.0;
constexpr double kWorkloadChangesPerSecond = 1.0 / 40.0;
constexpr double kIdleWorkloadShare = 0.35;
constexpr double kLoadLagSeconds = 3.0;
constexpr double kLoadJitter = 0.04;
constexpr double kThermalLagSeconds = 25.0;
constexpr double kSensorNoiseCelsius = 0.25;
// Sensors report in eighths of a degree.
constexpr double kSensorStepsPerDegree = 8.0;

constexpr ThermalProfile kDriftingProfiles[kDriftingAdapterCount] = {
    {38.5, 41.0, 0x5EED0480u},
    {31.0, 33.5, 0x5EED0260u},
};

// splitmix64: tiny, and identical on every compiler, unlike the standard
// distributions.
double NextUniform(std::uint64_t& state) {
  state += 0x9E3779B97F4A7C15u;
  std::uint64_t mixed = state;
  mixed = (mixed ^ (mixed >> 30)) * 0xBF58476D1CE4E5B9u;
  mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EBu;
  mixed ^= mixed >> 31;
  return static_cast<double>(mixed >> 11) * 0x1.0p-53;
}

double NextSigned(std::uint64_t& state) { return NextUniform(state) * 2.0 - 1.0; }

double PickWorkload(std::uint64_t& randomState) {
  if (NextUniform(randomState) < kIdleWorkloadShare) {
    return 0.02 + 0.13 * NextUniform(randomState);
  }
  return 0.25 + 0.75 * NextUniform(randomState);
}

void Step(ThermalState& state, const ThermalProfile& profile) {
  if (NextUniform(state.randomState) < kWorkloadChangesPerSecond * kStepSeconds) {
    state.workload = PickWorkload(state.randomState);
  }
  const double loadFollow = 1.0 - std::exp(-kStepSeconds / kLoadLagSeconds);
  const double jitter = kLoadJitter * NextSigned(state.randomState);
  state.load =
      std::clamp(state.load + (state.workload - state.load) * loadFollow + jitter, 0.0, 1.0);
  const double target = profile.idleCelsius + state.load * profile.loadRangeCelsius;
  const double heatFollow = 1.0 - std::exp(-kStepSeconds / kThermalLagSeconds);
  state.celsius += (target - state.celsius) * heatFollow;
}

void Advance(ThermalState& state, const ThermalProfile& profile, double secondsSinceStart) {
  state.elapsedSeconds = std::max(state.elapsedSeconds, secondsSinceStart - kMaxCatchUpSeconds);
  while (state.elapsedSeconds + kStepSeconds <= secondsSinceStart) {
    Step(state, profile);
    state.elapsedSeconds += kStepSeconds;
  }
}

}  // namespace

ThermalProfile DriftingProfile(std::size_t position) { return kDriftingProfiles[position]; }

ThermalState StartThermal(const ThermalProfile& profile) {
  ThermalState state{};
  state.randomState = profile.seed;
  state.load = 0.05 + 0.2 * NextUniform(state.randomState);
  state.workload = PickWorkload(state.randomState);
  state.celsius = profile.idleCelsius + state.load * profile.loadRangeCelsius;
  return state;
}

std::int32_t ReadMilliCelsius(ThermalState& state, const ThermalProfile& profile,
                              double secondsSinceStart) {
  Advance(state, profile, secondsSinceStart);
  const double sensed = state.celsius + kSensorNoiseCelsius * NextSigned(state.randomState);
  const double steps = std::round(sensed * kSensorStepsPerDegree);
  return static_cast<std::int32_t>(steps * (1000.0 / kSensorStepsPerDegree));
}

}  // namespace simulated
