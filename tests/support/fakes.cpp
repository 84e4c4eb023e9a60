/*
 * Stands in for the display library's entry points and for the platform, so a test can script
 * every answer and then read back what was asked. Constructing a FakeDisplayLibrary makes it the
 * one instance that the plain entry-point functions reach through Current(), and destroying any
 * instance clears it, so only one may live at a time. Each entry point appends a text record of
 * its call to calls, then answers from the fields the test set. FakePlatform serves modules named
 * in loadableModules, resolves their entry points to Export() unless they are listed as missing,
 * and logs every wait, pause and clear as an event.
 */
#include "fakes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// A file-level pointer, because the entry points are plain functions with no context argument
// through which to reach the instance.
FakeDisplayLibrary* current = nullptr;

// Keeps the allocation callback it was handed, so a test can check what the caller passed.
std::int32_t GPUTRACE_CDECL Create(AdlAllocateCallback allocate, std::int32_t connectedOnly) {
  FakeDisplayLibrary& library = FakeDisplayLibrary::Current();
  library.calls.push_back("Create(" + std::to_string(connectedOnly) + ")");
  library.allocateGiven = allocate;
  return library.createStatus;
}

std::int32_t GPUTRACE_CDECL Destroy() {
  FakeDisplayLibrary::Current().calls.push_back("Destroy()");
  return 0;
}

// Writes the value only on status 0, so after a failed query the caller's variable holds whatever
// it held before.
std::int32_t Answer(const FakeDisplayLibrary::Answer& answer, std::int32_t* value) {
  if (answer.status == 0) {
    *value = answer.value;
  }
  return answer.status;
}

// A position the test gave no answer for yields a default-constructed Answer.
FakeDisplayLibrary::Answer AnswerAt(
    const std::map<std::int32_t, FakeDisplayLibrary::Answer>& answers, std::int32_t position) {
  const auto found = answers.find(position);
  return found == answers.end() ? FakeDisplayLibrary::Answer{} : found->second;
}

std::int32_t GPUTRACE_CDECL NumberOfAdapters(std::int32_t* count) {
  FakeDisplayLibrary& library = FakeDisplayLibrary::Current();
  library.calls.push_back("NumberOfAdapters()");
  return Answer(library.adapterCount, count);
}

// Copies as many records as fit both the table and the scripted list, and always reports success.
// For example, two records and a table of three records' bytes copy two records and leave the
// third slot untouched.
std::int32_t GPUTRACE_CDECL AdapterInfo(AdapterInfoRecord* table, std::int32_t tableBytes) {
  FakeDisplayLibrary& library = FakeDisplayLibrary::Current();
  library.calls.push_back("AdapterInfo(" + std::to_string(tableBytes) + ")");
  const std::size_t fits = static_cast<std::size_t>(tableBytes) / sizeof(AdapterInfoRecord);
  const std::size_t count = std::min(fits, library.records.size());
  std::memcpy(table, library.records.data(), count * sizeof(AdapterInfoRecord));
  return 0;
}

std::int32_t GPUTRACE_CDECL AdapterId(std::int32_t position, std::int32_t* adapterId) {
  FakeDisplayLibrary& library = FakeDisplayLibrary::Current();
  library.calls.push_back("AdapterId(" + std::to_string(position) + ")");
  return Answer(AnswerAt(library.adapterIds, position), adapterId);
}

std::int32_t GPUTRACE_CDECL AdapterActive(std::int32_t position, std::int32_t* active) {
  FakeDisplayLibrary& library = FakeDisplayLibrary::Current();
  library.calls.push_back("AdapterActive(" + std::to_string(position) + ")");
  return Answer(AnswerAt(library.activeFlags, position), active);
}

// Earlier identical calls pick the reading, and the last reading repeats from then on. With
// readings {a, b}, the third call takes index min(2, 1) = 1, which is b. With no readings it
// returns 0 and leaves the record untouched.
std::int32_t GPUTRACE_CDECL Temperature(std::int32_t position, std::int32_t sensor,
                                        TemperatureRecord* record) {
  FakeDisplayLibrary& library = FakeDisplayLibrary::Current();
  const std::string call =
      "Temperature(" + std::to_string(position) + "," + std::to_string(sensor) + ")";
  // Counted before this call is recorded, so the first call takes index 0.
  const auto calledBefore = std::count(library.calls.begin(), library.calls.end(), call);
  library.calls.push_back(call);
  const auto found = library.temperatures.find(position);
  if (found == library.temperatures.end() || found->second.empty()) {
    return 0;
  }
  const std::vector<FakeDisplayLibrary::Reading>& answers = found->second;
  const FakeDisplayLibrary::Reading& answer =
      answers[std::min(static_cast<std::size_t>(calledBefore), answers.size() - 1)];
  *record = answer.record;
  return answer.status;
}

// Returns nullptr for any entry point and status pair the test gave no text for.
const char* GPUTRACE_CDECL StatusMeaning(const char* entryPoint, std::int32_t status) {
  FakeDisplayLibrary& library = FakeDisplayLibrary::Current();
  library.calls.push_back("StatusMeaning(" + std::string(entryPoint) + "," +
                          std::to_string(status) + ")");
  const auto found = library.statusMeanings.find({entryPoint, status});
  return found == library.statusMeanings.end() ? nullptr : found->second;
}

