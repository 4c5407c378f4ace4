// The stand-in USB bus: a test program redirects a module's imports of the HID, device
// installation, configuration manager, device I/O, run-time library look-up, event tracing,
// registry and clock functions to the bus, which presents simulated tokens on four links
// (HID feature reports, SCSI pass-through, a PC/SC reader, WinUSB pipes), records what the
// library puts on each wire, records trace messages as a trace session would and keeps a
// virtual clock. It runs inside 32-bit Windows test programs; it is never linked into the DLL.
#pragma once

#include <windows.h>

#include <evntrace.h>
#include <winscard.h>
#include <winusb.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace yent::sim {

struct Redirection;

// The token as the bus sees it: one whole command frame in (the 8-byte send header and its
// data), one whole reply frame out (the 4-byte reply header and its data). The bus's link
// adapters turn each link's framing into such frames.
class FrameDevice {
public:
    virtual ~FrameDevice();
    virtual std::vector<uint8_t> Exchange(std::span<const uint8_t> commandFrame) = 0;
};

// A frame device made of a function, for tests that answer frames themselves.
class FunctionFrameDevice final : public FrameDevice {
public:
    using Function = std::function<std::vector<uint8_t>(std::span<const uint8_t> commandFrame)>;
    explicit FunctionFrameDevice(Function function);
    std::vector<uint8_t> Exchange(std::span<const uint8_t> commandFrame) override;

private:
    Function m_function;
};

enum class LinkKind {
    Hid,          // HID class interface; feature reports
    MassStorage,  // disk interface of a USB mass-storage device; SCSI pass-through direct
    Reader,       // PC/SC reader with a card; no device interface, listed by reader name
    WinUsb,       // USB device interface bound to WinUSB; bulk pipes
};

struct PipeSpec {
    uint8_t id = 0;  // bit 0x80 set: IN
    USBD_PIPE_TYPE type = UsbdPipeTypeBulk;
    uint16_t maximumPacketSize = 64;
};

// What a plugged device is. Empty strings are filled by the bus from the ids.
struct DeviceSpec {
    LinkKind kind = LinkKind::Hid;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    // The instance id that enumeration reads the ids from: the HID device's
    // ("HID\VID_xxxx&PID_yyyy\..."), the USB device's above a disk ("USB\VID_xxxx&PID_yyyy\...")
    // or the WinUSB device's. Set it to test ids that are not hexadecimal.
    std::wstring instanceId{};
    std::string path{};         // device interface path (8-bit, as SetupDiGetDeviceInterfaceDetailA gives it)
    std::wstring readerName{};  // Reader only
    std::shared_ptr<FrameDevice> token{};

    struct Hid {
        uint16_t featureReportLength = 329;  // report id byte included
        uint16_t inputReportLength = 65;
        uint16_t outputReportLength = 65;
        unsigned busyPolls = 0;     // reads answered with the busy byte 0x61 before the reply
        uint32_t replyDelayMs = 0;  // virtual time after the command before the reply is ready
        uint16_t versionNumber = 0x0100;
    } hid;

    struct Reader {
        size_t responseChunk = 256;  // most reply bytes per response; more follow after 61 xx
        std::vector<uint8_t> atr = {0x3B, 0x02, 0x14, 0x50};
        DWORD protocol = SCARD_PROTOCOL_T1;  // the protocol a connect negotiates
    } reader;

    struct WinUsb {
        std::vector<PipeSpec> pipes = {{0x81, UsbdPipeTypeBulk, 64}, {0x02, UsbdPipeTypeBulk, 64}};
    } winusb;
};

// The fields of one SCSI pass-through-direct request as the bus received it.
struct ScsiRequest {
    uint16_t length = 0;
    uint8_t scsiStatus = 0;
    uint8_t pathId = 0;
    uint8_t targetId = 0;
    uint8_t lun = 0;
    uint8_t cdbLength = 0;
    uint8_t senseInfoLength = 0;
    uint8_t dataIn = 0;
    uint32_t dataTransferLength = 0;
    uint32_t timeOutValue = 0;
    uint32_t dataBuffer = 0;  // the address, as a number
    uint32_t senseInfoOffset = 0;
    std::array<uint8_t, 16> cdb{};
    uint32_t ioctl = 0;
    uint32_t inBufferSize = 0;
    uint32_t outBufferSize = 0;
    bool overlapped = false;
};

enum class WireKind {
    SetFeature,       // id: report id; sent: the whole report, id included
    GetFeature,       // id: report id; received: the whole report, id included
    ScsiPassThrough,  // scsi: the request; sent: data out; received: data in
    Apdu,             // sent: the command APDU; received: the response, status word included
    PipeWrite,        // id: pipe; sent: the bytes
    PipeRead,         // id: pipe; received: the bytes
};

// One exchange of the library with a device at the platform's calls.
struct WireEvent {
    uint64_t timeMs = 0;  // virtual time of the call
    WireKind kind = WireKind::SetFeature;
    uint8_t id = 0;
    uint32_t length = 0;  // the buffer length (or receive capacity) the library passed
    std::vector<uint8_t> sent{};
    std::vector<uint8_t> received{};
    ScsiRequest scsi{};
};

