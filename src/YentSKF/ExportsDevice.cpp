// The device exports: device events, enumeration, connection, state, label, information, the
// lock, raw commands and the device authentication that the token does not offer.
#include <windows.h>

#include <cstring>
#include <memory>
#include <new>

#include "YentSKF/Exports.h"

using namespace yent::exports;

namespace {

constexpr ULONG kMaxLabelLength = 32;
constexpr ULONG AUTH_KEY_LENGTH = 16;

// Whether a device name list (names with their NUL, closed by one more NUL) holds a name that
// begins with szDevName. The walk stays inside the list even when its closing NUL is missing.
bool ListHoldsPrefix(const char* pNameList, ULONG size, const char* szDevName)
{
    const size_t wanted = strlen(szDevName);
    ULONG offset = 0;
    while (offset < size && pNameList[offset] != '\0') {
        const char* name = pNameList + offset;
        const size_t length = strnlen(name, size - offset);
        if (length >= wanted && memcmp(name, szDevName, wanted) == 0) return true;
        offset += static_cast<ULONG>(length) + 1;
    }
    return false;
}

}  // namespace

extern "C" {

ULONG SKF_CALL SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent)
{
    // No trace scope: the device-event exports write no enter and leave lines.
    return yent::TranslatedResult([&]() -> HRESULT {
        SAR_REQUIRE(pulDevNameLen);
        SAR_REQUIRE(pulEvent);
        SAR_STEP("WaitForDevEvent",
                 g_YentManager.WaitForDevEvent(kDriverType, kProductId, szDevName, pulDevNameLen, pulEvent));
        return SAR_OK;
    });
}

ULONG SKF_CALL SKF_CancelWaitForDevEvent(void)
{
    return yent::TranslatedResult([&]() -> HRESULT {
        SAR_STEP("CancelWaitForDevEvent", g_YentManager.CancelWaitForDevEvent());
        return SAR_OK;
    });
}

ULONG SKF_CALL SKF_EnumDev(BOOL /*bPresent: the list always holds the present tokens*/, LPSTR szNameList,
                           ULONG* pulSize)
{
    return yent::ExportFrame(L"SKF_EnumDev", [&]() -> HRESULT {
        SAR_REQUIRE(pulSize);
        SAR_STEP("EnumDevice", g_YentManager.EnumDevice(kDriverType, kProductId, szNameList, pulSize));
        return SAR_OK;
    });
}

ULONG SKF_CALL SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev)
{
    return yent::ExportFrame(L"SKF_ConnectDev", [&]() -> HRESULT {
        SAR_REQUIRE(szName);
        SAR_REQUIRE(phDev);
        CDeviceObject* device = nullptr;
        SAR_STEP("OpenDevice", g_YentManager.OpenDevice(kDriverType, szName, 0, &device));
        *phDev = device;
        return SAR_OK;
    });
}

ULONG SKF_CALL SKF_DisConnectDev(DEVHANDLE hDev)
{
    return yent::ExportFrame(L"SKF_DisConnectDev", [&]() -> HRESULT {
        SKF_CHECK_HANDLE(hDev, "CHECK hDev");
        CDeviceObject* device = DeviceOf(hDev);
        SAR_STEP("CloseDevice", g_YentManager.CloseDevice(&device));
        return SAR_OK;
    });
}

ULONG SKF_CALL SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState)
{
    return yent::ExportFrame(L"SKF_GetDevState", [&]() -> HRESULT {
        SAR_REQUIRE(szDevName);
        SAR_REQUIRE(pulDevState);
        // The state from two enumerations, the size, then the list; written whatever they gave.
        ULONG state = DEV_ABSENT_STATE;
        const HRESULT result = [&]() -> HRESULT {
            ULONG size = 0;
            SAR_STEP("EnumDevice", g_YentManager.EnumDevice(kDriverType, kProductId, nullptr, &size));
            if (size == 0) return SAR_OK;
            std::unique_ptr<char[]> pNameList(new (std::nothrow) char[size]());
            SAR_FAIL_IF(!pNameList, "New buffer", E_OUTOFMEMORY);
            SAR_STEP("EnumDevice", g_YentManager.EnumDevice(kDriverType, kProductId, pNameList.get(), &size));
            if (ListHoldsPrefix(pNameList.get(), size, szDevName)) state = DEV_PRESENT_STATE;
            return SAR_OK;
        }();
        *pulDevState = state;
        return result;
    });
}