template <typename Function>
EntryPointAddress AddressOf(Function function) {
  return reinterpret_cast<EntryPointAddress>(function);
}

}  // namespace

FakeDisplayLibrary::FakeDisplayLibrary() { current = this; }

FakeDisplayLibrary::~FakeDisplayLibrary() { current = nullptr; }

// Aborts with a message rather than reaching a missing instance.
FakeDisplayLibrary& FakeDisplayLibrary::Current() {
  if (current == nullptr) {
    std::fputs("fake display library called while no test set one up\n", stderr);
    std::abort();
  }
  return *current;
}

// Builds the table straight from the functions, with no lookup through a platform.
AdlEntryPoints FakeDisplayLibrary::EntryPoints() {
  AdlEntryPoints adl;
  adl.ADL_Overdrive5_Temperature_Get = &Temperature;
  adl.ADL_Main_Control_Create = &Create;
  adl.ADL_Main_Control_Destroy = &Destroy;
  adl.ADL_Adapter_NumberOfAdapters_Get = &NumberOfAdapters;
  adl.ADL_Adapter_AdapterInfo_Get = &AdapterInfo;
  adl.ADL_Adapter_ID_Get = &AdapterId;
  adl.ADL_Adapter_Active_Get = &AdapterActive;
  return adl;
}

// Built once and shared by every FakeDisplayLibrary. It also resolves GPUTRACE_Status_Meaning,
// which has no slot in AdlEntryPoints. An unknown name yields nullptr.
EntryPointAddress FakeDisplayLibrary::Export(const std::string& name) {
  static const AdlEntryPoints adl = EntryPoints();
  static const std::map<std::string, EntryPointAddress> exports{
      {"ADL_Overdrive5_Temperature_Get", AddressOf(adl.ADL_Overdrive5_Temperature_Get)},
      {"ADL_Main_Control_Create", AddressOf(adl.ADL_Main_Control_Create)},
      {"ADL_Main_Control_Destroy", AddressOf(adl.ADL_Main_Control_Destroy)},
      {"ADL_Adapter_NumberOfAdapters_Get", AddressOf(adl.ADL_Adapter_NumberOfAdapters_Get)},
      {"ADL_Adapter_AdapterInfo_Get", AddressOf(adl.ADL_Adapter_AdapterInfo_Get)},
      {"ADL_Adapter_ID_Get", AddressOf(adl.ADL_Adapter_ID_Get)},
      {"ADL_Adapter_Active_Get", AddressOf(adl.ADL_Adapter_Active_Get)},
      {"GPUTRACE_Status_Meaning", AddressOf(&StatusMeaning)},
  };
  const auto found = exports.find(name);
  return found == exports.end() ? nullptr : found->second;
}

// Every attempt is recorded, failed ones included. Each loadable name returns the same module_
// object, and loadedName_ keeps the last name that loaded.
ModuleHandle FakePlatform::LoadModule(const char* moduleName) {
  loadAttempts.emplace_back(moduleName);
  if (loadableModules.count(moduleName) == 0) {
    loadFailure_ = std::string(moduleName) + ": not found";
    return nullptr;
  }
  loadFailure_.clear();
  loadedName_ = moduleName;
  return &module_;
}

// For example, after loading "atiadlxx.dll" this returns "/fake/atiadlxx.dll". Any other handle
// gives an empty path.
std::string FakePlatform::ModulePath(ModuleHandle module) {
  return module == &module_ ? "/fake/" + loadedName_ : std::string();
}

// The lookup is recorded before it is refused.
EntryPointAddress FakePlatform::FindEntryPoint(ModuleHandle module, const char* name) {
  lookups.emplace_back(name);
  if (module != &module_ || missingEntryPoints.count(name) != 0) {
    return nullptr;
  }
  return FakeDisplayLibrary::Export(name);
}

// The occurrence counts the same event over the whole run, but the interrupt fires only once
// CatchInterrupts() has run. For example, with interruptAt "pause" and occurrence 2, the second
// pause sets interrupted_ if interrupts were caught by then.
void FakePlatform::Event(std::string event) {
  if (interruptsCaught_ && event == interruptAt &&
      std::count(events.begin(), events.end(), event) + 1 == interruptAtOccurrence) {
    interrupted_ = true;
  }
  events.push_back(std::move(event));
}

// The check is recorded first, so it counts itself. With checksBeforeKey 2, the first two checks
// see no key and the third does; with 0, the first check already sees one.
bool FakePlatform::KeystrokeWaiting() {
  Event("key?");
  return std::count(events.begin(), events.end(), "key?") > checksBeforeKey;
}

void FakePlatform::Sleep(unsigned milliseconds) { Event("sleep " + std::to_string(milliseconds)); }

void FakePlatform::Pause() { Event("pause"); }

// Opens a real file in binary write mode; any failure is reported as a system refusal.
std::FILE* FakePlatform::OpenOwnFile(const char* path, OwnFileRefusal& refusal) {
  std::FILE* file = std::fopen(path, "wb");
  refusal = file != nullptr ? OwnFileRefusal::kNone : OwnFileRefusal::kSystem;
  return file;
}

void FakePlatform::ClearConsole() { Event("cls"); }

// The flag is set before the event is logged, so the event itself is already subject to the
// interrupt rule.
void FakePlatform::CatchInterrupts() {
  interruptsCaught_ = true;
  Event("catch interrupts");
}