struct FrameRecord {
    std::vector<uint8_t> command{};
    std::vector<uint8_t> reply{};
};

// A lie: what a script makes the device answer in place of its own answer.
struct Answer {
    std::vector<uint8_t> bytes{};
    // The length the platform reports back, when it differs from the bytes delivered:
    // DataTransferLength of a pass-through request, LengthTransferred of a pipe read.
    std::optional<uint32_t> reportedLength{};
};

// Called for every answering call of a device (GetFeature, pass-through data in, SCardTransmit,
// pipe read) with the call as received (received still empty); returns an answer to replace the
// device's own, or nothing to let the device answer. Answers never pass the library's buffer:
// longer bytes are cut (a report, a transfer) or refused (a card response: insufficient buffer).
using Script = std::function<std::optional<Answer>(const WireEvent& call)>;

struct OpenRecord {
    DWORD access = 0;
    DWORD share = 0;
    DWORD disposition = 0;
    DWORD flags = 0;
};

struct PipePolicyRecord {
    uint8_t pipe = 0;
    ULONG policy = 0;
    std::vector<uint8_t> value{};
};

class Bus;

// One plugged device. References stay valid for the life of the bus, also after an unplug.
class Device {
public:
    const DeviceSpec& Spec() const;
    bool Plugged() const;
    DWORD DevInst() const;  // configuration manager node of the interface's device

    void SetScript(Script script);  // an empty function removes it
    void SetToken(std::shared_ptr<FrameDevice> token);
    void SetBusyPolls(unsigned polls);
    void SetReplyDelayMs(uint32_t ms);

    std::vector<WireEvent> Wire() const;
    std::vector<FrameRecord> Frames() const;
    std::vector<OpenRecord> Opens() const;
    std::vector<PipePolicyRecord> PipePolicies() const;
    void ClearRecords();

    struct State;
    Device(Bus& bus, DeviceSpec spec, DWORD devInst);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    State& Internal() const;

private:
    std::unique_ptr<State> m_state;
};

// Every platform function the bus serves, for fault injection.
enum class Api {
    HidD_GetAttributes,
    HidD_GetPreparsedData,
    HidD_FreePreparsedData,
    HidD_SetFeature,
    HidD_GetFeature,
    HidP_GetCaps,
    SetupDiGetClassDevsW,
    SetupDiGetClassDevsA,
    SetupDiEnumDeviceInterfaces,
    SetupDiGetDeviceInterfaceDetailA,
    SetupDiDestroyDeviceInfoList,
    CM_Get_Parent,
    CM_Get_Device_IDW,
    CreateFileA,
    CreateFileW,
    DeviceIoControl,
    CloseHandle,
    LoadLibraryExW,
    GetProcAddress,
    FreeLibrary,
    RegisterTraceGuidsW,
    UnregisterTraceGuids,
    GetTraceLoggerHandle,
    GetTraceEnableFlags,
    GetTraceEnableLevel,
    TraceMessage,
    TraceEvent,
    ControlTraceW,
    RegOpenKeyExW,
    RegQueryValueExW,
    RegCloseKey,
    SCardEstablishContext,
    SCardReleaseContext,
    SCardIsValidContext,
    SCardListReadersW,
    SCardConnectA,
    SCardFreeMemory,
    SCardDisconnect,
    SCardTransmit,
    SCardGetAttrib,
    WinUsb_Initialize,
    WinUsb_Free,
    WinUsb_GetDescriptor,
    WinUsb_QueryInterfaceSettings,
    WinUsb_QueryPipe,
    WinUsb_SetPipePolicy,
    WinUsb_ReadPipe,
    WinUsb_WritePipe,
};

struct FaultOptions {
    unsigned skip = 0;   // calls that still succeed first
    unsigned times = 1;  // failing calls; 0: every call from then on
    // The last-error value left by a function that returns its error code (PC/SC, registry,
    // configuration manager, trace control). Functions that return BOOL, a handle or a pointer
    // take the fault's code as their last error.
    std::optional<DWORD> lastError{};
};

// One TraceMessage call as a trace session would receive it.
struct TraceRecord {
    TRACEHANDLE logger = 0;
    ULONG messageFlags = 0;
    GUID messageGuid{};
    USHORT messageNumber = 0;
    std::vector<std::vector<uint8_t>> args{};  // the (pointer, size) pairs' bytes, in order
    bool delivered = false;  // a running session's handle, and no injected fault failed the call
    bool viaVa = false;      // came through TraceMessageVa

    std::wstring WideArg(size_t index) const;  // up to its first NUL
    ULONG ULongArg(size_t index) const;        // 0 unless the argument has 4 bytes
};

// A TraceEvent call: the plain-event form of the same messages.
struct TraceEventRecord {
    TRACEHANDLE logger = 0;
    GUID guid{};
    UCHAR type = 0;
    UCHAR level = 0;
    std::vector<std::vector<uint8_t>> fields{};  // MOF fields, when the header points to them
    bool delivered = false;
};

