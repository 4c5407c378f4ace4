// The trace session: provider registration, the enable callback, the message recorder and the
// global logger as the registry and the trace control service show it.
#include "StandIns.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

namespace yent::sim {
namespace {

constexpr TRACEHANDLE kRegistrationHandle = 0x5EB0'0000'0000'0001ULL;
// Session handles carry high bits, so that a handle cut to 32 bits is seen as a wrong handle.
constexpr TRACEHANDLE kSessionHandleBase = 0x5E55'0000'0000'0000ULL;
constexpr TRACEHANDLE kGlobalLoggerHandle = 0x5E6C'0000'0000'0001ULL;
// A message argument is copied up to this many bytes; more can only come from a wrong size.
constexpr size_t kMaxArgumentBytes = 0x10000;

constexpr wchar_t kGlobalLoggerKey[] = L"system\\currentcontrolset\\control\\wmi\\globallogger";
constexpr wchar_t kGlobalLoggerName[] = L"globallogger";

bool Delivered(const TraceState& trace, TRACEHANDLE logger)
{
    return (trace.enabled && logger == trace.session) ||
           (trace.globalLogger.running && logger == kGlobalLoggerHandle);
}

std::wstring ProviderSubkey(const TraceState& trace)
{
    return Lower(trace.globalLogger.providerSubkey.empty() ? GuidText(trace.controlGuid)
                                                           : trace.globalLogger.providerSubkey);
}

ULONG RecordMessage(TRACEHANDLE logger, ULONG flags, LPCGUID guid, USHORT number, va_list args, bool viaVa)
{
    BusLock bus;
    if (!bus) return real::TraceMessageVa(logger, flags, guid, number, args);
    // Every call is recorded; one that an injected fault fails is not delivered.
    const auto fault = bus->TakeFault(Api::TraceMessage);
    TraceRecord record;
    record.logger = logger;
    record.messageFlags = flags;
    record.messageGuid = guid ? *guid : GUID{};
    record.messageNumber = number;
    record.viaVa = viaVa;
    for (;;) {
        const auto* data = va_arg(args, const uint8_t*);
        if (!data) break;
        const size_t size = std::min<size_t>(va_arg(args, size_t), kMaxArgumentBytes);
        record.args.emplace_back(data, data + size);
    }
    record.delivered = !fault.fail && Delivered(bus->trace, logger);
    bus->trace.records.push_back(std::move(record));
    if (fault.fail) return fault.code;
    return bus->trace.records.back().delivered ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// A value of the enabled session, asked for by its handle; 0 with ERROR_INVALID_HANDLE for any
// other handle.
template <typename T>
T SessionValue(Bus::State& state, TRACEHANDLE handle, Api api, T value)
{
    if (const auto fault = state.TakeFault(api); fault.fail) {
        SetLastError(fault.code);
        return 0;
    }
    const bool session = state.trace.enabled && handle == state.trace.session;
    SetLastError(session ? ERROR_SUCCESS : ERROR_INVALID_HANDLE);
    return session ? value : 0;
}

void CallProvider(TraceState& trace, WMIDPREQUESTCODE code)
{
    trace.wnode = {};
    trace.wnode.BufferSize = sizeof(WNODE_HEADER);
    trace.wnode.HistoricalContext = trace.session;
    trace.wnode.Guid = trace.controlGuid;
    trace.wnode.Flags = WNODE_FLAG_TRACED_GUID;
    ULONG size = sizeof(WNODE_HEADER);
    trace.callback(code, trace.callbackContext, &size, &trace.wnode);
}

}  // namespace

// ---- TraceSession ----

TraceSession::TraceSession(Bus& bus) : m_bus(bus) {}

ULONG TraceSession::Enable(ULONG flags, UCHAR level)
{
    BusLock lock;
    auto& trace = m_bus.Internal().trace;
    if (!trace.registered || !trace.callback) return ERROR_INVALID_HANDLE;
    // A session enabling the provider again keeps its handle.
    if (!trace.enabled) trace.session = kSessionHandleBase + ++trace.sessionsMade;
    trace.enabled = true;
    trace.flags = flags;
    trace.level = level;
    CallProvider(trace, WMI_ENABLE_EVENTS);
    return ERROR_SUCCESS;
}

ULONG TraceSession::Disable()
{
    BusLock lock;
    auto& trace = m_bus.Internal().trace;
    if (!trace.registered || !trace.callback || !trace.enabled) return ERROR_INVALID_HANDLE;
    CallProvider(trace, WMI_DISABLE_EVENTS);
    trace.enabled = false;
    trace.flags = 0;
    trace.level = 0;
    trace.session = 0;
    return ERROR_SUCCESS;
}

TRACEHANDLE TraceSession::SessionHandle() const
{
    BusLock lock;
    return m_bus.Internal().trace.session;
}

TRACEHANDLE TraceSession::GlobalLoggerHandle() const { return kGlobalLoggerHandle; }

bool TraceSession::Registered() const
{
    BusLock lock;
    return m_bus.Internal().trace.registered;
}

GUID TraceSession::ControlGuid() const
{
    BusLock lock;
    return m_bus.Internal().trace.controlGuid;
}

unsigned TraceSession::Registrations() const
{
    BusLock lock;
    return m_bus.Internal().trace.registrations;
}

unsigned TraceSession::Unregistrations() const
{
    BusLock lock;
    return m_bus.Internal().trace.unregistrations;
}

void TraceSession::SetGlobalLogger(GlobalLoggerView view)
{
    BusLock lock;
    m_bus.Internal().trace.globalLogger = std::move(view);
}

std::vector<std::wstring> TraceSession::RegistryValuesRead() const
{
    BusLock lock;
    return m_bus.Internal().trace.valuesRead;
}

std::vector<std::wstring> TraceSession::ControlQueries() const
{
    BusLock lock;
    return m_bus.Internal().trace.controlQueries;
}

std::vector<TraceRecord> TraceSession::Records() const
{
    BusLock lock;
    return m_bus.Internal().trace.records;
}

std::vector<TraceEventRecord> TraceSession::Events() const
{
    BusLock lock;
    return m_bus.Internal().trace.events;
}

void TraceSession::ClearRecords()
{
    BusLock lock;
    auto& trace = m_bus.Internal().trace;
    trace.records.clear();
    trace.events.clear();
    trace.valuesRead.clear();
    trace.controlQueries.clear();
}

std::wstring TraceRecord::WideArg(size_t index) const
{
    if (index >= args.size()) return {};
    const auto& bytes = args[index];
    std::wstring text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto c = static_cast<wchar_t>(bytes[i] | (bytes[i + 1] << 8));
        if (c == L'\0') break;
        text.push_back(c);
    }
    return text;
}

ULONG TraceRecord::ULongArg(size_t index) const
{
    if (index >= args.size() || args[index].size() != sizeof(ULONG)) return 0;
    return GetLE32(args[index].data());
}

// ---- stand-ins ----

namespace standin {

ULONG WINAPI RegisterTraceGuidsW(WMIDPREQUEST requestAddress, PVOID requestContext, LPCGUID controlGuid,
                                 ULONG guidCount, PTRACE_GUID_REGISTRATION traceGuidReg, LPCWSTR mofImagePath,
                                 LPCWSTR mofResourceName, PTRACEHANDLE registrationHandle)
{
    BusLock bus;
    if (!bus)
        return real::RegisterTraceGuidsW(requestAddress, requestContext, controlGuid, guidCount, traceGuidReg,
                                         mofImagePath, mofResourceName, registrationHandle);
    if (const auto fault = bus->TakeFault(Api::RegisterTraceGuidsW); fault.fail) {
        SetLastError(fault.lastError);
        return fault.code;
    }
    if (!requestAddress || !controlGuid || !registrationHandle) return ERROR_INVALID_PARAMETER;
    auto& trace = bus->trace;
    trace.callback = requestAddress;
    trace.callbackContext = requestContext;
    trace.controlGuid = *controlGuid;
    trace.registered = true;
    trace.registration = kRegistrationHandle;
    ++trace.registrations;
    for (ULONG i = 0; traceGuidReg && i < guidCount; ++i)
        traceGuidReg[i].RegHandle = reinterpret_cast<HANDLE>(bus->NewFake());
    *registrationHandle = kRegistrationHandle;
    return ERROR_SUCCESS;
}

ULONG WINAPI UnregisterTraceGuids(TRACEHANDLE registrationHandle)
{
    BusLock bus;
    if (!bus) return real::UnregisterTraceGuids(registrationHandle);
    if (const auto fault = bus->TakeFault(Api::UnregisterTraceGuids); fault.fail) {
        SetLastError(fault.lastError);
        return fault.code;
    }
    auto& trace = bus->trace;
    if (!trace.registered || registrationHandle != trace.registration) return ERROR_INVALID_PARAMETER;
    trace.registered = false;
    trace.callback = nullptr;
    ++trace.unregistrations;
    return ERROR_SUCCESS;
}

TRACEHANDLE WINAPI GetTraceLoggerHandle(PVOID buffer)
{
    BusLock bus;
    if (!bus) return real::GetTraceLoggerHandle(buffer);
    if (const auto fault = bus->TakeFault(Api::GetTraceLoggerHandle); fault.fail) {
        SetLastError(fault.code);
        return static_cast<TRACEHANDLE>(INVALID_PROCESSTRACE_HANDLE);
    }
    // Only the header the bus handed to the enable callback names a session.
    if (buffer != &bus->trace.wnode || !bus->trace.enabled) {
        SetLastError(ERROR_INVALID_HANDLE);
        return static_cast<TRACEHANDLE>(INVALID_PROCESSTRACE_HANDLE);
    }
    return static_cast<const WNODE_HEADER*>(buffer)->HistoricalContext;
}

ULONG WINAPI GetTraceEnableFlags(TRACEHANDLE traceHandle)
{
    BusLock bus;
    if (!bus) return real::GetTraceEnableFlags(traceHandle);
    return SessionValue(*bus, traceHandle, Api::GetTraceEnableFlags, bus->trace.flags);
}

UCHAR WINAPI GetTraceEnableLevel(TRACEHANDLE traceHandle)
{
    BusLock bus;
    if (!bus) return real::GetTraceEnableLevel(traceHandle);
    return SessionValue(*bus, traceHandle, Api::GetTraceEnableLevel, bus->trace.level);
}

ULONG __cdecl TraceMessage(TRACEHANDLE loggerHandle, ULONG messageFlags, LPCGUID messageGuid,
                           USHORT messageNumber, ...)
{
    va_list args;
    va_start(args, messageNumber);
    const ULONG result = RecordMessage(loggerHandle, messageFlags, messageGuid, messageNumber, args, false);
    va_end(args);
    return result;
}

ULONG WINAPI TraceMessageVa(TRACEHANDLE loggerHandle, ULONG messageFlags, LPCGUID messageGuid,
                            USHORT messageNumber, va_list args)
{
    return RecordMessage(loggerHandle, messageFlags, messageGuid, messageNumber, args, true);
}

ULONG WINAPI TraceEvent(TRACEHANDLE traceHandle, PEVENT_TRACE_HEADER eventTrace)
{
    BusLock bus;
    if (!bus) return real::TraceEvent(traceHandle, eventTrace);
    if (const auto fault = bus->TakeFault(Api::TraceEvent); fault.fail) return fault.code;
    if (!eventTrace || eventTrace->Size < sizeof(EVENT_TRACE_HEADER)) return ERROR_INVALID_PARAMETER;
    TraceEventRecord record;
    record.logger = traceHandle;
    const bool guidByPointer = (eventTrace->Flags & WNODE_FLAG_USE_GUID_PTR) != 0;
    record.guid = guidByPointer ? *reinterpret_cast<const GUID*>(static_cast<uintptr_t>(eventTrace->GuidPtr))
                                : eventTrace->Guid;
    record.type = eventTrace->Class.Type;
    record.level = eventTrace->Class.Level;
    if (eventTrace->Flags & WNODE_FLAG_USE_MOF_PTR) {
        const auto* fields = reinterpret_cast<const MOF_FIELD*>(eventTrace + 1);
        const size_t count = (eventTrace->Size - sizeof(EVENT_TRACE_HEADER)) / sizeof(MOF_FIELD);
        for (size_t i = 0; i < count; ++i) {
            const auto* data = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(fields[i].DataPtr));
            const size_t size = std::min<size_t>(fields[i].Length, kMaxArgumentBytes);
            record.fields.emplace_back(data, data + (data ? size : 0));
        }
    }
    record.delivered = Delivered(bus->trace, traceHandle);
    bus->trace.events.push_back(std::move(record));
    return bus->trace.events.back().delivered ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

ULONG WINAPI ControlTraceW(TRACEHANDLE traceHandle, LPCWSTR instanceName, PEVENT_TRACE_PROPERTIES properties,
                           ULONG controlCode)
{
    BusLock bus;
    if (!bus) return real::ControlTraceW(traceHandle, instanceName, properties, controlCode);
    auto& trace = bus->trace;
    trace.controlQueries.push_back(instanceName ? instanceName : L"");
    if (const auto fault = bus->TakeFault(Api::ControlTraceW); fault.fail) {
        SetLastError(fault.lastError);
        return fault.code;
    }
    if (!properties || controlCode != EVENT_TRACE_CONTROL_QUERY) return ERROR_INVALID_PARAMETER;
    if (properties->Wnode.BufferSize < sizeof(EVENT_TRACE_PROPERTIES)) return ERROR_BAD_LENGTH;
    if (!instanceName || Lower(instanceName) != kGlobalLoggerName || !trace.globalLogger.running)
        return ERROR_WMI_INSTANCE_NOT_FOUND;
    properties->Wnode.HistoricalContext = kGlobalLoggerHandle;
    properties->EnableFlags = trace.globalLogger.flags.value_or(0);
    return ERROR_SUCCESS;
}

// The registry: the global-logger keys come from the trace session's view, every other key is
// the platform's.
LSTATUS WINAPI RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result)
{
    BusLock bus;
    if (!bus) return real::RegOpenKeyExW(key, subKey, options, desired, result);
    const bool fromRoot = key == HKEY_LOCAL_MACHINE;
    const auto own = bus->registryKeys.find(key);
    const bool fromGlobalLogger =
        own != bus->registryKeys.end() && own->second == RegistryKeyKind::GlobalLogger;
    if (own != bus->registryKeys.end() && !fromGlobalLogger)
        return ERROR_FILE_NOT_FOUND;  // the provider's key has no subkeys
    const std::wstring name = Lower(subKey ? subKey : L"");
    const std::wstring rootPath = kGlobalLoggerKey;
    std::optional<RegistryKeyKind> kind;
    std::wstring providerName;
    if (fromRoot && name == rootPath) {
        kind = RegistryKeyKind::GlobalLogger;
    } else if (fromRoot && name.starts_with(rootPath + L"\\")) {
        kind = RegistryKeyKind::Provider;
        providerName = name.substr(rootPath.size() + 1);
    } else if (fromGlobalLogger) {
        kind = RegistryKeyKind::Provider;
        providerName = name;
    }
    if (!kind) return real::RegOpenKeyExW(key, subKey, options, desired, result);
    if (const auto fault = bus->TakeFault(Api::RegOpenKeyExW); fault.fail) {
        SetLastError(fault.lastError);
        return static_cast<LSTATUS>(fault.code);
    }
    if (!result) return ERROR_INVALID_PARAMETER;
    const auto& view = bus->trace.globalLogger;
    const bool present =
        *kind == RegistryKeyKind::GlobalLogger
            ? view.keyPresent
            : view.keyPresent && view.providerKeyPresent && providerName == ProviderSubkey(bus->trace);
    if (!present) return ERROR_FILE_NOT_FOUND;
    *result = bus->NewHandle<HKEY>();
    bus->registryKeys[*result] = *kind;
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                LPDWORD dataSize)
{
    BusLock bus;
    if (!bus) return real::RegQueryValueExW(key, valueName, reserved, type, data, dataSize);
    const auto own = bus->registryKeys.find(key);
    if (own == bus->registryKeys.end())
        return IsFake(key) ? ERROR_INVALID_HANDLE
                           : real::RegQueryValueExW(key, valueName, reserved, type, data, dataSize);
    const std::wstring name = valueName ? valueName : L"";
    bus->trace.valuesRead.push_back(name);
    if (const auto fault = bus->TakeFault(Api::RegQueryValueExW); fault.fail) {
        SetLastError(fault.lastError);
        return static_cast<LSTATUS>(fault.code);
    }
    const auto& view = bus->trace.globalLogger;
    const std::wstring lower = Lower(name);
    std::optional<DWORD> value;
    if (own->second == RegistryKeyKind::GlobalLogger && lower == L"start")
        value = view.start;
    else if (own->second == RegistryKeyKind::Provider && lower == L"flags")
        value = view.flags;
    else if (own->second == RegistryKeyKind::Provider && lower == L"level")
        value = view.level;
    if (!value) return ERROR_FILE_NOT_FOUND;
    if (type) *type = REG_DWORD;
    if (!dataSize) return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    if (!data) {
        *dataSize = sizeof(DWORD);
        return ERROR_SUCCESS;
    }
    if (*dataSize < sizeof(DWORD)) {
        *dataSize = sizeof(DWORD);
        return ERROR_MORE_DATA;
    }
    memcpy(data, &*value, sizeof(DWORD));
    *dataSize = sizeof(DWORD);
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCloseKey(HKEY key)
{
    BusLock bus;
    if (!bus) return real::RegCloseKey(key);
    if (!bus->registryKeys.contains(key)) return IsFake(key) ? ERROR_INVALID_HANDLE : real::RegCloseKey(key);
    if (const auto fault = bus->TakeFault(Api::RegCloseKey); fault.fail)
        return static_cast<LSTATUS>(fault.code);
    bus->registryKeys.erase(key);
    return ERROR_SUCCESS;
}

}  // namespace standin
}  // namespace yent::sim
