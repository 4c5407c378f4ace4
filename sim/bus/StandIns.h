// The stand-ins of the platform functions the bus serves, the platform's own functions they
// pass through to, and the table that import redirection works from.
#pragma once

#include "BusState.h"

#include <cfgmgr32.h>
#include <setupapi.h>
// The HID headers declare their functions without C linkage.
extern "C" {
#include <hidsdi.h>
}
#include <hidpi.h>

#include <span>
#include <type_traits>

// Platform functions a module imports that the bus redirects, with the library that exports them.
#define YENT_BUS_PLATFORM_FUNCTIONS(X)                   \
    X(L"hid.dll", HidD_GetHidGuid)                       \
    X(L"hid.dll", HidD_GetAttributes)                    \
    X(L"hid.dll", HidD_GetPreparsedData)                 \
    X(L"hid.dll", HidD_FreePreparsedData)                \
    X(L"hid.dll", HidD_SetFeature)                       \
    X(L"hid.dll", HidD_GetFeature)                       \
    X(L"hid.dll", HidP_GetCaps)                          \
    X(L"setupapi.dll", SetupDiGetClassDevsW)             \
    X(L"setupapi.dll", SetupDiGetClassDevsA)             \
    X(L"setupapi.dll", SetupDiEnumDeviceInterfaces)      \
    X(L"setupapi.dll", SetupDiGetDeviceInterfaceDetailA) \
    X(L"setupapi.dll", SetupDiDestroyDeviceInfoList)     \
    X(L"cfgmgr32.dll", CM_Get_Parent)                    \
    X(L"cfgmgr32.dll", CM_Get_Device_IDW)                \
    X(L"kernel32.dll", CreateFileA)                      \
    X(L"kernel32.dll", CreateFileW)                      \
    X(L"kernel32.dll", DeviceIoControl)                  \
    X(L"kernel32.dll", CloseHandle)                      \
    X(L"kernel32.dll", LoadLibraryExW)                   \
    X(L"kernel32.dll", GetProcAddress)                   \
    X(L"kernel32.dll", FreeLibrary)                      \
    X(L"kernel32.dll", GetTickCount)                     \
    X(L"kernel32.dll", Sleep)                            \
    X(L"kernel32.dll", QueryPerformanceCounter)          \
    X(L"kernel32.dll", QueryPerformanceFrequency)        \
    X(L"advapi32.dll", RegisterTraceGuidsW)              \
    X(L"advapi32.dll", UnregisterTraceGuids)             \
    X(L"advapi32.dll", GetTraceLoggerHandle)             \
    X(L"advapi32.dll", GetTraceEnableFlags)              \
    X(L"advapi32.dll", GetTraceEnableLevel)              \
    X(L"advapi32.dll", TraceMessage)                     \
    X(L"advapi32.dll", TraceEvent)                       \
    X(L"advapi32.dll", ControlTraceW)                    \
    X(L"advapi32.dll", RegOpenKeyExW)                    \
    X(L"advapi32.dll", RegQueryValueExW)                 \
    X(L"advapi32.dll", RegCloseKey)

#define YENT_BUS_WINSCARD_FUNCTIONS(X) \
    X(SCardEstablishContext)           \
    X(SCardReleaseContext)             \
    X(SCardIsValidContext)             \
    X(SCardListReadersW)               \
    X(SCardConnectA)                   \
    X(SCardFreeMemory)                 \
    X(SCardDisconnect)                 \
    X(SCardTransmit)                   \
    X(SCardGetAttrib)

#define YENT_BUS_WINUSB_FUNCTIONS(X) \
    X(WinUsb_Initialize)             \
    X(WinUsb_Free)                   \
    X(WinUsb_GetDescriptor)          \
    X(WinUsb_QueryInterfaceSettings) \
    X(WinUsb_QueryPipe)              \
    X(WinUsb_SetPipePolicy)          \
    X(WinUsb_ReadPipe)               \
    X(WinUsb_WritePipe)

namespace yent::sim {

// The platform's own functions, looked up once before any import is redirected.
namespace real {
#define YENT_BUS_REAL(module, name) inline decltype(&::name) name = nullptr;
YENT_BUS_PLATFORM_FUNCTIONS(YENT_BUS_REAL)
#undef YENT_BUS_REAL
// The platform exports TraceMessageVa with the system calling convention, whatever a header says.
using TraceMessageVaFunction = ULONG(WINAPI*)(TRACEHANDLE, ULONG, LPCGUID, USHORT, va_list);
inline TraceMessageVaFunction TraceMessageVa = nullptr;
}  // namespace real

// The stand-ins carry the platform functions' names and exact types (calling convention
// included), so a stand-in that differs from its platform function does not compile.
namespace standin {
#define YENT_BUS_DECLARE(module, name) std::remove_pointer_t<decltype(&::name)> name;
#define YENT_BUS_DECLARE_ENTRY(name) std::remove_pointer_t<decltype(&::name)> name;
YENT_BUS_PLATFORM_FUNCTIONS(YENT_BUS_DECLARE)
YENT_BUS_WINSCARD_FUNCTIONS(YENT_BUS_DECLARE_ENTRY)
YENT_BUS_WINUSB_FUNCTIONS(YENT_BUS_DECLARE_ENTRY)
#undef YENT_BUS_DECLARE
#undef YENT_BUS_DECLARE_ENTRY
ULONG WINAPI TraceMessageVa(TRACEHANDLE logger, ULONG flags, LPCGUID guid, USHORT number, va_list args);
}  // namespace standin

struct Redirection {
    const wchar_t* module;
    const char* name;
    void* standIn;
    void** real;  // nullptr for the functions of the stand-in libraries
};

std::span<const Redirection> PlatformRedirections();
void* StandInEntry(StandInLibrary library, const char* name);  // nullptr: no such entry
const char* const* StandInEntryNames(StandInLibrary library);  // nullptr-terminated

// Fills real:: from the platform; safe to call again.
void ResolvePlatformFunctions();

// Helpers of the stand-ins: fail the platform's way.
inline BOOL FailWith(DWORD lastError)
{
    SetLastError(lastError);
    return FALSE;
}

}  // namespace yent::sim
