// The PIN and application exports: PIN change, status, verification and clearing on an
// application handle; listing, opening and closing the token's one application on a device
// handle. Creating, deleting and unblocking are not offered by the token.
#include <windows.h>

#include <cstring>

#include "YentSKF/Exports.h"

using namespace yent::exports;

extern "C" {

// A NULL PIN is answered with SAR_PIN_INVALID, which the two SAR_REQUIRE_CODE lines name
// explicitly. Just the new PIN is measured here; the old one goes to ChangePIN at whatever length
// the caller gave.
ULONG SKF_CALL SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                             ULONG* pulRetryCount)
{
    // The body captures the parameters by reference, which holds because ExportFrame runs it to
    // its end before returning. A failed check leaves the lambda, not the export, so its code
    // still passes through the translation.
    return yent::ExportFrame(L"SKF_ChangePIN", [&]() -> HRESULT {
        SAR_REQUIRE_CODE(szOldPin, SAR_PIN_INVALID);
        // This has to stay ahead of the two length checks, since strlen reads through the pointer.
        SAR_REQUIRE_CODE(szNewPin, SAR_PIN_INVALID);
        // Lengths are counted in bytes without the terminator, and both limits are inclusive: a
        // PIN of exactly MIN_PIN_SIZE or MAX_PIN_SIZE bytes passes.
        SAR_FAIL_IF(strlen(szNewPin) < MIN_PIN_SIZE, "CHECK szNewPin min length", SAR_PIN_LEN_RANGE);
        SAR_FAIL_IF(strlen(szNewPin) > MAX_PIN_SIZE, "CHECK szNewPin max length", SAR_PIN_LEN_RANGE);
        SAR_REQUIRE(pulRetryCount);
        SKF_CHECK_HANDLE(hApplication, "CHECK_APP_PCTX");
        CApplicationObject* application = ApplicationOf(hApplication);
        // The operation is wrapped in a lambda by the macro, so it is evaluated after the mutex
        // has been obtained. If the wait fails, ChangePIN does not run and the wait's result is
        // returned instead.
        return SKF_LOCKED(
            LockOf(*application), "ChangePIN",
            AsApplication(application)->ChangePIN(ulPINType, szOldPin, szNewPin, pulRetryCount));
    });
}

// The three outputs are mandatory, so a caller interested in one value must still supply room for
// the others.
ULONG SKF_CALL SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                              ULONG* pulRemainRetryCount, BOOL* pbDefaultPin)
{
    return yent::ExportFrame(L"SKF_GetPINInfo", [&]() -> HRESULT {
        SAR_REQUIRE(pulMaxRetryCount);
        SAR_REQUIRE(pulRemainRetryCount);
        SAR_REQUIRE(pbDefaultPin);
        SKF_CHECK_HANDLE(hApplication, "CHECK_APP_PCTX");
        CApplicationObject* application = ApplicationOf(hApplication);
        return SKF_LOCKED(LockOf(*application), "GetPINStatus",
                          AsApplication(application)
                              ->GetPINStatus(ulPINType, pulMaxRetryCount, pulRemainRetryCount, pbDefaultPin));
    });
}

// A NULL PIN goes through plain SAR_REQUIRE here, not through SAR_PIN_INVALID as in SKF_ChangePIN,
// and no length is checked before VerifyPIN sees it.
ULONG SKF_CALL SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount)
{
    return yent::ExportFrame(L"SKF_VerifyPIN", [&]() -> HRESULT {
        SAR_REQUIRE(szPIN);
        SAR_REQUIRE(pulRetryCount);
        SKF_CHECK_HANDLE(hApplication, "CHECK_APP_PCTX");
        CApplicationObject* application = ApplicationOf(hApplication);
        return SKF_LOCKED(LockOf(*application), "VerifyPIN",
                          AsApplication(application)->VerifyPIN(ulPINType, szPIN, pulRetryCount));
    });
}

// Argument and handle errors are reported before UnlockPIN is asked, so its own answer reaches
// just those callers whose arguments passed.
ULONG SKF_CALL SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                              ULONG* pulRetryCount)
{
    return yent::ExportFrame(L"SKF_UnblockPIN", [&]() -> HRESULT {
        SAR_REQUIRE_CODE(szAdminPIN, SAR_PIN_INVALID);
        SAR_REQUIRE_CODE(szNewUserPIN, SAR_PIN_INVALID);
        SAR_REQUIRE(pulRetryCount);
        SKF_CHECK_HANDLE(hApplication, "CHECK_APP_PCTX");
        CApplicationObject* application = ApplicationOf(hApplication);
        return SKF_LOCKED(LockOf(*application), "UnlockPIN",
                          AsApplication(application)->UnlockPIN(szAdminPIN, szNewUserPIN, pulRetryCount));
    });
}