ULONG SKF_CALL SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel)
{
    return yent::ExportFrame(L"SKF_SetLabel", [&]() -> HRESULT {
        SAR_REQUIRE(szLabel);
        const size_t nLabelLen = strlen(szLabel);
        SKF_CHECK_RULE(nLabelLen > kMaxLabelLength, "CHECK szLabel length", "nLabelLen > 32",
                       SAR_INDATALENERR);
        SKF_CHECK_HANDLE(hDev, "CHECK_DEV_PCTX");
        CDeviceObject* device = DeviceOf(hDev);
        return SKF_LOCKED(LockOf(*device), "SetTokenLabel",
                          AsDevice(device)->SetTokenLabel(szLabel, static_cast<ULONG>(nLabelLen)));
    });
}

ULONG SKF_CALL SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo)
{
    return yent::ExportFrame(L"SKF_GetDevInfo", [&]() -> HRESULT {
        SAR_REQUIRE(pDevInfo);
        SKF_CHECK_HANDLE(hDev, "CHECK_DEV_PCTX");
        CDeviceObject* device = DeviceOf(hDev);
        return SKF_LOCKED(LockOf(*device), "GetDeviceInfo", AsDevice(device)->GetDeviceInfo(pDevInfo));
    });
}

ULONG SKF_CALL SKF_LockDev(DEVHANDLE hDev, ULONG /*ulTimeOut: the wait is always the lock's own*/)
{
    return yent::ExportFrame(L"SKF_LockDev", [&]() -> HRESULT {
        SKF_CHECK_HANDLE(hDev, "CHECK_DEV_PCTX");
        // The calling thread keeps the mutex until SKF_UnlockDev.
        SAR_STEP("WaitDevMutex", LockOf(*DeviceOf(hDev)).WaitDevMutex());
        return SAR_OK;
    });
}

ULONG SKF_CALL SKF_UnlockDev(DEVHANDLE hDev)
{
    return yent::ExportFrame(L"SKF_UnlockDev", [&]() -> HRESULT {
        SKF_CHECK_HANDLE(hDev, "CHECK hDev");
        // A thread that does not own the mutex may call this too: the release then does nothing.
        LockOf(*DeviceOf(hDev)).ReleaseDevMutex();
        return SAR_OK;
    });
}

ULONG SKF_CALL SKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData,
                            ULONG* pulDataLen)
{
    return yent::ExportFrame(L"SKF_Transmit", [&]() -> HRESULT {
        SAR_REQUIRE(pbCommand);
        SAR_REQUIRE(pbData);
        SAR_REQUIRE(pulDataLen);
        SKF_CHECK_HANDLE(hDev, "CHECK hDev");
        yent::trace::StepPassed(YENT_CHECK_PLACE, "CHECK_DEV_PCTX");
        CDeviceObject* device = DeviceOf(hDev);
        return SKF_LOCKED(LockOf(*device), "Transmit",
                          AsDevice(device)->Transmit(pbCommand, ulCommandLen, pbData, pulDataLen));
    });
}

ULONG SKF_CALL SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen)
{
    return yent::ExportFrame(L"SKF_ChangeDevAuthKey", [&]() -> HRESULT {
        SAR_REQUIRE(pbKeyValue);
        SAR_FAIL_IF(AUTH_KEY_LENGTH != ulKeyLen, "CHECK ulKeyLen", SAR_INVALIDPARAMERR);
        SKF_CHECK_HANDLE(hDev, "CHECK_DEV_PCTX");
        CDeviceObject* device = DeviceOf(hDev);
        return SKF_LOCKED(LockOf(*device), "ChangeDevAuth",
                          AsDevice(device)->ChangeDevAuth(pbKeyValue, AUTH_KEY_LENGTH));
    });
}

ULONG SKF_CALL SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen)
{
    return yent::ExportFrame(L"SKF_DevAuth", [&]() -> HRESULT {
        SAR_REQUIRE(pbAuthData);
        SAR_FAIL_IF(AUTH_KEY_LENGTH != ulLen, "CHECK ulLen", SAR_INVALIDPARAMERR);
        SKF_CHECK_HANDLE(hDev, "CHECK_DEV_PCTX");
        CDeviceObject* device = DeviceOf(hDev);
        return SKF_LOCKED(LockOf(*device), "DevAuth", AsDevice(device)->DevAuth(pbAuthData, AUTH_KEY_LENGTH));
    });
}

}  // extern "C"
