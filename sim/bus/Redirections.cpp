#include "StandIns.h"

#include <cstring>

namespace yent::sim {
namespace {

#define YENT_BUS_ENTRY(module, name) \
    {module, #name, reinterpret_cast<void*>(&standin::name), reinterpret_cast<void**>(&real::name)},
const Redirection kPlatform[] = {YENT_BUS_PLATFORM_FUNCTIONS(YENT_BUS_ENTRY)
                                     YENT_BUS_ENTRY(L"advapi32.dll", TraceMessageVa)};
#undef YENT_BUS_ENTRY

struct Entry {
    const char* name;
    void* standIn;
};

#define YENT_BUS_ENTRY(name) {#name, reinterpret_cast<void*>(&standin::name)},
const Entry kWinSCard[] = {YENT_BUS_WINSCARD_FUNCTIONS(YENT_BUS_ENTRY)};
const Entry kWinUsb[] = {YENT_BUS_WINUSB_FUNCTIONS(YENT_BUS_ENTRY)};
#undef YENT_BUS_ENTRY

#define YENT_BUS_NAME(name) #name,
const char* const kWinSCardNames[] = {YENT_BUS_WINSCARD_FUNCTIONS(YENT_BUS_NAME) nullptr};
const char* const kWinUsbNames[] = {YENT_BUS_WINUSB_FUNCTIONS(YENT_BUS_NAME) nullptr};
#undef YENT_BUS_NAME

std::span<const Entry> Entries(StandInLibrary library)
{
    return library == StandInLibrary::WinSCard ? std::span<const Entry>(kWinSCard)
                                               : std::span<const Entry>(kWinUsb);
}

}  // namespace

std::span<const Redirection> PlatformRedirections() { return kPlatform; }

void* StandInEntry(StandInLibrary library, const char* name)
{
    for (const auto& entry : Entries(library))
        if (strcmp(entry.name, name) == 0) return entry.standIn;
    return nullptr;
}

const char* const* StandInEntryNames(StandInLibrary library)
{
    return library == StandInLibrary::WinSCard ? kWinSCardNames : kWinUsbNames;
}

void ResolvePlatformFunctions()
{
    // Looked up before any of this program's imports is redirected, through the platform's
    // own GetProcAddress; later calls find everything filled and change nothing.
    static const bool resolved = [] {
        for (const auto& redirection : kPlatform) {
            HMODULE module = LoadLibraryW(redirection.module);
            *redirection.real =
                module ? reinterpret_cast<void*>(::GetProcAddress(module, redirection.name)) : nullptr;
        }
        return true;
    }();
    (void)resolved;
}

}  // namespace yent::sim
