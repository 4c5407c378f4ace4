// The trace session: registration, enabling through the control callback, recorded messages
// and the global logger as the registry and the trace control service show it.
#include "BusTestSupport.h"

namespace yent::sim::test {
namespace {

constexpr GUID kControl = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
constexpr GUID kMessages = {0x76543210, 0xBA98, 0xFEDC, {0, 1, 2, 3, 4, 5, 6, 7}};

// What a provider keeps from its enable callback.
struct Provider {
    TRACEHANDLE registration = 0;
    TRACEHANDLE logger = 0;
    ULONG flags = 0;
    UCHAR level = 0;
    unsigned calls = 0;
};
Provider g_provider;

ULONG WINAPI Control(WMIDPREQUESTCODE code, PVOID context, ULONG*, PVOID buffer)
{
    auto* provider = static_cast<Provider*>(context);
    ++provider->calls;
    if (code == WMI_ENABLE_EVENTS) {
        provider->logger = GetTraceLoggerHandle(buffer);
        provider->flags = GetTraceEnableFlags(provider->logger);
        provider->level = GetTraceEnableLevel(provider->logger);
    } else {
        provider->logger = 0;
        provider->flags = 0;
    }
    return ERROR_SUCCESS;
}

class TraceSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_provider = {};
        ASSERT_EQ(RegisterTraceGuidsW(Control, &g_provider, &kControl, 0, nullptr, nullptr, nullptr,
                                      &g_provider.registration),
                  static_cast<ULONG>(ERROR_SUCCESS));
    }
    Bus bus;
};

TEST_F(TraceSessionTest, EnableReachesTheCallbackAndMessagesAreRecordedWithTheirArguments)
{
    EXPECT_TRUE(bus.Trace().Registered());
    EXPECT_TRUE(IsEqualGUID(bus.Trace().ControlGuid(), kControl));

    const wchar_t text[] = L"CDevice::Open - step";
    const ULONG code = 0x80070101;
    // Before any session: sent, not delivered.
    EXPECT_EQ(TraceMessage(g_provider.logger, 0x2B, &kMessages, 13, text, sizeof(text), &code, sizeof(code),
                           nullptr),
              static_cast<ULONG>(ERROR_INVALID_HANDLE));

    ASSERT_EQ(bus.Trace().Enable(0x14, 5), static_cast<ULONG>(ERROR_SUCCESS));
    EXPECT_EQ(g_provider.logger, bus.Trace().SessionHandle());
    EXPECT_GT(g_provider.logger >> 32, 0u);  // a 64-bit handle
    EXPECT_EQ(g_provider.flags, 0x14u);
    EXPECT_EQ(g_provider.level, 5);

    EXPECT_EQ(TraceMessage(g_provider.logger, 0x2B, &kMessages, 13, text, sizeof(text), &code, sizeof(code),
                           nullptr),
              static_cast<ULONG>(ERROR_SUCCESS));
    const auto records = bus.Trace().Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_FALSE(records[0].delivered);
    EXPECT_TRUE(records[1].delivered);
    EXPECT_EQ(records[1].messageFlags, 0x2Bu);
    EXPECT_EQ(records[1].messageNumber, 13);
    EXPECT_TRUE(IsEqualGUID(records[1].messageGuid, kMessages));
    ASSERT_EQ(records[1].args.size(), 2u);
    EXPECT_EQ(records[1].WideArg(0), text);
    EXPECT_EQ(records[1].ULongArg(1), code);

    ASSERT_EQ(bus.Trace().Disable(), static_cast<ULONG>(ERROR_SUCCESS));
    EXPECT_EQ(g_provider.calls, 2u);
    EXPECT_EQ(GetTraceEnableFlags(records[1].logger), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(UnregisterTraceGuids(g_provider.registration), static_cast<ULONG>(ERROR_SUCCESS));
    EXPECT_EQ(bus.Trace().Unregistrations(), 1u);
    EXPECT_EQ(bus.Trace().Enable(0x14, 5), static_cast<ULONG>(ERROR_INVALID_HANDLE));
}

// TraceMessageVa, as a caller that forwards its own arguments reaches it.
ULONG Forward(TRACEHANDLE logger, USHORT number, ...)
{
    va_list args;
    va_start(args, number);
    auto traceMessageVa = reinterpret_cast<real::TraceMessageVaFunction>(
        reinterpret_cast<void*>(::GetProcAddress(GetModuleHandleW(L"advapi32.dll"), "TraceMessageVa")));
    const ULONG result = traceMessageVa(logger, 0x2B, &kMessages, number, args);
    va_end(args);
    return result;
}

TEST_F(TraceSessionTest, TraceMessageVaAndTraceEventAreRecordedToo)
{
    bus.Trace().Enable(0x08, 0);
    const ULONG value = 42;
    EXPECT_EQ(Forward(g_provider.logger, 14, &value, sizeof(value), nullptr),
              static_cast<ULONG>(ERROR_SUCCESS));
    const auto records = bus.Trace().Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].viaVa);
    EXPECT_EQ(records[0].ULongArg(0), 42u);

    struct {
        EVENT_TRACE_HEADER header;
        MOF_FIELD field;
    } event{};
    event.header.Size = sizeof(event);
    event.header.Flags = WNODE_FLAG_TRACED_GUID | WNODE_FLAG_USE_MOF_PTR;
    event.header.Guid = kMessages;
    event.header.Class.Type = 10;
    event.field.DataPtr = reinterpret_cast<uintptr_t>(&value);
    event.field.Length = sizeof(value);
    EXPECT_EQ(TraceEvent(g_provider.logger, &event.header), static_cast<ULONG>(ERROR_SUCCESS));
    const auto events = bus.Trace().Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, 10);
    ASSERT_EQ(events[0].fields.size(), 1u);
    EXPECT_EQ(GetLE32(events[0].fields[0].data()), 42u);
}

