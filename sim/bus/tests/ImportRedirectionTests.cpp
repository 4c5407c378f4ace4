// Import redirection: a DLL loaded through the bus calls the stand-ins from its entry routine
// on, a DLL loaded plainly from the moment it is redirected, and the program from its first bus.
#include "BusTestSupport.h"
#include "ImportRedirector.h"

namespace yent::sim::test {
namespace {

constexpr wchar_t kProbe[] = L"sim_bus_probe.dll";
using TicksFunction = DWORD (*)();
using LoggerFunction = TRACEHANDLE (*)();

std::vector<USHORT> Numbers(const std::vector<TraceRecord>& records)
{
    std::vector<USHORT> numbers;
    for (const auto& record : records) numbers.push_back(record.messageNumber);
    return numbers;
}

TEST(ImportRedirection, ADllLoadedThroughTheBusRegistersAndTracesFromItsEntryRoutine)
{
    Bus bus;
    bus.Clock().SetTickStart(1000);
    for (int load = 1; load <= 2; ++load) {
        HMODULE probe = bus.LoadLibraryRedirected(kProbe);
        ASSERT_NE(probe, nullptr) << GetLastError();
        EXPECT_EQ(bus.Trace().Registrations(), static_cast<unsigned>(load));
        EXPECT_EQ(Entry<TicksFunction>(probe, "ProbeTicks")(), 1000u);

        ASSERT_EQ(bus.Trace().Enable(0x08, 4), static_cast<ULONG>(ERROR_SUCCESS));
        EXPECT_EQ(Entry<LoggerFunction>(probe, "ProbeLogger")(), bus.Trace().SessionHandle());
        ASSERT_TRUE(FreeLibrary(probe));
        EXPECT_EQ(bus.Trace().Unregistrations(), static_cast<unsigned>(load));

        const auto records = bus.Trace().Records();
        ASSERT_EQ(Numbers(records), (std::vector<USHORT>{10, 11}));
        EXPECT_FALSE(records[0].delivered);  // no session yet at load
        EXPECT_TRUE(records[1].delivered);
        bus.Trace().Disable();
        bus.Trace().ClearRecords();
    }
    // The system libraries' export tables are the platform's again.
    EXPECT_EQ(
        reinterpret_cast<void*>(real::GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTickCount")),
        reinterpret_cast<void*>(real::GetTickCount));
    EXPECT_EQ(reinterpret_cast<void*>(
                  real::GetProcAddress(GetModuleHandleW(L"advapi32.dll"), "RegisterTraceGuidsW")),
              reinterpret_cast<void*>(real::RegisterTraceGuidsW));
}

TEST(ImportRedirection, APlainlyLoadedDllIsServedOnceRedirected)
{
    Bus bus;
    bus.Clock().SetTickStart(5);
    HMODULE probe = LoadLibraryW(kProbe);
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(bus.Trace().Registrations(), 0u);  // its entry routine met the platform
    const auto ticks = Entry<TicksFunction>(probe, "ProbeTicks");
    EXPECT_NE(ticks(), 5u);
    bus.RedirectModule(probe);
    EXPECT_EQ(ticks(), 5u);
    FreeLibrary(probe);
}

TEST(ImportRedirection, TheProgramIsRedirectedOnceAndStandInsPassThroughWithoutABus)
{
    {
        Bus bus;
        // Everything the program imports of the platform functions already points at the bus.
        EXPECT_EQ(ImportRedirector(PlatformRedirections()).PatchImports(GetModuleHandleW(nullptr)), 0u);
        EXPECT_THROW(Bus second, std::logic_error);
    }
    EXPECT_EQ(Bus::Current(), nullptr);
    GUID hid{};
    HidD_GetHidGuid(&hid);
    GUID platform{};
    real::HidD_GetHidGuid(&platform);
    EXPECT_TRUE(IsEqualGUID(hid, platform));
}

}  // namespace
}  // namespace yent::sim::test