struct GlobalLoggerView {
    bool keyPresent = false;  // HKLM\SYSTEM\CurrentControlSet\Control\Wmi\GlobalLogger
    std::optional<DWORD> start{};
    // The provider's subkey under the global-logger key; empty: the registered control GUID in
    // its lower-case 8-4-4-4-12 form without braces.
    std::wstring providerSubkey{};
    bool providerKeyPresent = false;
    std::optional<DWORD> flags{};
    std::optional<DWORD> level{};
    bool running = false;  // ControlTraceW's query of "GlobalLogger" finds the session
};

class TraceSession {
public:
    // Calls the registered provider's control callback the way a session enabling it does:
    // WMI_ENABLE_EVENTS with a WNODE_HEADER whose HistoricalContext is the session handle.
    // Returns the callback's result, or ERROR_INVALID_HANDLE when nothing is registered.
    ULONG Enable(ULONG flags, UCHAR level);
    ULONG Disable();                         // WMI_DISABLE_EVENTS
    TRACEHANDLE SessionHandle() const;       // of the enabled session; 0 when none
    TRACEHANDLE GlobalLoggerHandle() const;  // what ControlTraceW reports for a running global logger

    bool Registered() const;
    GUID ControlGuid() const;
    unsigned Registrations() const;
    unsigned Unregistrations() const;

    void SetGlobalLogger(GlobalLoggerView view);
    std::vector<std::wstring> RegistryValuesRead() const;  // "Start", "Flags", ... in order
    std::vector<std::wstring> ControlQueries() const;      // session names ControlTraceW was asked for

    std::vector<TraceRecord> Records() const;
    std::vector<TraceEventRecord> Events() const;
    void ClearRecords();

    explicit TraceSession(Bus& bus);

private:
    Bus& m_bus;
};

class VirtualClock {
public:
    static constexpr LONGLONG kFrequency = 10'000'000;  // QueryPerformanceFrequency: 10 MHz

    void SetVirtual(bool on);             // off: the clock functions pass through to the platform
    void SetTickStart(DWORD ticks);       // GetTickCount at virtual time 0 (to test the wrap)
    void SetCounterStep(LONGLONG ticks);  // QueryPerformanceCounter advance per call (default 10)
    void Advance(uint64_t milliseconds);
    uint64_t NowMs() const;             // virtual milliseconds since the bus was made
    LONGLONG Counter() const;           // counter value, without advancing it
    DWORD Ticks() const;                // what GetTickCount answers now
    std::vector<DWORD> Sleeps() const;  // the Sleep arguments, in order (Sleep(0) included)
    void ClearSleeps();

    explicit VirtualClock(Bus& bus);

private:
    Bus& m_bus;
};

struct LibraryLoadRecord {
    std::wstring name{};  // as passed
    DWORD flags = 0;
    bool served = false;  // a stand-in library of the bus (winscard.dll, winusb.dll)
};

// What the bus holds open for the library; a test checks that all of it is released.
struct OpenCounts {
    unsigned files = 0;
    unsigned preparsedData = 0;
    unsigned deviceInfoSets = 0;
    unsigned registryKeys = 0;
    unsigned cardContexts = 0;
    unsigned cardConnections = 0;
    unsigned cardMemory = 0;
    unsigned winUsbHandles = 0;
    unsigned libraries = 0;  // stand-in libraries loaded and not freed
};

class Bus {
public:
    // One bus at a time. The first bus of a process redirects the program's own imports; later
    // buses reuse that. Stand-ins called while no bus exists pass through to the platform.
    Bus();
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    static Bus* Current();

    // Redirects the imports of a module that is already loaded (its entry routine has run).
    void RedirectModule(HMODULE module);
    // Loads a DLL with its imports served by the bus from the start, so that its entry routine
    // already registers its trace provider with the bus. Unload it with FreeLibrary. The further
    // redirections (of the run-time library's heap, say) hold from the start as well.
    HMODULE LoadLibraryRedirected(const wchar_t* path);
    HMODULE LoadLibraryRedirected(const wchar_t* path, std::span<const Redirection> further);

    Device& Plug(DeviceSpec spec);
    void Unplug(Device& device);
    std::vector<Device*> Devices() const;       // plugged ones, in plug order
    std::vector<DWORD> ClassDevsFlags() const;  // the flags of each SetupDiGetClassDevs call

    void FailCall(Api api, DWORD code, FaultOptions options = {});
    void ClearFaults();

    // Run-time library look-up: the stand-in libraries can be missing, or miss one entry point.
    void SetLibraryMissing(const wchar_t* name, bool missing = true);
    void SetEntryMissing(const wchar_t* library, const char* entry, bool missing = true);
    std::vector<LibraryLoadRecord> LibraryLoads() const;

    TraceSession& Trace();
    const TraceSession& Trace() const;
    VirtualClock& Clock();
    const VirtualClock& Clock() const;
    OpenCounts Open() const;

    struct State;
    State& Internal() const;

private:
    std::unique_ptr<State> m_state;
    TraceSession m_trace;
    VirtualClock m_clock;
};

}  // namespace yent::sim
