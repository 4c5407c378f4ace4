// The built DLL's life in a process: its entry routine registers the trace provider, sends the
// load line, and on unload the unload line; it loads again after an unload, and the program
// exits cleanly afterwards.
#include <gtest/gtest.h>

#include "sim/bus/Bus.h"

namespace {

constexpr USHORT kLoadLine = 10;
constexpr USHORT kUnloadLine = 11;

// A global logger started at boot with the information flag: the only session that can see the
// load line, which is sent before any test could enable a session.
yent::sim::GlobalLoggerView InformationLogger()
{
    return {.keyPresent = true,
            .start = 1,
            .providerKeyPresent = true,
            .flags = 0x08,
            .level = 4,
            .running = true};
}

TEST(DllLoad, LoadsSendsItsLinesUnloadsAndLoadsAgain)
{
    yent::sim::Bus bus;
    bus.Trace().SetGlobalLogger(InformationLogger());
    for (int round = 0; round < 2; ++round) {
        bus.Trace().ClearRecords();
        HMODULE module = bus.LoadLibraryRedirected(L"YentSKF.dll");
        ASSERT_NE(module, nullptr) << GetLastError();
        EXPECT_TRUE(bus.Trace().Registered());
        EXPECT_EQ(bus.Trace().ControlGuid(),
                  (GUID{0x5c8f2a58, 0x369a, 0x44f0, {0x92, 0x35, 0xc0, 0x5e, 0xcb, 0x1d, 0xd7, 0x3e}}));
        ASSERT_TRUE(FreeLibrary(module));
        EXPECT_EQ(GetModuleHandleW(L"YentSKF.dll"), nullptr);
        EXPECT_FALSE(bus.Trace().Registered());

        const auto records = bus.Trace().Records();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].messageNumber, kLoadLine);
        EXPECT_EQ(records[1].messageNumber, kUnloadLine);
        EXPECT_EQ(records[0].messageGuid, records[1].messageGuid);
        EXPECT_TRUE(records[0].args.empty());
        EXPECT_TRUE(records[0].delivered);
    }
    EXPECT_EQ(bus.Trace().Registrations(), 2u);
    EXPECT_EQ(bus.Trace().Unregistrations(), 2u);
}

TEST(DllLoad, WithoutASessionNothingIsSent)
{
    yent::sim::Bus bus;
    HMODULE module = bus.LoadLibraryRedirected(L"YentSKF.dll");
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(FreeLibrary(module));
    EXPECT_TRUE(bus.Trace().Records().empty());
}

}  // namespace
