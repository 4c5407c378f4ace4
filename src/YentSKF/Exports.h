// What the exports share beyond the frame: the way from a handle to the object behind it and to
// its token's lock, and the global device manager's driver type and product id.
#pragma once

#include <windows.h>

#include "YentSKF/ApplicationObject.h"
#include "YentSKF/DeviceObject.h"
#include "YentSKF/ExportFrame.h"
#include "YentSKF/IApplication.h"
#include "YentSKF/ISKFDevice.h"
#include "YentSKF/MacKeyObject.h"
#include "YentSKF/SymKeyObject.h"
#include "YentSKF/YentManager.h"
#include "common/HandleObject.h"
#include "common/Provisioned.h"
#include "softcrypto/HashObject.h"
#include "transport/KurvComm.h"

namespace yent::exports {

// The interface reaches tokens as HID devices of the issuer's product.
inline constexpr DRV_TYPE kDriverType = DRV_TYPE_HID;
inline constexpr WORD kProductId = provisioned::kProductId;

// A handle is the address of the object it names; the exports check it only against NULL.
inline CDeviceObject* DeviceOf(DEVHANDLE hDev) { return static_cast<CDeviceObject*>(hDev); }
inline CApplicationObject* ApplicationOf(HAPPLICATION hApplication)
{
    return static_cast<CApplicationObject*>(hApplication);
}

// Key, MAC and hash handles share one base, through which the close export deletes any of them.
// Their kind is told apart here, so that a hash handle given to a cipher export (or the other
// way round) is refused instead of being used as the wrong object.
inline CSymKeyObject* KeyOf(HANDLE hKey)
{
    return dynamic_cast<CSymKeyObject*>(static_cast<CHandleObject*>(hKey));
}
inline CHashObject* HashOf(HANDLE hHash)
{
    return dynamic_cast<CHashObject*>(static_cast<CHandleObject*>(hHash));
}

// The handle objects are device operators as well; the exports call them through the
// interface of their handle kind.
inline ISKFDevice* AsDevice(CDeviceObject* device) { return device; }
inline IApplication* AsApplication(CApplicationObject* application) { return application; }

// The token's machine-wide lock behind a handle object: its token's device context.
template <class HandleObject>
CDeviceContext& LockOf(const HandleObject& object)
{
    return *object.GetDeviceContext();
}

// An argument rule whose failure line states the rule as written here: with the names of its
// limits, where the condition itself would show their values.
#define SKF_CHECK_RULE(failCondition, step, reason, code) YENT_CHECK_(failCondition, step, reason, code)

// The handle check of a key, MAC or hash handle: NULL, then the kind of object behind it; one
// information line once both passed. Declares object.
#define SKF_CHECK_TYPED_HANDLE_(handle, step, Type, object, Of)                              \
    if ((handle) == NULL) KV_FAIL(step, #handle " == NULL", SAR_INVALIDHANDLEERR);           \
    Type* const object = ::yent::exports::Of(handle);                                        \
    if (object == nullptr) KV_FAIL(step, #Of "(" #handle ") == NULL", SAR_INVALIDHANDLEERR); \
    YENT_STEP_PASSED_(step)

#define SKF_CHECK_KEY_HANDLE(handle, object) \
    SKF_CHECK_TYPED_HANDLE_(handle, "CHECK_KEY_PCTX", CSymKeyObject, object, KeyOf)
#define SKF_CHECK_HASH_HANDLE(handle, object) \
    SKF_CHECK_TYPED_HANDLE_(handle, "CHECK_HASH_PCTX", CHashObject, object, HashOf)

}  // namespace yent::exports
