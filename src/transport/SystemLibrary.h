// A system library loaded at run time, from the system directory only, so that no library of the
// same name in the application's or the current directory is taken in its place.
#pragma once

#include <windows.h>

#include "common/Trace.h"

// An entry point of the library could not be found.
inline constexpr HRESULT KURV_ERR_ENTRY_POINT = HRESULT_FROM_WIN32(ERROR_INVALID_ADDRESS);

class SystemLibrary {
public:
    SystemLibrary() = default;
    ~SystemLibrary() { Free(); }

    SystemLibrary(const SystemLibrary&) = delete;
    SystemLibrary& operator=(const SystemLibrary&) = delete;

    // E_HANDLE when the library cannot be loaded. The failure lines of the load name the operation
    // it serves.
    HRESULT Load(const wchar_t* szName);
    // Loads the library and fills the table of its entry points with resolveAll, which looks them
    // up in order and stops at the first that is missing; then the library is freed, the table
    // cleared and KURV_ERR_ENTRY_POINT returned.
    template <class Api, class ResolveAll>
    HRESULT LoadWithEntries(const wchar_t* szName, Api& api, ResolveAll resolveAll)
    {
        const HRESULT hResult = Load(szName);
        if (hResult != S_OK) {
            return hResult;
        }
        if (!resolveAll(*this)) {
            Free();
            api = {};
            return EntryPointMissing();
        }
        return S_OK;
    }
    void Free();
    bool IsLoaded() const { return m_hModule != nullptr; }

    // Looks an entry point up by name; false when the library has none of that name.
    template <class Function>
    bool Resolve(const char* szName, Function*& pFunction) const
    {
        // Through the generic function pointer type, the one cast between function types that
        // the language leaves well defined in both directions.
        pFunction =
            reinterpret_cast<Function*>(reinterpret_cast<void (*)()>(GetProcAddress(m_hModule, szName)));
        return pFunction != nullptr;
    }

private:
    static HRESULT EntryPointMissing();

    HMODULE m_hModule = nullptr;
};
