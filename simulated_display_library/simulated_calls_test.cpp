/*
 * Tests for the functions behind the simulated entry points. Each test opens the library with
 * Create over the default scenario or one parsed from text, and the fixture's TearDown calls
 * Destroy so the next test starts uninitialised. Create gets its thermal block from one of two
 * callbacks: a static arena aligned for any type, or one that refuses. Calls that fail or that may
 * write only part of a buffer are checked against sentinel values or 0xAB-filled bytes, to show
 * they write nothing beyond what they report.
 */
#include "simulated_calls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <sstream>
#include <vector>

namespace simulated {
namespace {

// Aligned to max_align_t because StartThermalBlock rejects a block not aligned for ThermalBlock,
// which makes Create fail with "no usable memory".
alignas(std::max_align_t) unsigned char allocatorArena[1024];

// Every request up to the arena's size gets the same arena, which works because each Create starts
// afresh and the library never frees the block; a negative byteCount converts to a huge size_t and
// gets null.
void* GPUTRACE_STDCALL ArenaAllocate(std::int32_t byteCount) {
  return static_cast<std::size_t>(byteCount) <= sizeof allocatorArena ? allocatorArena : nullptr;
}

// Drives Create into its "the memory callback gave no usable memory" failure.
void* GPUTRACE_STDCALL RefuseAllocation(std::int32_t) { return nullptr; }

// A parse error fails the test through EXPECT_EQ, but the scenario is still returned so the test
// can carry on and report more.
Scenario ScenarioFrom(const std::string& text) {
  std::istringstream stream(text);
  const ScenarioParseResult result = ParseScenario(stream, "test");
  EXPECT_EQ(result.error, "");
  return result.scenario;
}

class SimulatedCalls : public ::testing::Test {
 protected:
  // Resets the process-wide state even when a test stops midway; on a library that is not open it
  // only returns kStatusNotInitialised.
  void TearDown() override { Destroy(); }
};

// None of the four failing Creates opens the library, and count stays -1 because a failing call
// writes nothing.
TEST_F(SimulatedCalls, OnlyASuccessfulCreateOpensTheLibrary) {
  std::int32_t count = -1;
  EXPECT_EQ(NumberOfAdapters(&count), kStatusNotInitialised);
  EXPECT_EQ(Create(RefuseAllocation, DefaultScenario()), kStatusFailure);
  EXPECT_EQ(Create(nullptr, DefaultScenario()), kStatusBadArgument);
  EXPECT_EQ(Create(ArenaAllocate, std::nullopt), kStatusFailure);
  EXPECT_EQ(Create(ArenaAllocate, ScenarioFrom("create.status = -4")), -4);
  EXPECT_EQ(NumberOfAdapters(&count), kStatusNotInitialised);
  EXPECT_EQ(count, -1);

  ASSERT_EQ(Create(ArenaAllocate, DefaultScenario()), kStatusOk);
  EXPECT_EQ(NumberOfAdapters(&count), kStatusOk);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(Destroy(), kStatusOk);
  EXPECT_EQ(Destroy(), kStatusNotInitialised);
  EXPECT_EQ(NumberOfAdapters(&count), kStatusNotInitialised);
}

// A null expected meaning is compared by pointer, a text one by content.
void ExpectMeaning(const char* meaning, const char* expected) {
  if (expected == nullptr) {
    EXPECT_EQ(meaning, nullptr);
  } else {
    EXPECT_STREQ(meaning, expected);
  }
}

// Each way Create fails has its own meaning; a status the last Create did
// not return has none.
TEST_F(SimulatedCalls, StatusMeaningSaysWhyCreateFailed) {
  struct Case {
    AdlAllocateCallback allocate;
    std::optional<Scenario> scenario;
    std::int32_t status;
    const char* meaning;
  };
  const Case cases[] = {
      {RefuseAllocation, DefaultScenario(), kStatusFailure,
       "the memory callback gave no usable memory"},
      {nullptr, DefaultScenario(), kStatusBadArgument, "no memory callback was given"},
      {ArenaAllocate, std::nullopt, kStatusFailure,
       "the scenario file named by GPUTRACE_SIM_SCENARIO cannot be read or is malformed"},
      {ArenaAllocate, ScenarioFrom("create.status = -1"), -1,
       "set by the scenario's create.status"},
  };
  for (const Case& create : cases) {
    SCOPED_TRACE(create.meaning);
    ASSERT_EQ(Create(create.allocate, create.scenario), create.status);
    ExpectMeaning(StatusMeaning(kAdlMainControlCreate, create.status), create.meaning);
    // create.status - 1 is a status the last Create did not return, so it must have no meaning.
    EXPECT_EQ(StatusMeaning(kAdlMainControlCreate, create.status - 1), nullptr);
  }
  ASSERT_EQ(Create(ArenaAllocate, DefaultScenario()), kStatusOk);
  // A successful Create resets createStatus to ok, so an earlier failure's status loses its
  // meaning.
  EXPECT_EQ(StatusMeaning(kAdlMainControlCreate, kStatusFailure), nullptr);
}

TEST_F(SimulatedCalls, StatusMeaningOfTheOtherEntryPoints) {
  struct Case {
    const char* entryPoint;
    std::int32_t status;
    const char* meaning;  // null: none
  };
  const char* const kBadArgument =
      "a bad argument: a null pointer, a negative size or a position outside the adapter list";
  const char* const kForAnAdapter = "set by the scenario for an adapter";
  // Before Create, only kStatusNotInitialised has a meaning for any entry point.
  const Case beforeCreate[] = {
      {kAdlAdapterNumberOfAdaptersGet, kStatusNotInitialised,
       "called before a successful initialisation"},
      {kAdlAdapterNumberOfAdaptersGet, -5, nullptr},
  };
  for (const Case& call : beforeCreate) {
    SCOPED_TRACE(call.status);
    ExpectMeaning(StatusMeaning(call.entryPoint, call.status), call.meaning);
  }
  // Each scripted status is distinct, so each case shows whether a status counts only for its own
  // entry point.
  ASSERT_EQ(Create(ArenaAllocate, ScenarioFrom("count = 2\ncount.status = -5\ninfo.status = -6\n"
                                               "adapter.1.id.status = -7\n"
                                               "adapter.0.active.status = -8\n"
                                               "adapter.1.temperatures = 1000 fail:-9\n")),
            kStatusOk);
  const Case initialised[] = {
      {kAdlAdapterNumberOfAdaptersGet, -5, "set by the scenario's count.status"},
      {kAdlAdapterNumberOfAdaptersGet, kStatusBadArgument, kBadArgument},
      {kAdlAdapterNumberOfAdaptersGet, -6, nullptr},
      {kAdlAdapterAdapterInfoGet, -6, "set by the scenario's info.status"},
      {kAdlAdapterIdGet, -7, kForAnAdapter},
      {kAdlAdapterIdGet, -8, nullptr},
      {kAdlAdapterActiveGet, -8, kForAnAdapter},
      {kAdlOverdrive5TemperatureGet, -9, kForAnAdapter},
      {kAdlOverdrive5TemperatureGet, kStatusOk, nullptr},
      {"ADL_Unknown", kStatusNotInitialised, nullptr},
  };
  for (const Case& call : initialised) {
    SCOPED_TRACE(std::string(call.entryPoint) + " " + std::to_string(call.status));
    ExpectMeaning(StatusMeaning(call.entryPoint, call.status), call.meaning);
  }
}

TEST_F(SimulatedCalls, AdapterInfoWritesWholeRecordsWithinTheGivenBytesOnly) {
  // The huge count leaves tableBytes alone to decide how many records fit. Adapter 2 sets only its
  // bus, and adapter 1 keeps the default scenario's record.
  ASSERT_EQ(Create(ArenaAllocate, ScenarioFrom("count = 2000000000\nadapter.2.bus = 9\n")),
            kStatusOk);
  const Scenario defaults = DefaultScenario();
  constexpr std::int32_t kRecord = sizeof(AdapterInfoRecord);
  struct Case {
    std::int32_t tableBytes;
    std::int32_t status;
    std::int32_t recordsWritten;
  };
  // For example, 4 * kRecord - 1 bytes hold 3 whole records by integer division, so the fourth
  // record's bytes must stay 0xAB. -1 is rejected before any write.
  const Case cases[] = {{0, 0, 0},
                        {kRecord - 1, 0, 0},
                        {kRecord, 0, 1},
                        {4 * kRecord - 1, 0, 3},
                        {-1, kStatusBadArgument, 0}};
  for (const Case& call : cases) {
    SCOPED_TRACE(call.tableBytes);
    std::vector<AdapterInfoRecord> table(5);
    // 0xAB marks untouched bytes. Every byte after the records written must still hold it.
    std::memset(table.data(), 0xAB, table.size() * sizeof(AdapterInfoRecord));
    EXPECT_EQ(AdapterInfo(table.data(), call.tableBytes), call.status);
    const auto* bytes = reinterpret_cast<const unsigned char*>(table.data());
    const std::size_t written = static_cast<std::size_t>(call.recordsWritten) * kRecord;
    for (std::size_t i = written; i < table.size() * sizeof(AdapterInfoRecord); ++i) {
      ASSERT_EQ(bytes[i], 0xAB) << "byte " << i;
    }
    if (call.recordsWritten >= 3) {
      EXPECT_EQ(0, std::memcmp(&table[1], &defaults.adapters.at(1).record, kRecord));
      EXPECT_EQ(table[2].busNumber, 9);
      EXPECT_EQ(table[2].size, 0);
    }
  }
  EXPECT_EQ(AdapterInfo(nullptr, kRecord), kStatusBadArgument);
}

TEST_F(SimulatedCalls, AFailingAdapterInfoWritesNothing) {
  // The scripted info.status returns before the memset, so every byte keeps 0xAB.
  ASSERT_EQ(Create(ArenaAllocate, ScenarioFrom("info.status = -6\n")), kStatusOk);
  std::vector<AdapterInfoRecord> table(2);
  const std::size_t tableBytes = table.size() * sizeof(AdapterInfoRecord);
  std::memset(table.data(), 0xAB, tableBytes);
  EXPECT_EQ(AdapterInfo(table.data(), static_cast<std::int32_t>(tableBytes)), -6);
  const auto* bytes = reinterpret_cast<const unsigned char*>(table.data());
  EXPECT_EQ(std::count(bytes, bytes + tableBytes, 0xAB), static_cast<std::ptrdiff_t>(tableBytes));
}

TEST_F(SimulatedCalls, PositionQueriesAnswerTheScenarioAndRejectBadArguments) {
  // count = 3 makes 3 the first position out of range. Adapter 2 has no configuration and answers
  // zeros.
  ASSERT_EQ(Create(ArenaAllocate, ScenarioFrom("count = 3\n"
                                               "adapter.1.id.status = -7\n"
                                               "adapter.1.active.status = -8\n"
                                               "adapter.1.temperatures = fail:-6 47250\n")),
            kStatusOk);
  std::int32_t value = -1;
  TemperatureRecord reading{-1, -1};
  for (const std::int32_t position : {-1, 3}) {
    EXPECT_EQ(AdapterId(position, &value), kStatusBadArgument);
    EXPECT_EQ(AdapterActive(position, &value), kStatusBadArgument);
    EXPECT_EQ(Temperature(position, &reading), kStatusBadArgument);
  }
  EXPECT_EQ(AdapterId(0, nullptr), kStatusBadArgument);
  EXPECT_EQ(AdapterActive(0, nullptr), kStatusBadArgument);
  EXPECT_EQ(Temperature(0, nullptr), kStatusBadArgument);
  EXPECT_EQ(AdapterId(1, &value), -7);
  EXPECT_EQ(AdapterActive(1, &value), -8);
  // The first scripted step fails with -6 and writes nothing. The next query moves on to the
  // second step, 47250, through the per-position counter.
  EXPECT_EQ(Temperature(1, &reading), -6);
  EXPECT_EQ(value, -1);
  EXPECT_EQ(reading.temperature, -1);

  EXPECT_EQ(Temperature(1, &reading), kStatusOk);
  EXPECT_EQ(reading.temperature, 47250);
  // Adapter 2 is unconfigured and is not one of the drifting adapters, so its ID and temperature
  // are both 0.
  EXPECT_EQ(AdapterId(2, &value), kStatusOk);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(Temperature(2, &reading), kStatusOk);
  EXPECT_EQ(reading.temperature, 0);
  EXPECT_EQ(AdapterId(0, &value), kStatusOk);
  EXPECT_EQ(value, DefaultScenario().adapters.at(0).id);
  // Adapter 0 has no scripted temperatures, so the drifting model answers. Its value depends on
  // elapsed time, so only a lower bound is checked.
  EXPECT_EQ(Temperature(0, &reading), kStatusOk);
  EXPECT_GT(reading.temperature, 30000);
  EXPECT_EQ(reading.size, -1);
}

}  // namespace
}  // namespace simulated
