// The bus's internal state: the objects it hands out to the library (file handles, device
// information sets, registry keys, card contexts and connections, WinUSB handles, stand-in
// libraries), the faults to inject, the trace session and the virtual clock. Every stand-in
// takes the one process-wide lock before it touches any of it.
#pragma once

#include "Bus.h"

#include <setupapi.h>

#include <deque>
#include <map>
#include <set>

namespace yent::sim {

// A recursive lock: a stand-in may call back into the bus (a token's Exchange reading the
// clock, a provider's enable callback asking for its logger handle).
class BusMutex {
public:
    BusMutex() { InitializeCriticalSection(&m_section); }
    ~BusMutex() { DeleteCriticalSection(&m_section); }
    BusMutex(const BusMutex&) = delete;
    BusMutex& operator=(const BusMutex&) = delete;
    void Lock() { EnterCriticalSection(&m_section); }
    void Unlock() { LeaveCriticalSection(&m_section); }

private:
    CRITICAL_SECTION m_section;
};

BusMutex& TheBusMutex();

// Holds the lock and gives the current bus's state, or nullptr when no bus exists (the stand-in
// then passes the call through to the platform).
class BusLock {
public:
    BusLock();
    ~BusLock();
    BusLock(const BusLock&) = delete;
    BusLock& operator=(const BusLock&) = delete;
    explicit operator bool() const { return m_state != nullptr; }
    Bus::State* operator->() const { return m_state; }
    Bus::State& operator*() const { return *m_state; }

private:
    Bus::State* m_state;
};

// Values the bus hands out stand in a range that the platform's own handles never reach, so
// a stand-in can tell its own objects from the platform's and pass the others through.
inline constexpr uintptr_t kFakeBase = 0x5EB00000;
inline constexpr uintptr_t kFakeEnd = 0x5EC00000;
inline constexpr uintptr_t kFakeStep = 4;
inline bool IsFake(uintptr_t value) { return value >= kFakeBase && value < kFakeEnd; }
inline bool IsFake(const void* value) { return IsFake(reinterpret_cast<uintptr_t>(value)); }

// Configuration manager nodes of the bus's devices.
inline constexpr DWORD kDevInstBase = 0x7E000000;

inline constexpr uint64_t kCounterTicksPerMs = VirtualClock::kFrequency / 1000;

enum class StandInLibrary {
    WinSCard,
    WinUsb,
};

struct FileObject {
    Device* device = nullptr;
    OpenRecord open;
};

struct DeviceInfoSet {
    GUID interfaceClass{};
    std::vector<Device*> members;  // the devices present when the set was made
};

enum class RegistryKeyKind {
    GlobalLogger,
    Provider,
};

struct CardConnection {
    Device* device = nullptr;
    SCARDCONTEXT context = 0;
    DWORD protocol = 0;
};

struct WinUsbObject {
    Device* device = nullptr;
    HANDLE file = nullptr;
};

struct Fault {
    Api api;
    DWORD code;
    FaultOptions options;
};

// The outcome of a fault check: whether this call fails, with which code and last error.
struct FaultHit {
    bool fail = false;
    DWORD code = 0;
    DWORD lastError = 0;
};

struct TraceState {
    WMIDPREQUEST callback = nullptr;
    PVOID callbackContext = nullptr;
    GUID controlGuid{};
    bool registered = false;
    TRACEHANDLE registration = 0;
    unsigned registrations = 0;
    unsigned unregistrations = 0;

    bool enabled = false;
    TRACEHANDLE session = 0;
    unsigned sessionsMade = 0;
    ULONG flags = 0;
    UCHAR level = 0;
    WNODE_HEADER wnode{};  // what the enable callback receives

    GlobalLoggerView globalLogger;
    std::vector<std::wstring> valuesRead;
    std::vector<std::wstring> controlQueries;

    std::vector<TraceRecord> records;
    std::vector<TraceEventRecord> events;
};

struct ClockState {
    bool virtualOn = true;
    uint64_t counter = 0;  // 10 MHz ticks since the bus was made
    LONGLONG step = 10;    // 1 microsecond per QueryPerformanceCounter call
    DWORD tickStart = 0;
    std::vector<DWORD> sleeps;
};

struct Bus::State {
    std::vector<std::unique_ptr<Device>> devices;  // unplugged ones stay, for their records
    DWORD nextDevInst = kDevInstBase;
    uintptr_t nextFake = kFakeBase;

