#include "DllHeap.h"

#include <malloc.h>

#include <atomic>
#include <vector>

#include "sim/bus/ImportRedirector.h"

namespace yent::test {
namespace {

std::atomic<int64_t> g_blocks{0};
std::atomic<int64_t> g_bytes{0};
// -1: nothing armed; otherwise successful allocations still to come before the failing one.
std::atomic<long> g_countdown{-1};
std::atomic<bool> g_fired{false};

bool FailThisOne()
{
    long left = g_countdown.load();
    while (left >= 0) {
        if (g_countdown.compare_exchange_weak(left, left - 1)) {
            if (left != 0) return false;
            g_fired = true;
            return true;
        }
    }
    return false;
}

void Count(void* block, int sign)
{
    if (!block) return;
    g_blocks += sign;
    g_bytes += sign * static_cast<int64_t>(_msize(block));
}

extern "C" void* __cdecl CountingMalloc(size_t size)
{
    if (FailThisOne()) return nullptr;
    void* block = malloc(size);
    Count(block, 1);
    return block;
}

extern "C" void* __cdecl CountingCalloc(size_t count, size_t size)
{
    if (FailThisOne()) return nullptr;
    void* block = calloc(count, size);
    Count(block, 1);
    return block;
}

extern "C" void __cdecl CountingFree(void* block)
{
    Count(block, -1);
    free(block);
}

extern "C" void* __cdecl CountingRealloc(void* block, size_t size)
{
    if (!block) return CountingMalloc(size);
    if (size == 0) {
        CountingFree(block);
        return nullptr;
    }
    if (FailThisOne()) return nullptr;
    const auto before = static_cast<int64_t>(_msize(block));
    void* moved = realloc(block, size);
    if (moved) g_bytes += static_cast<int64_t>(_msize(moved)) - before;
    return moved;
}

const sim::Redirection kHeapFunctions[] = {
    {L"msvcrt.dll", "malloc", reinterpret_cast<void*>(&CountingMalloc), nullptr},
    {L"msvcrt.dll", "calloc", reinterpret_cast<void*>(&CountingCalloc), nullptr},
    {L"msvcrt.dll", "realloc", reinterpret_cast<void*>(&CountingRealloc), nullptr},
    {L"msvcrt.dll", "free", reinterpret_cast<void*>(&CountingFree), nullptr},
};

}  // namespace

unsigned HookDllHeap(HMODULE module) { return sim::ImportRedirector(kHeapFunctions).PatchImports(module); }

HeapFigures DllHeap() { return {g_blocks.load(), g_bytes.load()}; }

void FailAllocationAfter(unsigned skip)
{
    g_fired = false;
    g_countdown = static_cast<long>(skip);
}

bool DisarmAllocationFailure()
{
    g_countdown = -1;
    return g_fired.exchange(false);
}

size_t ProcessHeapBytes()
{
    std::vector<HANDLE> heaps(GetProcessHeaps(0, nullptr) + 16);
    heaps.resize(GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data()));
    size_t busy = 0;
    for (HANDLE heap : heaps) {
        if (!HeapLock(heap)) continue;
        PROCESS_HEAP_ENTRY entry = {};
        while (HeapWalk(heap, &entry)) {
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) busy += entry.cbData;
        }
        HeapUnlock(heap);
    }
    return busy;
}

}  // namespace yent::test