// ClearAuthCode takes the same token mutex as VerifyPIN and ChangePIN, so it cannot run in the
// middle of either.
ULONG SKF_CALL SKF_ClearSecureState(HAPPLICATION hApplication)
{
    return yent::ExportFrame(L"SKF_ClearSecureState", [&]() -> HRESULT {
        SKF_CHECK_HANDLE(hApplication, "CHECK_APP_PCTX");
        CApplicationObject* application = ApplicationOf(hApplication);
        return SKF_LOCKED(LockOf(*application), "ClearAuthCode", AsApplication(application)->ClearAuthCode());
    });
}

// The name and both PINs are checked; the retry counts, the rights and phApplication are handed on
// as received.
ULONG SKF_CALL SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                     DWORD dwAdminPinRetryCount, LPSTR szUserPin, DWORD dwUserPinRetryCount,
                                     DWORD dwCreateFileRights, HAPPLICATION* phApplication)
{
    return yent::ExportFrame(L"SKF_CreateApplication", [&]() -> HRESULT {
        SAR_REQUIRE(szAppName);
        SAR_REQUIRE(szAdminPin);
        SAR_REQUIRE(szUserPin);
        SKF_CHECK_HANDLE(hDev, "CHECK_DEV_PCTX");
        CDeviceObject* device = DeviceOf(hDev);
        return SKF_LOCKED(
            LockOf(*device), "CreateApplication",
            AsDevice(device)->CreateApplication(szAppName, szAdminPin, dwAdminPinRetryCount, szUserPin,
                                                dwUserPinRetryCount, dwCreateFileRights, phApplication));
    });
}

// szAppName is an output buffer here, so NULL is let through to EnumApplication: in the SKF
// interface that is how a caller asks for the size.
ULONG SKF_CALL SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize)
{
    return yent::ExportFrame(L"SKF_EnumApplication", [&]() -> HRESULT {
        SAR_REQUIRE(pulSize);
        SKF_CHECK_HANDLE(hDev, "CHECK_DEV_PCTX");
        CDeviceObject* device = DeviceOf(hDev);
        return SKF_LOCKED(LockOf(*device), "EnumApplication",
                          AsDevice(device)->EnumApplication(szAppName, pulSize));
    });
}

ULONG SKF_CALL SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName)
{
    return yent::ExportFrame(L"SKF_DeleteApplication", [&]() -> HRESULT {
        SAR_REQUIRE(szAppName);
        SKF_CHECK_HANDLE(hDev, "CHECK_DEV_PCTX");
        CDeviceObject* device = DeviceOf(hDev);
        return SKF_LOCKED(LockOf(*device), "DeleteApplication",
                          AsDevice(device)->DeleteApplication(szAppName));
    });
}

// The handle delivered through phApplication is an object's address and is given back through
// SKF_CloseApplication.
ULONG SKF_CALL SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication)
{
    return yent::ExportFrame(L"SKF_OpenApplication", [&]() -> HRESULT {
        SAR_REQUIRE(szAppName);
        SAR_REQUIRE(phApplication);
        SKF_CHECK_HANDLE(hDev, "CHECK_DEV_PCTX");
        CDeviceObject* device = DeviceOf(hDev);
        return SKF_LOCKED(LockOf(*device), "OpenApplication",
                          AsDevice(device)->OpenApplication(szAppName, phApplication));
    });
}

// The handle is dead once this returns, because the object it points to has been deleted;
// ApplicationOf restores the type so that the destructor runs.
ULONG SKF_CALL SKF_CloseApplication(HAPPLICATION hApplication)
{
    return yent::ExportFrame(L"SKF_CloseApplication", [&]() -> HRESULT {
        // Deleting NULL would do nothing and report success; this check makes the caller see
        // SAR_INVALIDHANDLEERR instead.
        SKF_CHECK_HANDLE(hApplication, "CHECK_APP_PCTX");
        // No lock: the object's destructor leaves the token and the shared context alone.
        delete ApplicationOf(hApplication);
        return SAR_OK;
    });
}

}  // extern "C"
