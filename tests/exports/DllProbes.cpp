#include "DllProbes.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "sim/bus/ImportRedirector.h"

namespace yent::test {
namespace {

// The mutexes of tokens: made or opened by the DLL under a "Global\" name.
std::mutex g_mutexesLock;
std::unordered_set<HANDLE> g_tokenMutexes;
std::atomic<DWORD> g_watchedThread{0};
std::atomic<HANDLE> g_blocked{nullptr};

void NoteTokenMutex(HANDLE mutex, LPCSTR name)
{
    if (!mutex || !name || std::string_view(name).rfind("Global\\", 0) != 0) return;
    const std::lock_guard<std::mutex> lock(g_mutexesLock);
    g_tokenMutexes.insert(mutex);
}

bool IsTokenMutex(HANDLE handle)
{
    const std::lock_guard<std::mutex> lock(g_mutexesLock);
    return g_tokenMutexes.count(handle) != 0;
}

HANDLE WINAPI WatchedCreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name)
{
    HANDLE mutex = CreateMutexA(attributes, initialOwner, name);
    const DWORD error = GetLastError();  // the caller reads it
    NoteTokenMutex(mutex, name);
    SetLastError(error);
    return mutex;
}

HANDLE WINAPI WatchedOpenMutexA(DWORD access, BOOL inherit, LPCSTR name)
{
    HANDLE mutex = OpenMutexA(access, inherit, name);
    const DWORD error = GetLastError();
    NoteTokenMutex(mutex, name);
    SetLastError(error);
    return mutex;
}

DWORD WINAPI WatchedWaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    if (GetCurrentThreadId() == g_watchedThread.load() && IsTokenMutex(handle)) {
        const DWORD atOnce = WaitForSingleObject(handle, 0);
        if (atOnce != WAIT_TIMEOUT) return atOnce;
        SetEvent(g_blocked.load());
    }
    return WaitForSingleObject(handle, milliseconds);
}

const sim::Redirection kMutexFunctions[] = {
    {L"kernel32.dll", "CreateMutexA", reinterpret_cast<void*>(&WatchedCreateMutexA), nullptr},
    {L"kernel32.dll", "OpenMutexA", reinterpret_cast<void*>(&WatchedOpenMutexA), nullptr},
    {L"kernel32.dll", "WaitForSingleObject", reinterpret_cast<void*>(&WatchedWaitForSingleObject), nullptr},
};

// The DLL's run-time library, whose blocks from before the capture are given back to it.
struct RunTime {
    decltype(&::free) free = nullptr;
    decltype(&::_msize) msize = nullptr;
};

RunTime DllRunTime()
{
    HMODULE msvcrt = GetModuleHandleW(L"msvcrt.dll");
    return {reinterpret_cast<decltype(&::free)>(reinterpret_cast<void*>(GetProcAddress(msvcrt, "free"))),
            reinterpret_cast<decltype(&::_msize)>(reinterpret_cast<void*>(GetProcAddress(msvcrt, "_msize")))};
}

std::mutex g_heapLock;
HANDLE g_heap = nullptr;
std::unordered_set<void*> g_blocks;
RunTime g_runTime;

void* Allocate(size_t size, DWORD flags)
{
    const std::lock_guard<std::mutex> lock(g_heapLock);
    void* block = HeapAlloc(g_heap, flags, size == 0 ? 1 : size);
    if (block) g_blocks.insert(block);
    return block;
}

bool Captured(void* block)
{
    const std::lock_guard<std::mutex> lock(g_heapLock);
    return g_blocks.count(block) != 0;
}

extern "C" void* __cdecl CapturedMalloc(size_t size) { return Allocate(size, 0); }

extern "C" void* __cdecl CapturedCalloc(size_t count, size_t size)
{
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    return Allocate(count * size, HEAP_ZERO_MEMORY);
}

// A captured block stays as the DLL left it; an older one goes back to the run-time library.
extern "C" void __cdecl CapturedFree(void* block)
{
    if (block && !Captured(block)) g_runTime.free(block);
}

