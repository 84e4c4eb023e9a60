// Feeds arbitrary bytes to the adapter block formatter: the first 1572 bytes
// are the information record, the next sixteen the answers of the identifier
// and activation queries. The record sits in a heap block of exactly its own
// size, so AddressSanitizer stops any read past one of its text areas' ends
// that runs off the record. A read that runs on from one text area into the
// next field stays inside the record, so each line is also checked against
// the longest a label and a 256-byte text can make. Whatever the texts hold,
// the block has its eighteen lines: no text starts a line of its own.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fakes.h"
#include "inventory/inventory.h"

namespace {

// Four 32-bit numbers after the record: the identifier query's status and
// value, then the activation query's.
struct QueryAnswers {
  FakeDisplayLibrary::Answer id;
  FakeDisplayLibrary::Answer active;
};

// A 23-column label, a whole text area and the line feed.
constexpr std::size_t kLongestLine = 23 + kAdlTextFieldSize + 1;
constexpr std::ptrdiff_t kBlockLines = 18;

std::size_t LongestLine(const std::string& text) {
  std::size_t longest = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size() - 1);
    longest = std::max(longest, end - start + 1);
    start = end + 1;
  }
  return longest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto record = std::make_unique<AdapterInfoRecord>();
  const std::size_t recordBytes = std::min(size, sizeof(AdapterInfoRecord));
  std::memcpy(record.get(), data, recordBytes);
  QueryAnswers answers{};
  std::memcpy(&answers, data + recordBytes, std::min(size - recordBytes, sizeof answers));

  FakeDisplayLibrary library;
  library.adapterIds[0] = answers.id;
  library.activeFlags[0] = answers.active;
  StringSink console;
  StringSink log;
  TraceOutput output(console, log);

  ReportAdapter(FakeDisplayLibrary::EntryPoints(), 0, *record, output);

  const std::string& text = console.Text();
  if (text != log.Text() || LongestLine(text) > kLongestLine ||
      std::count(text.begin(), text.end(), '\n') != kBlockLines) {
    std::abort();
  }
  return 0;
}
