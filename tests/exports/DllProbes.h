// What the built DLL does with its mutex and its memory, seen through stand-ins in its import
// table: which thread waits for a token's mutex while another owns it, and every block the DLL's
// C run-time allocates from its load on, so that a test can search them for a secret.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sim/bus/StandIns.h"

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

// The DLL's malloc, calloc, realloc and free, served by a private heap of the test from the
// DLL's load on, so that the blocks its entry routine and its static objects make are among those
// searched. Blocks the DLL frees are kept as they are, never handed out again, so that what the
// DLL left in them stays where a search finds it; only what the DLL overwrote itself is gone.
// One at a time; load the DLL with Redirections() while it stands, and unload it before it goes.
class CapturedHeap {
public:
    CapturedHeap();
    ~CapturedHeap();
    CapturedHeap(const CapturedHeap&) = delete;
    CapturedHeap& operator=(const CapturedHeap&) = delete;

    static std::span<const sim::Redirection> Redirections();
    // Every block the DLL allocated, freed ones included.
    std::vector<Region> Blocks() const;
};

// Every committed, readable page of the calling thread's stack, from its allocation base up to
// its top: the frames of calls that have returned lie below the caller's own.
std::vector<Region> ThisThreadStack();

// The writable sections of a loaded module's image: its global and static data.
std::vector<Region> WritableImage(HMODULE module);

// Offsets of every place where needle occurs in the regions, as "region index:offset".
std::vector<std::pair<size_t, size_t>> Occurrences(std::span<const Region> regions,
                                                   std::span<const uint8_t> needle);

}  // namespace yent::test
