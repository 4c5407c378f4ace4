#include "transport/DelayMilliseconds.h"

#include <atomic>

namespace {

// Waits of at least this long sleep; shorter ones busy-wait.
constexpr DWORD kShortestSleepMs = 100;
constexpr double kMsPerSecond = 1000.0;

// Queried once on first use and kept for the life of the process; any thread that finds it zero
// writes the same value, so no lock is needed.
std::atomic<LONGLONG> g_counterFrequency{0};

LONGLONG CounterFrequency()
{
    LONGLONG frequency = g_counterFrequency.load(std::memory_order_relaxed);
    if (frequency == 0) {
        LARGE_INTEGER value{};
        QueryPerformanceFrequency(&value);
        frequency = value.QuadPart;
        g_counterFrequency.store(frequency, std::memory_order_relaxed);
    }
    return frequency;
}

LONGLONG Counter()
{
    LARGE_INTEGER value{};
    QueryPerformanceCounter(&value);
    return value.QuadPart;
}

}  // namespace

void DelayMilliseconds(DWORD dwMilliseconds)
{
    if (dwMilliseconds >= kShortestSleepMs) {
        Sleep(dwMilliseconds);
        return;
    }
    const LONGLONG frequency = CounterFrequency();
    if (frequency <= 0) {
        // No high-resolution counter: the wait cannot be measured, so it sleeps instead.
        Sleep(dwMilliseconds);
        return;
    }
    const double wantedSeconds = dwMilliseconds / kMsPerSecond;
    const LONGLONG start = Counter();
    while (static_cast<double>(Counter() - start) / static_cast<double>(frequency) < wantedSeconds) {}
}
