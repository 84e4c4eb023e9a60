#include "inventory/inventory.h"

#include "display_library/library_call.h"
#include "display_library/library_text.h"
#include "inventory/adapter_table.h"

namespace {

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
  const std::int32_t status = CountAdapters(adl, adapterCount);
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
  const AdapterInfoTable table = FetchAdapterInfo(adl, adapterCount);
  if (table == nullptr) {
    output.ToBoth("Cannot allocate the adapter information table for %d adapters!\n", adapterCount);
    return std::nullopt;
  }
  for (std::int32_t position = 0; position < adapterCount; ++position) {
    ReportAdapter(adl, position, table[position], output);
  }
  return adapterCount;
}