// The global logger as a provider reads it at start.
struct GlobalLoggerReading {
    std::optional<DWORD> start, flags, level;
    bool queried = false;
    TRACEHANDLE handle = 0;
};

std::optional<DWORD> ReadDword(HKEY key, const wchar_t* name)
{
    DWORD value = 0, size = sizeof(value), type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS)
        return std::nullopt;
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    return value;
}

GlobalLoggerReading ReadGlobalLogger(const wchar_t* subkey)
{
    GlobalLoggerReading reading;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Wmi\\GlobalLogger", 0,
                      KEY_READ, &key) != ERROR_SUCCESS)
        return reading;
    reading.start = ReadDword(key, L"Start");
    HKEY provider = nullptr;
    if (RegOpenKeyExW(key, subkey, 0, KEY_READ, &provider) == ERROR_SUCCESS) {
        reading.flags = ReadDword(provider, L"Flags");
        reading.level = ReadDword(provider, L"Level");
        RegCloseKey(provider);
    }
    RegCloseKey(key);
    std::vector<uint8_t> properties(sizeof(EVENT_TRACE_PROPERTIES) + 1024);
    auto* header = reinterpret_cast<EVENT_TRACE_PROPERTIES*>(properties.data());
    header->Wnode.BufferSize = static_cast<ULONG>(properties.size());
    reading.queried = ControlTraceW(0, L"GlobalLogger", header, EVENT_TRACE_CONTROL_QUERY) == ERROR_SUCCESS;
    reading.handle = header->Wnode.HistoricalContext;
    return reading;
}

TEST_F(TraceSessionTest, GlobalLoggerViewServesTheRegistryAndTheQuery)
{
    EXPECT_FALSE(ReadGlobalLogger(L"01234567-89ab-cdef-0123-456789abcdef").start);  // no key by default

    GlobalLoggerView view;
    view.keyPresent = true;
    view.start = 1;
    view.providerKeyPresent = true;
    view.flags = 0x8000001C;
    view.level = 0x105;
    view.running = true;
    bus.Trace().SetGlobalLogger(view);
    // The subkey is the registered control GUID in lower case without braces.
    const auto reading = ReadGlobalLogger(L"01234567-89ab-cdef-0123-456789abcdef");
    EXPECT_EQ(reading.start, 1u);
    EXPECT_EQ(reading.flags, 0x8000001Cu);
    EXPECT_EQ(reading.level, 0x105u);
    EXPECT_TRUE(reading.queried);
    EXPECT_EQ(reading.handle, bus.Trace().GlobalLoggerHandle());
    EXPECT_FALSE(ReadGlobalLogger(L"{01234567-89ab-cdef-0123-456789abcdef}").flags);
    EXPECT_EQ(bus.Open().registryKeys, 0u);

    // Messages to the adopted global logger handle are delivered.
    const ULONG value = 1;
    EXPECT_EQ(TraceMessage(reading.handle, 0x2B, &kMessages, 10, &value, sizeof(value), nullptr),
              static_cast<ULONG>(ERROR_SUCCESS));
    EXPECT_EQ(bus.Trace().ControlQueries().size(), 2u);  // the first reading found no key
    EXPECT_EQ(bus.Trace().RegistryValuesRead().front(), L"Start");

    // Any other key is the platform's.
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

}  // namespace
}  // namespace yent::sim::test
