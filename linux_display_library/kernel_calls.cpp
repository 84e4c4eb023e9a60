#include "kernel_calls.h"

#include <unistd.h>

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

// sysfs regenerates an attribute's text on every read from offset 0, so
// pread at 0 on a descriptor opened once gives a fresh value each time.
// A value that fills the buffer may have been cut short and is refused.
template <std::size_t Size>
std::optional<std::string_view> ReadFresh(const Descriptor& file, char (&buffer)[Size]) {
  const ssize_t length = pread(file.Get(), buffer, Size, 0);
  if (length < 0 || static_cast<std::size_t>(length) == Size) {
    return std::nullopt;
  }
  return std::string_view(buffer, static_cast<std::size_t>(length));
}

// What the device's power/runtime_status allows now.
struct PowerCheck {
  std::int32_t status = kStatusOk;
  bool canSleep = false;  // reading it may keep it awake
};

// A device without runtime power management never sleeps; one whose status
// cannot be read, or reads "error", might, and is not risked. A driver may
// wake a device that is suspending in order to answer.
PowerCheck CheckPower(const DrmCard& card) {
  if (!card.powerStatus.IsOpen()) {
    return {kStatusOk, false};
  }
  char buffer[32];
  const std::optional<std::string_view> text = ReadFresh(card.powerStatus, buffer);
  const std::string_view status = text ? WithoutLineEnd(*text) : std::string_view();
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

SensorReading ReadHwmon(const DrmCard& card) {
  char buffer[32];
  const std::optional<std::string_view> text = ReadFresh(card.sensor, buffer);
  const std::optional<std::int32_t> value = text ? ParseDecimalInt32(*text) : std::nullopt;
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

SensorReading ReadSensor(DrmCard& card, bool neverSleeps) {
  return card.sensorKind == SensorKind::kNvml ? ReadNvml(card, neverSleeps) : ReadHwmon(card);
}

}  // namespace

std::int32_t Create() {
  Destroy();
  std::optional<std::vector<DrmCard>> cards = FindDrmCards();
  if (!cards) {
    return kStatusFailure;
  }
  State().cards = std::move(*cards);
  State().created = true;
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
  const std::vector<DrmCard>& cards = State().cards;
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
  *adapterId = AdapterIdOf(card->address);
  return kStatusOk;
}

std::int32_t AdapterActive(std::int32_t position, std::int32_t* active) {
  const DrmCard* card = CardAt(position);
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
  if (card->lastReading.status != kStatusOk) {
    return card->lastReading.status;
  }
  reading->temperature = card->lastReading.milliDegrees;
  return kStatusOk;
}

}  // namespace kernel
