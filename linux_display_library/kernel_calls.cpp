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

// What a read of an attribute through a descriptor opened once gave: its
// text, or nothing, and then whether the file is gone.
struct FreshText {
  std::optional<std::string_view> text;
  bool gone = false;
};

// An attribute whose device or driver the kernel removed fails every read
// through a descriptor opened before with ENODEV; a driver may say the same
// with ENXIO or ENOENT. A descriptor already closed for that is gone too.
bool IsGone(int error) { return error == ENODEV || error == ENXIO || error == ENOENT; }

// sysfs regenerates an attribute's text on every read from offset 0, so
// pread at 0 on a descriptor opened once gives a fresh value each time.
// A value that fills the buffer may have been cut short and is refused.
template <std::size_t Size>
FreshText ReadFresh(const Descriptor& file, char (&buffer)[Size]) {
  if (!file.IsOpen()) {
    return {std::nullopt, true};
  }
  const ssize_t length = pread(file.Get(), buffer, Size, 0);
  if (length < 0) {
    return {std::nullopt, IsGone(errno)};
  }
  if (static_cast<std::size_t>(length) == Size) {
    return {std::nullopt, false};
  }
  return {std::string_view(buffer, static_cast<std::size_t>(length)), false};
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
  *adapterId = AdapterIdOf(card->address);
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
