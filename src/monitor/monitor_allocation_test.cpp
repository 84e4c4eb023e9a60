// Counts the heap allocations of the live display's passes. Replacing the
// global allocation functions reaches every allocation of the test program,
// so the count is only taken while a test asks for it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "monitor/monitor.h"

namespace {

bool counting = false;
int allocations = 0;

void* TryAllocate(std::size_t size) noexcept {
  if (counting) {
    ++allocations;
  }
  return std::malloc(size == 0 ? 1 : size);
}

void* Allocate(std::size_t size) {
  if (void* block = TryAllocate(size)) {
    return block;
  }
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return TryAllocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return TryAllocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace {

// Entry points and a console that allocate nothing themselves, so that the
// count is the display's own.
std::int32_t GPUTRACE_CDECL Rising(std::int32_t position, std::int32_t, TemperatureRecord* record) {
  static std::int32_t milliDegrees = 40000;
  milliDegrees += 700;
  record->temperature = milliDegrees + position * 1000;
  return position == 2 ? -1 : 0;
}

class CountingSink : public TextSink {
 public:
  void Write(std::string_view text) override { bytes += text.size(); }
  std::size_t bytes = 0;
};

TEST(ShowLivePass, AllocatesNothingAfterTheFirstPass) {
  AdlEntryPoints adl;
  adl.ADL_Overdrive5_Temperature_Get = &Rising;
  CountingSink console;
  CountingSink log;
  TraceOutput output(console, log);
  std::optional<TemperatureTable> table = TakeFirstReading(adl, 3, output);
  ASSERT_TRUE(table.has_value());
  ShowLivePass(adl, *table, output);

  counting = true;
  for (int pass = 0; pass < 5; ++pass) {
    ShowLivePass(adl, *table, output);
  }
  counting = false;

  EXPECT_EQ(allocations, 0);
  EXPECT_GT(console.bytes, 0u);
}

}  // namespace
