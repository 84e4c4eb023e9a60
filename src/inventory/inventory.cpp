#include "inventory/inventory.h"

#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "display_library/library_call.h"
#include "display_library/library_text.h"

namespace {

struct FreeDeleter {
  void operator()(void* block) const { std::free(block); }
};
using InfoTable = std::unique_ptr<AdapterInfoRecord[], FreeDeleter>;

void ReportAdapterId(const AdlEntryPoints& adl, std::int32_t position, TraceOutput& output) {
  std::int32_t adapterId = 0;
  if (CallLibrary(kAdlAdapterIdGet, position, adl.ADL_Adapter_ID_Get, position, &adapterId) != 0) {
    output.ToBoth("Warning : Failed to get ID of adapter %d !!\n", position);
  } else {
    output.ToBoth("Adapter ID             %d\n", adapterId);
  }
}

void ReportAdapterActivation(const AdlEntryPoints& adl, std::int32_t position,
                             TraceOutput& output) {
  std::int32_t active = 0;
  if (CallLibrary(kAdlAdapterActiveGet, position, adl.ADL_Adapter_Active_Get, position, &active) !=
      0) {
    output.ToBoth("Warning : Failed to get activation status of adapter %d !!\n", position);
  } else if (active == 1) {
    output.ToBoth("Adapter status         ACTIVE\n");
  } else {
    output.ToBoth("Adapter status         NOT ACTIVE\n");
  }
}

void ReportRecord(const AdapterInfoRecord& record, TraceOutput& output) {
  output.ToBoth("Adapter index          %d\n", record.adapterIndex);
  output.ToBoth("Bus number             %d\n", record.busNumber);
  output.ToBoth("Device number          %d\n", record.deviceNumber);
  output.ToBoth("Adapter exist          %d\n", record.exist);
  output.ToBoth("Function number        %d\n", record.functionNumber);
  output.ToBoth("OS display index       %d\n", record.osDisplayIndex);
  output.ToBoth("Adapter present        %d\n", record.present);
  output.ToBoth("Adapter size           %d\n", record.size);
  output.ToBoth("Vendor ID              %d\n", record.vendorId);
  output.ToBoth("Adapter name           %s\n", ShowText(record.adapterName).text);
  output.ToBoth("Display name           %s\n", ShowText(record.displayName).text);
  output.ToBoth("Driver path            %s\n", ShowText(record.driverPath).text);
  output.ToBoth("Driver path ext        %s\n", ShowText(record.driverPathExt).text);
  output.ToBoth("PNP string             %s\n", ShowText(record.pnpString).text);
  output.ToBoth("UD ID                  %s\n", ShowText(record.udid).text);
}

// The table's size travels to the library as a signed 32-bit byte count, so
// a count whose table is larger cannot be served, however much memory there
// is. calloc checks its own multiplication and hands out zeroed memory.
InfoTable AllocateInfoTable(std::int32_t adapterCount) {
  const std::int64_t tableBytes = static_cast<std::int64_t>(adapterCount) *
                                  static_cast<std::int64_t>(sizeof(AdapterInfoRecord));
  if (tableBytes > std::numeric_limits<std::int32_t>::max()) {
    return nullptr;
  }
  return InfoTable(static_cast<AdapterInfoRecord*>(
      std::calloc(static_cast<std::size_t>(adapterCount), sizeof(AdapterInfoRecord))));
}

}  // namespace

void ReportAdapter(const AdlEntryPoints& adl, std::int32_t position,
                   const AdapterInfoRecord& record, TraceOutput& output) {
  output.ToBoth(" >> Adapter %d\n", position);
  ReportAdapterId(adl, position, output);
  ReportAdapterActivation(adl, position, output);
  ReportRecord(record, output);
}

std::optional<std::int32_t> ReportInventory(const AdlEntryPoints& adl, const LibraryModule& module,
                                            TraceOutput& output) {
  std::int32_t adapterCount = 0;
  const std::int32_t status = CallLibrary(kAdlAdapterNumberOfAdaptersGet, kNoAdapter,
                                          adl.ADL_Adapter_NumberOfAdapters_Get, &adapterCount);
  if (status != 0) {
    output.ToLog("Could not get the number of adapters!\n");
    output.ToConsole("Cannot get the number of adapters!\n");
    SayCallFailed(module, kAdlAdapterNumberOfAdaptersGet, "adapter count", status, output);
    return std::nullopt;
  }
  output.ToLog("\nFound %d adapters\n", adapterCount);
  output.ToConsole("Found %d adapters, retrieve infos.\n\n", adapterCount);
  if (adapterCount <= 0) {
    return 0;
  }
  const InfoTable table = AllocateInfoTable(adapterCount);
  if (table == nullptr) {
    output.ToBoth("Cannot allocate the adapter information table for %d adapters!\n", adapterCount);
    return std::nullopt;
  }
  // The status is not examined: where the library wrote nothing, the zero
  // fill prints as zeros and empty texts.
  CallLibrary(kAdlAdapterAdapterInfoGet, kNoAdapter, adl.ADL_Adapter_AdapterInfo_Get, table.get(),
              adapterCount * static_cast<std::int32_t>(sizeof(AdapterInfoRecord)));
  for (std::int32_t position = 0; position < adapterCount; ++position) {
    ReportAdapter(adl, position, table[position], output);
  }
  return adapterCount;
}