extern "C" void* __cdecl CapturedRealloc(void* block, size_t size)
{
    if (!block) return CapturedMalloc(size);
    if (size == 0) {
        CapturedFree(block);
        return nullptr;
    }
    const bool captured = Captured(block);
    const size_t old = captured ? HeapSize(g_heap, 0, block) : g_runTime.msize(block);
    void* moved = CapturedMalloc(size);
    if (!moved) return nullptr;
    std::memcpy(moved, block, std::min(old, size));
    CapturedFree(block);
    return moved;
}

const sim::Redirection kHeapFunctions[] = {
    {L"msvcrt.dll", "malloc", reinterpret_cast<void*>(&CapturedMalloc), nullptr},
    {L"msvcrt.dll", "calloc", reinterpret_cast<void*>(&CapturedCalloc), nullptr},
    {L"msvcrt.dll", "realloc", reinterpret_cast<void*>(&CapturedRealloc), nullptr},
    {L"msvcrt.dll", "free", reinterpret_cast<void*>(&CapturedFree), nullptr},
};

}  // namespace

unsigned WatchMutexWaits(HMODULE dll) { return sim::ImportRedirector(kMutexFunctions).PatchImports(dll); }

void WatchThread(DWORD threadId, HANDLE blocked)
{
    g_blocked = blocked;
    g_watchedThread = threadId;
}

CapturedHeap::CapturedHeap()
{
    const std::lock_guard<std::mutex> lock(g_heapLock);
    g_heap = HeapCreate(0, 0, 0);
    g_runTime = DllRunTime();
}

CapturedHeap::~CapturedHeap()
{
    const std::lock_guard<std::mutex> lock(g_heapLock);
    HeapDestroy(g_heap);
    g_heap = nullptr;
    g_blocks.clear();
}

std::span<const sim::Redirection> CapturedHeap::Redirections() { return kHeapFunctions; }

std::vector<Region> CapturedHeap::Blocks() const
{
    const std::lock_guard<std::mutex> lock(g_heapLock);
    std::vector<Region> regions;
    for (void* block : g_blocks)
        regions.push_back({static_cast<const uint8_t*>(block), HeapSize(g_heap, 0, block)});
    return regions;
}

std::vector<Region> ThisThreadStack()
{
    MEMORY_BASIC_INFORMATION page = {};
    VirtualQuery(&page, &page, sizeof page);
    const void* const reservation = page.AllocationBase;
    constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                                PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    std::vector<Region> regions;
    // The stack is one reservation: its regions follow each other up to the top.
    for (const auto* at = static_cast<const uint8_t*>(reservation);
         VirtualQuery(at, &page, sizeof page) == sizeof page && page.AllocationBase == reservation;
         at = static_cast<const uint8_t*>(page.BaseAddress) + page.RegionSize) {
        if (page.State == MEM_COMMIT && (page.Protect & kReadable) && !(page.Protect & PAGE_GUARD))
            regions.push_back({static_cast<const uint8_t*>(page.BaseAddress), page.RegionSize});
    }
    return regions;
}

std::vector<Region> WritableImage(HMODULE module)
{
    std::vector<Region> regions;
    const auto* base = reinterpret_cast<const uint8_t*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    for (unsigned i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
        if (!(section->Characteristics & IMAGE_SCN_MEM_WRITE)) continue;
        regions.push_back({base + section->VirtualAddress, section->Misc.VirtualSize});
    }
    return regions;
}

std::vector<std::pair<size_t, size_t>> Occurrences(std::span<const Region> regions,
                                                   std::span<const uint8_t> needle)
{
    std::vector<std::pair<size_t, size_t>> found;
    for (size_t r = 0; r < regions.size(); ++r) {
        const auto* begin = regions[r].begin;
        const auto* end = begin + regions[r].size;
        for (const auto* at = std::search(begin, end, needle.begin(), needle.end()); at != end;
             at = std::search(at + 1, end, needle.begin(), needle.end()))
            found.emplace_back(r, static_cast<size_t>(at - begin));
    }
    return found;
}

}  // namespace yent::test
