#ifndef GPUTRACE_DISPLAY_LIBRARY_DISPLAY_LIBRARY_H
#define GPUTRACE_DISPLAY_LIBRARY_DISPLAY_LIBRARY_H

/// What passes between gputrace and the display library: the two records the
/// library fills, the types of its seven entry points and the memory callback
/// that gputrace hands it. The simulated display library builds on this header
/// too, so both sides agree on every byte.
///
/// GPUTRACE_CDECL and GPUTRACE_STDCALL are set by the build: on Windows they are
/// __cdecl (the caller removes the arguments) and __stdcall (the callee removes
/// them); elsewhere they are empty. On 32-bit Windows a mismatch here corrupts
/// the stack, so every type below names its convention.

#include <cstddef>
#include <cstdint>

/// Length of every text area in AdapterInfoRecord, NUL terminator included
/// when the library writes one.
constexpr std::size_t kAdlTextFieldSize = 256;

/// One adapter's identity as the library reports it: 1572 bytes of
/// little-endian signed 32-bit numbers and 256-byte text areas.
struct AdapterInfoRecord {
  std::int32_t size;
  std::int32_t adapterIndex;
  char udid[kAdlTextFieldSize];
  std::int32_t busNumber;
  std::int32_t deviceNumber;
  std::int32_t functionNumber;
  std::int32_t vendorId;
  char adapterName[kAdlTextFieldSize];
  char displayName[kAdlTextFieldSize];
  std::int32_t present;
  std::int32_t exist;
  char driverPath[kAdlTextFieldSize];
  char driverPathExt[kAdlTextFieldSize];
  char pnpString[kAdlTextFieldSize];
  std::int32_t osDisplayIndex;
};

static_assert(sizeof(AdapterInfoRecord) == 1572, "the library's record is 1572 bytes");
static_assert(offsetof(AdapterInfoRecord, size) == 0, "record layout");
static_assert(offsetof(AdapterInfoRecord, adapterIndex) == 4, "record layout");
static_assert(offsetof(AdapterInfoRecord, udid) == 8, "record layout");
static_assert(offsetof(AdapterInfoRecord, busNumber) == 264, "record layout");
static_assert(offsetof(AdapterInfoRecord, deviceNumber) == 268, "record layout");
static_assert(offsetof(AdapterInfoRecord, functionNumber) == 272, "record layout");
static_assert(offsetof(AdapterInfoRecord, vendorId) == 276, "record layout");
static_assert(offsetof(AdapterInfoRecord, adapterName) == 280, "record layout");
static_assert(offsetof(AdapterInfoRecord, displayName) == 536, "record layout");
static_assert(offsetof(AdapterInfoRecord, present) == 792, "record layout");
static_assert(offsetof(AdapterInfoRecord, exist) == 796, "record layout");
static_assert(offsetof(AdapterInfoRecord, driverPath) == 800, "record layout");
static_assert(offsetof(AdapterInfoRecord, driverPathExt) == 1056, "record layout");
static_assert(offsetof(AdapterInfoRecord, pnpString) == 1312, "record layout");
static_assert(offsetof(AdapterInfoRecord, osDisplayIndex) == 1568, "record layout");

/// One temperature reading: the size field as the library leaves it and the
/// temperature in thousandths of a degree Celsius.
struct TemperatureRecord {
  std::int32_t size;
  std::int32_t temperature;
};

static_assert(sizeof(TemperatureRecord) == 8, "the library's record is 8 bytes");
static_assert(offsetof(TemperatureRecord, size) == 0, "record layout");
static_assert(offsetof(TemperatureRecord, temperature) == 4, "record layout");

/// The memory callback handed to the library: a byte count in, a new heap
/// block of that size out (null when the heap cannot supply it).
using AdlAllocateCallback = void*(GPUTRACE_STDCALL*)(std::int32_t byteCount);

/// Entry-point types. Every entry point returns a status; 0 means success.
using AdlMainControlCreateFn = std::int32_t(GPUTRACE_CDECL*)(AdlAllocateCallback allocate,
                                                             std::int32_t connectedAdaptersOnly);
using AdlMainControlDestroyFn = std::int32_t(GPUTRACE_CDECL*)();
using AdlAdapterNumberOfAdaptersGetFn = std::int32_t(GPUTRACE_CDECL*)(std::int32_t* count);
using AdlAdapterAdapterInfoGetFn = std::int32_t(GPUTRACE_CDECL*)(AdapterInfoRecord* table,
                                                                 std::int32_t tableBytes);
using AdlAdapterIdGetFn = std::int32_t(GPUTRACE_CDECL*)(std::int32_t position,
                                                        std::int32_t* adapterId);
using AdlAdapterActiveGetFn = std::int32_t(GPUTRACE_CDECL*)(std::int32_t position,
                                                            std::int32_t* active);
using AdlOverdrive5TemperatureGetFn = std::int32_t(GPUTRACE_CDECL*)(std::int32_t position,
                                                                    std::int32_t sensor,
                                                                    TemperatureRecord* reading);

/// The names under which the library exports its entry points.
constexpr char kAdlOverdrive5TemperatureGet[] = "ADL_Overdrive5_Temperature_Get";
constexpr char kAdlMainControlCreate[] = "ADL_Main_Control_Create";
constexpr char kAdlMainControlDestroy[] = "ADL_Main_Control_Destroy";
constexpr char kAdlAdapterNumberOfAdaptersGet[] = "ADL_Adapter_NumberOfAdapters_Get";
constexpr char kAdlAdapterAdapterInfoGet[] = "ADL_Adapter_AdapterInfo_Get";
constexpr char kAdlAdapterIdGet[] = "ADL_Adapter_ID_Get";
constexpr char kAdlAdapterActiveGet[] = "ADL_Adapter_Active_Get";

/// An eighth export that only gputrace's own library modules have, never
/// required: the meaning of a status that one of their entry points returned,
/// for the line that says why a run stopped early. `entryPoint` is the entry
/// point's export name; the answer is static NUL-terminated text such as
/// "this machine has no /sys/class/drm", or null when the module has nothing
/// to say about that status. It may be called whether or not Create
/// succeeded, and calls nothing that can fail.
using GputraceStatusMeaningFn = const char*(GPUTRACE_CDECL*)(const char* entryPoint,
                                                             std::int32_t status);
constexpr char kGputraceStatusMeaning[] = "GPUTRACE_Status_Meaning";

/// The seven resolved entry points, named as the library exports them.
struct AdlEntryPoints {
  AdlOverdrive5TemperatureGetFn ADL_Overdrive5_Temperature_Get = nullptr;
  AdlMainControlCreateFn ADL_Main_Control_Create = nullptr;
  AdlMainControlDestroyFn ADL_Main_Control_Destroy = nullptr;
  AdlAdapterNumberOfAdaptersGetFn ADL_Adapter_NumberOfAdapters_Get = nullptr;
  AdlAdapterAdapterInfoGetFn ADL_Adapter_AdapterInfo_Get = nullptr;
  AdlAdapterIdGetFn ADL_Adapter_ID_Get = nullptr;
  AdlAdapterActiveGetFn ADL_Adapter_Active_Get = nullptr;
};

#endif  // GPUTRACE_DISPLAY_LIBRARY_DISPLAY_LIBRARY_H
