#include "transport/SystemLibrary.h"

#include "common/Steps.h"

HRESULT SystemLibrary::Load(const wchar_t* szName)
{
    Free();
    m_hModule = LoadLibraryExW(szName, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    KV_FAIL_IF(nullptr == m_hModule, "LoadLibraryExW", E_HANDLE);
    return KV_ERR_OK;
}

void SystemLibrary::Free()
{
    if (m_hModule != nullptr) {
        FreeLibrary(m_hModule);
        m_hModule = nullptr;
    }
}

HRESULT SystemLibrary::EntryPointMissing()
{
    KV_FAIL("GetProcAddress", "entry point missing", KURV_ERR_ENTRY_POINT);
}
