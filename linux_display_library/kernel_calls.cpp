#include "kernel_calls.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "drm_cards.h"
#include "nvml_binding.h"

namespace kernel {
namespace {

struct LibraryState {
  bool created = false;
  std::vector<DrmCard> cards;
};

LibraryState& State() {
  static LibraryState state;
  return state;
}

// Loaded once for the process, at the first read through it, and never
// unloaded; a Create after a Destroy finds it loaded.
NvmlLibrary& Nvml() {
  static NvmlLibrary library;
  return library;
}

DrmCard* CardAt(std::int32_t position) {
  LibraryState& state = State();
  if (position < 0 || static_cast<std::size_t>(position) >= state.cards.size()) {
    return nullptr;
  }
  return &state.cards[static_cast<std::size_t>(position)];
}

// What the device's power/runtime_status allows now.
struct PowerCheck {
  std::int32_t status = kStatusOk;
  bool canSleep = false;  // reading it may keep it awake
};

// A device without runtime power management never sleeps; one whose status
// cannot be read, or reads "error", might, and is not risked. A driver may
// wake a device that is suspending in order to answer. A device unplugged
// and added again has new power files, opened again once per call.
PowerCheck CheckPower(DrmCard& card) {
  if (!card.hasRuntimePm) {
    return {kStatusOk, false};
  }
  char buffer[32];
  FreshText read = ReadFresh(card.powerStatus, buffer);
  if (read.gone && OpenPowerFilesAgain(card)) {
    read = ReadFresh(card.powerStatus, buffer);
  }
  if (read.gone) {
    return {kStatusGone, true};
  }
  const std::string_view status = read.text ? WithoutLineEnd(*read.text) : std::string_view();
  if (status == "active") {
    return {kStatusOk, true};
  }
  if (status == "unsupported") {
    return {kStatusOk, false};
  }
  if (status == "suspended" || status == "suspending" || status == "resuming") {
    return {kStatusAsleep, true};
  }
  return {kStatusSensorUnreadable, true};
}

// A card whose driver let go of its hwmon folder (a reset, a re-bind) has
// its sensor looked for again, once per read; one found is read at once,
// the device having just been seen awake.
SensorReading ReadHwmon(DrmCard& card) {
  char buffer[32];
  FreshText read = ReadFresh(card.sensor, buffer);
  if (read.gone && FindSensorAgain(card)) {
    read = ReadFresh(card.sensor, buffer);
  }
  if (read.gone) {
    return {kStatusGone, 0};
  }
  const std::optional<std::int32_t> value =
      read.text ? ParseDecimalInt32(*read.text) : std::nullopt;
  return value ? SensorReading{kStatusOk, *value} : SensorReading{kStatusSensorUnreadable, 0};
}

SensorReading ReadNvml(DrmCard& card, bool keep) {
  SensorReading reading;
  switch (card.nvml.Temperature(Nvml(), card.busId.c_str(), keep, reading.milliDegrees)) {
    case NvmlOutcome::kRead:
      reading.status = kStatusOk;
      break;
    case NvmlOutcome::kUnavailable:
      reading.status = kStatusNoSensor;
      break;
    case NvmlOutcome::kFailed:
      reading.status = kStatusNvmlFailed;
      break;
  }
  return reading;
}

// The hottest of the zones that answered; a zone that failed is left out,
// and only when none answered does the reading fail.
SensorReading ReadZones(DrmCard& card) {
  const std::optional<std::int32_t> hottest = ReadHottest(card.zones);
  return hottest ? SensorReading{kStatusOk, *hottest} : SensorReading{kStatusSensorUnreadable, 0};
}

SensorReading ReadSensor(DrmCard& card, bool neverSleeps) {
  return card.sensorKind == SensorKind::kNvml ? ReadNvml(card, neverSleeps) : ReadHwmon(card);
}

// A failed reading writes nothing.
std::int32_t Answer(const SensorReading& last, TemperatureRecord& reading) {
  if (last.status == kStatusOk) {
    reading.temperature = last.milliDegrees;
  }
  return last.status;
}

}  // namespace

std::int32_t Create() {
  std::optional<std::vector<DrmCard>> cards = FindDrmCards();
  if (!cards) {
    Destroy();
    return kStatusFailure;
  }
  // A card found again at the same drm folder of the same device keeps what
  // it holds (its open files, NVML, its read spacing and last reading), so
  // that listing again reads no sensor, wakes nothing and initialises NVML
  // no more; the cards no longer found are closed as Destroy closes them.
  LibraryState& state = State();
  std::vector<bool> taken(state.cards.size(), false);
  for (DrmCard& found : *cards) {
    for (std::size_t index = 0; index < state.cards.size(); ++index) {
      DrmCard& held = state.cards[index];
      if (!taken[index] && !held.cardFolder.empty() && held.cardFolder == found.cardFolder &&
          held.deviceFolder == found.deviceFolder) {
        found = std::move(held);
        taken[index] = true;
        break;
      }
    }
  }
  state.cards = std::move(*cards);
  state.created = true;
  return kStatusOk;
}

std::int32_t Destroy() {
  LibraryState& state = State();
  const bool wasCreated = state.created;
  state.cards.clear();
  state.created = false;
  return wasCreated ? kStatusOk : kStatusFailure;
}

std::int32_t NumberOfAdapters(std::int32_t* count) {
  if (!State().created) {
    return kStatusFailure;
  }
  if (count == nullptr) {
    return kStatusNoSuchAdapter;
  }
  *count = static_cast<std::int32_t>(State().cards.size());
  return kStatusOk;
}

std::int32_t AdapterInfo(AdapterInfoRecord* table, std::int32_t tableBytes) {
  if (!State().created) {
    return kStatusFailure;
  }
  if (table == nullptr || tableBytes < 0) {
    return kStatusNoSuchAdapter;
  }
  const std::size_t fits = static_cast<std::size_t>(tableBytes) / sizeof(AdapterInfoRecord);
  std::vector<DrmCard>& cards = State().cards;
  for (std::size_t position = 0; position < fits && position < cards.size(); ++position) {
    AdapterInfoRecord& record = table[position];
    record = cards[position].identity;
    record.adapterIndex = static_cast<std::int32_t>(position);
    const std::string display = FirstConnectedDisplay(cards[position]);
    display.copy(record.displayName, kAdlTextFieldSize - 1);
  }
  return kStatusOk;
}

std::int32_t AdapterId(std::int32_t position, std::int32_t* adapterId) {
  const DrmCard* card = CardAt(position);
  if (card == nullptr || adapterId == nullptr) {
    return kStatusNoSuchAdapter;
  }
  *adapterId = card->adapterId;
  return kStatusOk;
}

std::int32_t AdapterActive(std::int32_t position, std::int32_t* active) {
  DrmCard* card = CardAt(position);
  if (card == nullptr || active == nullptr) {
    return kStatusNoSuchAdapter;
  }
  *active = AnyConnectorEnabled(*card) ? 1 : 0;
  return kStatusOk;
}

std::int32_t Temperature(std::int32_t position, TemperatureRecord* reading) {
  DrmCard* card = CardAt(position);
  if (card == nullptr || reading == nullptr) {
    return kStatusNoSuchAdapter;
  }
  if (card->sensorKind == SensorKind::kNone) {
    return kStatusNoSensor;
  }
  // A zone's sensor block is not the GPU: reading it wakes nothing, so
  // neither the GPU's power state nor a spacing holds it back.
  if (card->sensorKind == SensorKind::kZones) {
    card->lastReading = ReadZones(*card);
    return Answer(card->lastReading, *reading);
  }
  const PowerCheck power = CheckPower(*card);
  // NVML stays initialised for a card only while that keeps no sleeping
  // device awake: one that never sleeps, seen awake now.
  const bool neverSleeps = power.status == kStatusOk && !(power.canSleep && card->maySleep);
  if (!neverSleeps) {
    card->nvml.Release();
  }
  if (power.status != kStatusOk) {
    return power.status;
  }
  if (card->sensorKind == SensorKind::kUnopenable) {
    return kStatusSensorUnreadable;
  }
  const SpacingClock::time_point now = SpacingClock::now();
  if (!power.canSleep || card->spacing.MayRead(now)) {
    card->lastReading = ReadSensor(*card, neverSleeps);
    card->spacing.Read(now);
  }
  return Answer(card->lastReading, *reading);
}

}  // namespace kernel