    std::map<HANDLE, FileObject> files;
    std::map<const void*, Device*> preparsedData;
    std::map<HDEVINFO, DeviceInfoSet> deviceInfoSets;
    std::map<HKEY, RegistryKeyKind> registryKeys;
    std::set<SCARDCONTEXT> cardContexts;
    std::map<SCARDHANDLE, CardConnection> cardConnections;
    std::map<const void*, std::unique_ptr<uint8_t[]>> cardMemory;
    std::map<WINUSB_INTERFACE_HANDLE, WinUsbObject> winUsbHandles;

    HMODULE winscardModule = nullptr;
    HMODULE winusbModule = nullptr;
    std::map<StandInLibrary, unsigned> libraryRefs;
    std::set<std::wstring> missingLibraries;                       // lower-case file names
    std::map<std::wstring, std::set<std::string>> missingEntries;  // by lower-case file name
    std::vector<LibraryLoadRecord> libraryLoads;

    std::vector<DWORD> classDevsFlags;

    std::vector<Fault> faults;
    TraceState trace;
    ClockState clock;

    uintptr_t NewFake();
    template <typename T>
    T NewHandle()
    {
        return reinterpret_cast<T>(NewFake());
    }

    // Whether this served call of the function fails (consumes one armed fault).
    FaultHit TakeFault(Api api);
    // Whether a served call on a device goes ahead: not when the device was unplugged (last error
    // `unplugged`) or an injected fault fails the call (its code as the last error).
    bool Admit(const Device::State& device, Api api, DWORD unplugged = ERROR_DEVICE_NOT_CONNECTED);

    Device* FindDevInst(DWORD devInst) const;
    FileObject* FindFile(HANDLE file);
    uint64_t NowMs() const { return clock.counter / kCounterTicksPerMs; }
};

// Per device: its records and what each link adapter remembers between calls.
struct Device::State {
    Bus& bus;
    DeviceSpec spec;
    DWORD devInst;              // the interface's device node
    std::wstring nodeId;        // its instance id
    std::wstring parentNodeId;  // the instance id of its parent, node devInst + 1
    bool plugged = true;
    Script script;

    std::vector<WireEvent> wire;
    std::vector<FrameRecord> frames;
    std::vector<OpenRecord> opens;
    std::vector<PipePolicyRecord> policies;

    // The token's last reply, for the links that fetch it with a later call.
    std::vector<uint8_t> reply;
    bool replyPending = false;

    // HID: when the command came and how many busy polls were answered since.
    uint64_t commandTimeMs = 0;
    unsigned busyPollsAnswered = 0;

    // Reader: the frame collected from the chained pieces, and the reply not yet fetched.
    std::vector<uint8_t> readerCommand;
    size_t replyOffset = 0;

    // WinUSB: the OUT stream's framing and the IN pipe's queued transfers.
    enum class UsbPhase {
        Header,
        Data,
    } usbPhase = UsbPhase::Header;
    uint32_t usbTag = 0;
    uint32_t usbExpected = 0;
    std::vector<uint8_t> usbCommand;
    std::deque<std::vector<uint8_t>> usbInQueue;
    std::map<uint8_t, ULONG> pipeTimeoutMs;

    State(Bus& owner, DeviceSpec deviceSpec, DWORD node);

    // Hands a command frame to the token and keeps its reply.
    const std::vector<uint8_t>& Exchange(std::span<const uint8_t> frame);
    WireEvent& Record(WireKind kind, uint8_t id, uint32_t length, std::span<const uint8_t> sent);
    std::optional<Answer> Scripted(const WireEvent& call) const;
};

std::wstring Lower(std::wstring_view text);
std::string LowerAscii(std::string_view text);
std::wstring Widen(std::string_view text);   // 8-bit to wide in the system code page
std::string Narrow(std::wstring_view text);  // wide to 8-bit in the system code page
std::wstring GuidText(const GUID& guid);     // lower-case 8-4-4-4-12, no braces

inline uint16_t GetLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetLE32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void PutLE16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLE32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace yent::sim
