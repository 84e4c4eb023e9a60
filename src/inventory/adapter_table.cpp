#include "inventory/adapter_table.h"

#include <limits>

#include "display_library/library_call.h"

namespace {

// The table's size travels to the library as a signed 32-bit byte count, so
// a count whose table is larger cannot be served, however much memory there
// is. calloc checks its own multiplication and hands out zeroed memory.
AdapterInfoTable AllocateInfoTable(std::int32_t adapterCount) {
  const std::int64_t tableBytes = static_cast<std::int64_t>(adapterCount) *
                                  static_cast<std::int64_t>(sizeof(AdapterInfoRecord));
  if (tableBytes > std::numeric_limits<std::int32_t>::max()) {
    return nullptr;
  }
  return AdapterInfoTable(static_cast<AdapterInfoRecord*>(
      std::calloc(static_cast<std::size_t>(adapterCount), sizeof(AdapterInfoRecord))));
}

}  // namespace

std::int32_t CountAdapters(const AdlEntryPoints& adl, std::int32_t& adapterCount) {
  adapterCount = 0;
  return CallLibrary(kAdlAdapterNumberOfAdaptersGet, kNoAdapter,
                     adl.ADL_Adapter_NumberOfAdapters_Get, &adapterCount);
}

AdapterInfoTable FetchAdapterInfo(const AdlEntryPoints& adl, std::int32_t adapterCount) {
  AdapterInfoTable table = AllocateInfoTable(adapterCount);
  if (table != nullptr) {
    CallLibrary(kAdlAdapterAdapterInfoGet, kNoAdapter, adl.ADL_Adapter_AdapterInfo_Get, table.get(),
                adapterCount * static_cast<std::int32_t>(sizeof(AdapterInfoRecord)));
  }
  return table;
}
