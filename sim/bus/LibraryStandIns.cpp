// Run-time library look-up: the bus serves the smart-card service library and the WinUSB
// library itself, and hands out its stand-ins for the platform functions it redirects.
#include "StandIns.h"

#include <cstring>

namespace yent::sim {
namespace {

std::wstring LibraryFileName(const wchar_t* name)
{
    std::wstring_view text = name ? name : L"";
    if (const auto slash = text.find_last_of(L"\\/"); slash != std::wstring_view::npos)
        text.remove_prefix(slash + 1);
    std::wstring file = Lower(text);
    if (file.find(L'.') == std::wstring::npos) file += L".dll";
    return file;
}

std::optional<StandInLibrary> ServedLibrary(const std::wstring& fileName)
{
    if (fileName == L"winscard.dll") return StandInLibrary::WinSCard;
    if (fileName == L"winusb.dll") return StandInLibrary::WinUsb;
    return std::nullopt;
}

const wchar_t* ServedFileName(StandInLibrary library)
{
    return library == StandInLibrary::WinSCard ? L"winscard.dll" : L"winusb.dll";
}

std::optional<StandInLibrary> ServedModule(const Bus::State& state, HMODULE module)
{
    if (module && module == state.winscardModule) return StandInLibrary::WinSCard;
    if (module && module == state.winusbModule) return StandInLibrary::WinUsb;
    return std::nullopt;
}

}  // namespace

namespace standin {

HMODULE WINAPI LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags)
{
    {
        BusLock bus;
        if (bus) {
            const std::wstring name = LibraryFileName(fileName);
            const auto served = ServedLibrary(name);
            bus->libraryLoads.push_back({fileName ? fileName : L"", flags, served.has_value()});
            if (served) {
                if (bus->missingLibraries.contains(name)) {
                    SetLastError(ERROR_MOD_NOT_FOUND);
                    return nullptr;
                }
                if (const auto fault = bus->TakeFault(Api::LoadLibraryExW); fault.fail) {
                    SetLastError(fault.code);
                    return nullptr;
                }
                ++bus->libraryRefs[*served];
                return *served == StandInLibrary::WinSCard ? bus->winscardModule : bus->winusbModule;
            }
        }
    }
    // Outside the lock: the library's entry routine may start threads that use the bus.
    return real::LoadLibraryExW(fileName, file, flags);
}

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name)
{
    const bool byOrdinal = (reinterpret_cast<uintptr_t>(name) >> 16) == 0;
    {
        BusLock bus;
        if (bus) {
            if (const auto served = ServedModule(*bus, module)) {
                if (bus->libraryRefs[*served] == 0) {
                    SetLastError(ERROR_MOD_NOT_FOUND);
                    return nullptr;
                }
                if (const auto fault = bus->TakeFault(Api::GetProcAddress); fault.fail) {
                    SetLastError(fault.code);
                    return nullptr;
                }
                const auto& missing = bus->missingEntries[ServedFileName(*served)];
                void* entry = byOrdinal || missing.contains(name) ? nullptr : StandInEntry(*served, name);
                if (!entry) SetLastError(ERROR_PROC_NOT_FOUND);
                return reinterpret_cast<FARPROC>(entry);
            }
        }
    }
    FARPROC found = real::GetProcAddress(module, name);
    if (found && !byOrdinal && Bus::Current())
        for (const auto& redirection : PlatformRedirections())
            if (strcmp(redirection.name, name) == 0) return reinterpret_cast<FARPROC>(redirection.standIn);
    return found;
}

BOOL WINAPI FreeLibrary(HMODULE module)
{
    {
        BusLock bus;
        if (bus) {
            if (const auto served = ServedModule(*bus, module)) {
                if (const auto fault = bus->TakeFault(Api::FreeLibrary); fault.fail)
                    return FailWith(fault.code);
                auto& refs = bus->libraryRefs[*served];
                if (refs == 0) return FailWith(ERROR_MOD_NOT_FOUND);
                --refs;
                return TRUE;
            }
        }
    }
    return real::FreeLibrary(module);
}

}  // namespace standin
}  // namespace yent::sim
