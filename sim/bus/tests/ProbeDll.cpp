// A DLL whose entry routine does what a trace provider's does: it looks up the trace message
// routine at run time, registers its provider and sends a line at load and at unload.
#include <windows.h>

#include <evntrace.h>

namespace {

constexpr GUID kProbeControl = {0x0BADF00D, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};
constexpr USHORT kLoadMessage = 10;
constexpr USHORT kUnloadMessage = 11;
constexpr ULONG kMessageFlags = 0x2B;

using TraceMessageFunction = ULONG(__cdecl*)(TRACEHANDLE, ULONG, LPCGUID, USHORT, ...);

TRACEHANDLE g_registration = 0;
TRACEHANDLE g_logger = 0;
TraceMessageFunction g_traceMessage = nullptr;

ULONG WINAPI Control(WMIDPREQUESTCODE code, PVOID, ULONG*, PVOID buffer)
{
    g_logger = code == WMI_ENABLE_EVENTS ? GetTraceLoggerHandle(buffer) : 0;
    return ERROR_SUCCESS;
}

void Send(USHORT number)
{
    if (g_traceMessage) g_traceMessage(g_logger, kMessageFlags, &kProbeControl, number, nullptr);
}

}  // namespace

extern "C" __declspec(dllexport) DWORD ProbeTicks() { return GetTickCount(); }

extern "C" __declspec(dllexport) TRACEHANDLE ProbeLogger() { return g_logger; }

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        g_traceMessage = reinterpret_cast<TraceMessageFunction>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"advapi32.dll"), "TraceMessage")));
        RegisterTraceGuidsW(Control, nullptr, &kProbeControl, 0, nullptr, nullptr, nullptr, &g_registration);
        Send(kLoadMessage);
    } else if (reason == DLL_PROCESS_DETACH) {
        Send(kUnloadMessage);
        UnregisterTraceGuids(g_registration);
    }
    return TRUE;
}
