// What the built DLL does with its mutex and its memory, seen through stand-ins in its import
// table: which thread waits for a token's mutex while another owns it, and every block the DLL's
// C run-time allocates after the probe is placed, so that a test can search them for a secret.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace yent::test {

// Points the DLL's mutex calls at stand-ins: from then on, a wait of the watched thread for a
// token's mutex ("Global\..." made or opened by the DLL) that cannot be had at once sets the
// blocked event before it waits. Returns the number of import entries rewritten.
unsigned WatchMutexWaits(HMODULE dll);
// The thread whose waits are watched (0: none), and the event its blocked wait sets.
void WatchThread(DWORD threadId, HANDLE blocked);

// A region of readable memory.
struct Region {
    const uint8_t* begin;
    size_t size;
};

// Points the DLL's malloc, calloc, realloc and free at a private heap of the test. Blocks the DLL
// frees are kept as they are, never handed out again, so that what the DLL left in them stays
// where a search finds it; only what the DLL overwrote itself is gone. Returns the number of
// import entries rewritten.
unsigned CaptureDllHeap(HMODULE dll);
// Every block the DLL allocated since the capture, freed ones included.
std::vector<Region> CapturedBlocks();
// Gives the captured blocks back, after the DLL is unloaded.
void ReleaseCapturedHeap();

// The writable sections of a loaded module's image: its global and static data.
std::vector<Region> WritableImage(HMODULE module);

// Offsets of every place where needle occurs in the regions, as "region index:offset".
std::vector<std::pair<size_t, size_t>> Occurrences(std::span<const Region> regions,
                                                   std::span<const uint8_t> needle);

}  // namespace yent::test
