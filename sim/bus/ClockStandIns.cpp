// The virtual clock: the tick count, sleeping and the high-resolution counter.
#include "StandIns.h"

namespace yent::sim::standin {

DWORD WINAPI GetTickCount()
{
    BusLock bus;
    if (!bus || !bus->clock.virtualOn) return real::GetTickCount();
    return static_cast<DWORD>(bus->clock.tickStart + bus->NowMs());
}

VOID WINAPI Sleep(DWORD milliseconds)
{
    bool slept = false;
    {
        BusLock bus;
        if (bus && bus->clock.virtualOn) {
            bus->clock.sleeps.push_back(milliseconds);
            bus->clock.counter += static_cast<uint64_t>(milliseconds) * kCounterTicksPerMs;
            slept = true;
        }
    }
    // A virtual sleep still gives up the processor once, so that other threads move on.
    real::Sleep(slept ? 0 : milliseconds);
}

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* counter)
{
    BusLock bus;
    if (!bus || !bus->clock.virtualOn) return real::QueryPerformanceCounter(counter);
    if (!counter) return FailWith(ERROR_NOACCESS);
    // Every reading moves the counter on, so that a busy wait on it ends.
    bus->clock.counter += static_cast<uint64_t>(bus->clock.step);
    counter->QuadPart = static_cast<LONGLONG>(bus->clock.counter);
    return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* frequency)
{
    BusLock bus;
    if (!bus || !bus->clock.virtualOn) return real::QueryPerformanceFrequency(frequency);
    if (!frequency) return FailWith(ERROR_NOACCESS);
    frequency->QuadPart = VirtualClock::kFrequency;
    return TRUE;
}

}  // namespace yent::sim::standin
