// Waits a number of milliseconds: longer waits sleep, short ones busy-wait on the high-resolution
// counter so that they are not stretched to the scheduler's tick.
#pragma once

#include <windows.h>

void DelayMilliseconds(DWORD dwMilliseconds);
