#ifndef GPUTRACE_TESTS_SUPPORT_FAKES_H
#define GPUTRACE_TESTS_SUPPORT_FAKES_H

/// In-process stand-ins for the console, the log, the operating system and
/// the display library, so that any phase of the run can be tested without
/// files, modules or a terminal.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "display_library/display_library.h"
#include "output/trace_output.h"
#include "platform/platform.h"

/// Collects everything written to it.
class StringSink : public TextSink {
 public:
  void Write(std::string_view text) override { text_.append(text); }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

/// A display library living in the test process. Its entry points are plain
/// functions that forward to the one FakeDisplayLibrary alive at the time, so
/// a test sets up the fields below, runs the code, and reads `calls`.
class FakeDisplayLibrary {
 public:
  FakeDisplayLibrary();
  ~FakeDisplayLibrary();
  FakeDisplayLibrary(const FakeDisplayLibrary&) = delete;
  FakeDisplayLibrary& operator=(const FakeDisplayLibrary&) = delete;

  /// The exported function of that name, or null for an unknown name.
  static EntryPointAddress Export(const std::string& name);

  /// All seven entry points, as a successful binding would yield them.
  static AdlEntryPoints EntryPoints();

  /// A query's status and, when it is 0, the value written back.
  struct Answer {
    std::int32_t status = 0;
    std::int32_t value = 0;
  };

  // What the library answers.
  std::int32_t createStatus = 0;
  Answer adapterCount;
  /// Copied into the caller's table, as far as the table's size reaches.
  std::vector<AdapterInfoRecord> records;
  /// By position; an unlisted position answers {0, 0}.
  std::map<std::int32_t, Answer> adapterIds;
  std::map<std::int32_t, Answer> activeFlags;
  /// Successive temperature answers by position: the status and the record
  /// as the call leaves it. The last answer repeats; an unlisted position
  /// answers {0, {0, 0}}.
  struct Reading {
    std::int32_t status = 0;
    TemperatureRecord record{};
  };
  std::map<std::int32_t, std::vector<Reading>> temperatures;

  /// GPUTRACE_Status_Meaning's answers by entry point and status; null for
  /// any other. The fake exports it unless the platform names it missing.
  std::map<std::pair<std::string, std::int32_t>, const char*> statusMeanings;

  // What the library saw: one line per call, e.g. "Create(1)", "Destroy()",
  // "StatusMeaning(ADL_Main_Control_Create,-1)".
  std::vector<std::string> calls;
  AdlAllocateCallback allocateGiven = nullptr;

  static FakeDisplayLibrary& Current();
};

/// An operating system with a configurable set of loadable modules, each of
/// them the fake display library, minus the entry points named missing.
class FakePlatform : public Platform {
 public:
  ModuleHandle LoadModule(const char* moduleName) override;
  EntryPointAddress FindEntryPoint(ModuleHandle module, const char* name) override;
  /// "NAME: not found" after a failed load.
  std::string ModuleLoadFailure() override { return loadFailure_; }
  /// "/fake/NAME" for the module loaded as NAME.
  std::string ModulePath(ModuleHandle module) override;
  const char* EarlyStopHelp() override { return "see HELP"; }
  bool KeystrokeWaiting() override;
  void Sleep(unsigned milliseconds) override;
  void Pause() override;
  void ClearConsole() override;
  void CatchInterrupts() override;
  bool Interrupted() override { return interrupted_; }
  bool StandardOutputIsConsole() override { return false; }
  void WriteConsoleMessage(std::string_view) override {}
  void ReportLibraryCrashes(std::FILE*) override {}
  void SetLibraryCallInProgress(const char*, std::int32_t) override {}
  /// The file as the C library opens it, taken by nobody.
  std::FILE* OpenOwnFile(const char* path, OwnFileRefusal& refusal) override;

  // Setup.
  std::set<std::string> loadableModules{"atiadlxx.dll"};
  std::set<std::string> missingEntryPoints;
  /// KeystrokeWaiting answers false this many times, then true.
  int checksBeforeKey = 0;
  /// The event at whose start an interrupt arrives ("pause", "sleep 2000"),
  /// counted from 1 among events of that name; none when empty.
  std::string interruptAt;
  int interruptAtOccurrence = 1;

  // What the code under test asked for, in order.
  std::vector<std::string> loadAttempts;
  std::vector<std::string> lookups;
  /// "catch interrupts", "pause", "cls", "sleep 2000", "key?"
  std::vector<std::string> events;

 private:
  void Event(std::string event);

  int module_ = 0;
  std::string loadedName_;
  std::string loadFailure_;
  bool interruptsCaught_ = false;
  bool interrupted_ = false;
};

#endif  // GPUTRACE_TESTS_SUPPORT_FAKES_H
