// The virtual clock as the program's own calls see it.
#include "BusTestSupport.h"

#include <thread>

namespace yent::sim::test {
namespace {

TEST(VirtualClock, TickCountWrapsSleepAdvancesAndTheCounterMovesOnEveryReading)
{
    Bus bus;
    bus.Clock().SetTickStart(0xFFFFFF00);
    EXPECT_EQ(GetTickCount(), 0xFFFFFF00u);
    Sleep(0x100);
    Sleep(0);
    EXPECT_EQ(GetTickCount(), 0u);
    EXPECT_EQ(bus.Clock().Sleeps(), (std::vector<DWORD>{0x100, 0}));
    EXPECT_EQ(bus.Clock().NowMs(), 0x100u);

    LARGE_INTEGER frequency{}, first{}, second{};
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    EXPECT_EQ(frequency.QuadPart, VirtualClock::kFrequency);
    ASSERT_TRUE(QueryPerformanceCounter(&first));
    ASSERT_TRUE(QueryPerformanceCounter(&second));
    EXPECT_GT(second.QuadPart, first.QuadPart);
    Sleep(5);
    ASSERT_TRUE(QueryPerformanceCounter(&second));
    EXPECT_GE(second.QuadPart - first.QuadPart, 5 * VirtualClock::kFrequency / 1000);

    // A busy wait of 2 ms on the counter ends, having spent virtual time only.
    const uint64_t before = bus.Clock().NowMs();
    LARGE_INTEGER start{}, now{};
    QueryPerformanceCounter(&start);
    unsigned readings = 0;
    do {
        QueryPerformanceCounter(&now);
        ++readings;
    } while (now.QuadPart - start.QuadPart < 2 * VirtualClock::kFrequency / 1000);
    EXPECT_EQ(readings, 2000u);
    EXPECT_GE(bus.Clock().NowMs() - before, 2u);
    EXPECT_LE(bus.Clock().NowMs() - before, 3u);
}

TEST(VirtualClock, SwitchedOffAndWithoutABusTheCallsReachThePlatform)
{
    {
        Bus bus;
        bus.Clock().SetTickStart(7);
        EXPECT_EQ(GetTickCount(), 7u);
        bus.Clock().SetVirtual(false);
        EXPECT_EQ(GetTickCount(), real::GetTickCount());
        Sleep(1);
        EXPECT_TRUE(bus.Clock().Sleeps().empty());
    }
    // The platform's tick count is not 7 ms after its start; a virtual one would be.
    const DWORD before = GetTickCount();
    Sleep(20);
    EXPECT_GE(GetTickCount() - before, 10u);
}

}  // namespace
}  // namespace yent::sim::test
