#include "ImportRedirector.h"

#include <cstdio>
#include <cwchar>
#include <stdexcept>

namespace yent::sim {
namespace {

Bus* g_bus = nullptr;

void RedirectProgramOnce()
{
    static const bool redirected = [] {
        ImportRedirector(PlatformRedirections()).PatchImports(GetModuleHandleW(nullptr));
        return true;
    }();
    (void)redirected;
}

std::wstring Format(const wchar_t* format, auto... values)
{
    wchar_t text[MAX_PATH];
    swprintf(text, MAX_PATH, format, values...);
    return text;
}

std::string FormatNarrow(const char* format, auto... values)
{
    char text[MAX_PATH];
    snprintf(text, MAX_PATH, format, values...);
    return text;
}

// The names a device gets when its spec leaves them empty, shaped like the platform's.
void NameDevice(DeviceSpec& spec, std::wstring& nodeId, std::wstring& parentNodeId, DWORD devInst)
{
    const unsigned vid = spec.vendorId;
    const unsigned pid = spec.productId;
    const unsigned serial = devInst - kDevInstBase;
    const std::wstring usbId = Format(L"USB\\VID_%04X&PID_%04X\\%08X", vid, pid, serial);
    switch (spec.kind) {
        case LinkKind::Hid:
            if (spec.instanceId.empty())
                spec.instanceId = Format(L"HID\\VID_%04X&PID_%04X\\7&%08X&0&0000", vid, pid, serial);
            if (spec.path.empty())
                spec.path = FormatNarrow(
                    "\\\\?\\hid#vid_%04x&pid_%04x#7&%08x&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}", vid,
                    pid, serial);
            nodeId = spec.instanceId;
            parentNodeId = Format(L"USB\\VID_%04X&PID_%04X&MI_00\\8&%08X&0&0000", vid, pid, serial);
            break;
        case LinkKind::MassStorage:
            if (spec.instanceId.empty()) spec.instanceId = usbId;
            if (spec.path.empty())
                spec.path = FormatNarrow(
                    "\\\\?\\usbstor#disk&ven_yent&prod_token&rev_1.00#%08x&0#{53f56308-b6bf-11d0-94f2-"
                    "00a0c91efb8b}",
                    serial);
            nodeId = Format(L"USBSTOR\\DISK&VEN_YENT&PROD_TOKEN&REV_1.00\\%08X&0", serial);
            parentNodeId = spec.instanceId;
            break;
        case LinkKind::WinUsb:
            if (spec.instanceId.empty()) spec.instanceId = usbId;
            if (spec.path.empty())
                spec.path =
                    FormatNarrow("\\\\?\\usb#vid_%04x&pid_%04x#%08x#{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
                                 vid, pid, serial);
            nodeId = spec.instanceId;
            parentNodeId = Format(L"USB\\ROOT_HUB20\\4&%08X&0", serial);
            break;
        case LinkKind::Reader:
            if (spec.readerName.empty()) spec.readerName = Format(L"Token Reader %u", serial / 2);
            nodeId = usbId;
            parentNodeId = Format(L"USB\\ROOT_HUB20\\4&%08X&0", serial);
            break;
    }
}

}  // namespace

// ---- helpers ----

BusMutex& TheBusMutex()
{
    static BusMutex mutex;
    return mutex;
}

BusLock::BusLock()
{
    TheBusMutex().Lock();
    m_state = g_bus ? &g_bus->Internal() : nullptr;
}

BusLock::~BusLock() { TheBusMutex().Unlock(); }

std::wstring Lower(std::wstring_view text)
{
    std::wstring lower(text);
    for (auto& c : lower) c = static_cast<wchar_t>(towlower(c));
    return lower;
}

std::string LowerAscii(std::string_view text)
{
    std::string lower(text);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

std::wstring Widen(std::string_view text)
{
    if (text.empty()) return {};
    const int size = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

std::string Narrow(std::wstring_view text)
{
    if (text.empty()) return {};
    const int size = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string narrow(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size, nullptr,
                        nullptr);
    return narrow;
}

std::wstring GuidText(const GUID& guid)
{
    return Format(L"%08lx-%04hx-%04hx-%02x%02x-%02x%02x%02x%02x%02x%02x", guid.Data1, guid.Data2, guid.Data3,
                  guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
}

// ---- frame devices ----

FrameDevice::~FrameDevice() = default;

FunctionFrameDevice::FunctionFrameDevice(Function function) : m_function(std::move(function)) {}

std::vector<uint8_t> FunctionFrameDevice::Exchange(std::span<const uint8_t> commandFrame)
{
    return m_function(commandFrame);
}

// ---- bus state ----

uintptr_t Bus::State::NewFake()
{
    if (nextFake >= kFakeEnd) throw std::runtime_error("the bus ran out of handle values");
    const uintptr_t value = nextFake;
    nextFake += kFakeStep;
    return value;
}

FaultHit Bus::State::TakeFault(Api api)
{
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (it->api != api) continue;
        if (it->options.skip > 0) {
            --it->options.skip;
            return {};
        }
        const FaultHit hit{true, it->code, it->options.lastError.value_or(it->code)};
        if (it->options.times == 1)
            faults.erase(it);
        else if (it->options.times > 1)
            --it->options.times;
        return hit;
    }
    return {};
}

bool Bus::State::Admit(const Device::State& device, Api api, DWORD unplugged)
{
    if (!device.plugged) {
        SetLastError(unplugged);
        return false;
    }
    if (const auto fault = TakeFault(api); fault.fail) {
        SetLastError(fault.code);
        return false;
    }
    return true;
}

Device* Bus::State::FindDevInst(DWORD devInst) const
{
    for (const auto& device : devices) {
        const DWORD own = device->DevInst();
        if (devInst == own || devInst == own + 1) return device.get();
    }
    return nullptr;
}

FileObject* Bus::State::FindFile(HANDLE file)
{
    const auto it = files.find(file);
    return it == files.end() ? nullptr : &it->second;
}

// ---- device ----

Device::State::State(Bus& owner, DeviceSpec deviceSpec, DWORD node)
    : bus(owner), spec(std::move(deviceSpec)), devInst(node)
{
    NameDevice(spec, nodeId, parentNodeId, devInst);
}

const std::vector<uint8_t>& Device::State::Exchange(std::span<const uint8_t> frame)
{
    reply = spec.token ? spec.token->Exchange(frame) : std::vector<uint8_t>{};
    replyPending = true;
    replyOffset = 0;
    frames.push_back({std::vector<uint8_t>(frame.begin(), frame.end()), reply});
    return reply;
}

WireEvent& Device::State::Record(WireKind kind, uint8_t id, uint32_t length, std::span<const uint8_t> sent)
{
    WireEvent event;
    event.timeMs = bus.Internal().NowMs();
    event.kind = kind;
    event.id = id;
    event.length = length;
    event.sent.assign(sent.begin(), sent.end());
    wire.push_back(std::move(event));
    return wire.back();
}

std::optional<Answer> Device::State::Scripted(const WireEvent& call) const
{
    return script ? script(call) : std::nullopt;
}

Device::Device(Bus& bus, DeviceSpec spec, DWORD devInst)
    : m_state(std::make_unique<State>(bus, std::move(spec), devInst))
{}

Device::~Device() = default;

Device::State& Device::Internal() const { return *m_state; }

const DeviceSpec& Device::Spec() const { return m_state->spec; }

bool Device::Plugged() const
{
    BusLock lock;
    return m_state->plugged;
}

DWORD Device::DevInst() const { return m_state->devInst; }

void Device::SetScript(Script script)
{
    BusLock lock;
    m_state->script = std::move(script);
}

void Device::SetToken(std::shared_ptr<FrameDevice> token)
{
    BusLock lock;
    m_state->spec.token = std::move(token);
}

void Device::SetBusyPolls(unsigned polls)
{
    BusLock lock;
    m_state->spec.hid.busyPolls = polls;
}

void Device::SetReplyDelayMs(uint32_t ms)
{
    BusLock lock;
    m_state->spec.hid.replyDelayMs = ms;
}

std::vector<WireEvent> Device::Wire() const
{
    BusLock lock;
    return m_state->wire;
}

std::vector<FrameRecord> Device::Frames() const
{
    BusLock lock;
    return m_state->frames;
}

std::vector<OpenRecord> Device::Opens() const
{
    BusLock lock;
    return m_state->opens;
}

std::vector<PipePolicyRecord> Device::PipePolicies() const
{
    BusLock lock;
    return m_state->policies;
}

void Device::ClearRecords()
{
    BusLock lock;
    m_state->wire.clear();
    m_state->frames.clear();
    m_state->opens.clear();
    m_state->policies.clear();
}

// ---- bus ----

Bus::Bus() : m_state(std::make_unique<State>()), m_trace(*this), m_clock(*this)
{
    ResolvePlatformFunctions();
    RedirectProgramOnce();
    BusLock lock;
    if (g_bus) throw std::logic_error("only one stand-in bus may exist at a time");
    m_state->winscardModule = m_state->NewHandle<HMODULE>();
    m_state->winusbModule = m_state->NewHandle<HMODULE>();
    g_bus = this;
}

Bus::~Bus()
{
    BusLock lock;
    g_bus = nullptr;
}

Bus* Bus::Current()
{
    BusLock lock;
    return g_bus;
}

Bus::State& Bus::Internal() const { return *m_state; }

void Bus::RedirectModule(HMODULE module) { ImportRedirector(PlatformRedirections()).PatchImports(module); }

HMODULE Bus::LoadLibraryRedirected(const wchar_t* path) { return LoadLibraryRedirected(path, {}); }

HMODULE Bus::LoadLibraryRedirected(const wchar_t* path, std::span<const Redirection> further)
{
    std::vector<Redirection> all(PlatformRedirections().begin(), PlatformRedirections().end());
    all.insert(all.end(), further.begin(), further.end());
    return ImportRedirector(all).LoadRedirected(path);
}

Device& Bus::Plug(DeviceSpec spec)
{
    BusLock lock;
    const DWORD devInst = m_state->nextDevInst;
    m_state->nextDevInst += 2;  // the interface's device and its parent
    m_state->devices.push_back(std::make_unique<Device>(*this, std::move(spec), devInst));
    return *m_state->devices.back();
}

void Bus::Unplug(Device& device)
{
    BusLock lock;
    device.Internal().plugged = false;
}

std::vector<Device*> Bus::Devices() const
{
    BusLock lock;
    std::vector<Device*> plugged;
    for (const auto& device : m_state->devices)
        if (device->Internal().plugged) plugged.push_back(device.get());
    return plugged;
}

std::vector<DWORD> Bus::ClassDevsFlags() const
{
    BusLock lock;
    return m_state->classDevsFlags;
}

void Bus::FailCall(Api api, DWORD code, FaultOptions options)
{
    BusLock lock;
    m_state->faults.push_back({api, code, options});
}

void Bus::ClearFaults()
{
    BusLock lock;
    m_state->faults.clear();
}

void Bus::SetLibraryMissing(const wchar_t* name, bool missing)
{
    BusLock lock;
    if (missing)
        m_state->missingLibraries.insert(Lower(name));
    else
        m_state->missingLibraries.erase(Lower(name));
}

void Bus::SetEntryMissing(const wchar_t* library, const char* entry, bool missing)
{
    BusLock lock;
    auto& entries = m_state->missingEntries[Lower(library)];
    if (missing)
        entries.insert(entry);
    else
        entries.erase(entry);
}

std::vector<LibraryLoadRecord> Bus::LibraryLoads() const
{
    BusLock lock;
    return m_state->libraryLoads;
}

TraceSession& Bus::Trace() { return m_trace; }

const TraceSession& Bus::Trace() const { return m_trace; }

VirtualClock& Bus::Clock() { return m_clock; }

const VirtualClock& Bus::Clock() const { return m_clock; }

OpenCounts Bus::Open() const
{
    BusLock lock;
    OpenCounts counts;
    counts.files = static_cast<unsigned>(m_state->files.size());
    counts.preparsedData = static_cast<unsigned>(m_state->preparsedData.size());
    counts.deviceInfoSets = static_cast<unsigned>(m_state->deviceInfoSets.size());
    counts.registryKeys = static_cast<unsigned>(m_state->registryKeys.size());
    counts.cardContexts = static_cast<unsigned>(m_state->cardContexts.size());
    counts.cardConnections = static_cast<unsigned>(m_state->cardConnections.size());
    counts.cardMemory = static_cast<unsigned>(m_state->cardMemory.size());
    counts.winUsbHandles = static_cast<unsigned>(m_state->winUsbHandles.size());
    for (const auto& [library, refs] : m_state->libraryRefs) counts.libraries += refs;
    return counts;
}

// ---- virtual clock ----

VirtualClock::VirtualClock(Bus& bus) : m_bus(bus) {}

void VirtualClock::SetVirtual(bool on)
{
    BusLock lock;
    m_bus.Internal().clock.virtualOn = on;
}

void VirtualClock::SetTickStart(DWORD ticks)
{
    BusLock lock;
    m_bus.Internal().clock.tickStart = ticks;
}

void VirtualClock::SetCounterStep(LONGLONG ticks)
{
    BusLock lock;
    m_bus.Internal().clock.step = ticks;
}

void VirtualClock::Advance(uint64_t milliseconds)
{
    BusLock lock;
    m_bus.Internal().clock.counter += milliseconds * kCounterTicksPerMs;
}

uint64_t VirtualClock::NowMs() const
{
    BusLock lock;
    return m_bus.Internal().NowMs();
}

LONGLONG VirtualClock::Counter() const
{
    BusLock lock;
    return static_cast<LONGLONG>(m_bus.Internal().clock.counter);
}

DWORD VirtualClock::Ticks() const
{
    BusLock lock;
    const auto& state = m_bus.Internal();
    return static_cast<DWORD>(state.clock.tickStart + state.NowMs());
}

std::vector<DWORD> VirtualClock::Sleeps() const
{
    BusLock lock;
    return m_bus.Internal().clock.sleeps;
}

void VirtualClock::ClearSleeps()
{
    BusLock lock;
    m_bus.Internal().clock.sleeps.clear();
}

}  // namespace yent::sim
