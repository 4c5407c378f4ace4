// The device side of the manager: enumeration and closing, which every token family shares.
#include "YentSKF/DeviceManager.h"

#include "YentSKF/DeviceObject.h"
#include "common/Steps.h"
#include "core/DeviceContext.h"

CDeviceManager::CDeviceManager() { CDeviceContext::TraceInfo(L"CDeviceManager: Constructor"); }

CDeviceManager::~CDeviceManager() { CDeviceContext::TraceInfo(L"CDeviceManager: Destructor"); }

HRESULT CDeviceManager::EnumDevice(DRV_TYPE enumDrvType, WORD wProductId, char* pszDevNames, ULONG* pulSize)
{
    const yent::trace::Operation operationScope;
    KV_STEP("CDeviceContext::Enum", CDeviceContext::Enum(enumDrvType, wProductId, pszDevNames, pulSize));
    return KV_ERR_OK;
}

HRESULT CDeviceManager::OpenDevice(DRV_TYPE /*enumDrvType*/, const char* /*pszDevName*/, ULONG /*ulFlags*/,
                                   CDeviceObject** /*ppDevObject*/)
{
    const yent::trace::Operation operationScope;
    KV_FAIL("Virtual function must be overridden", "OpenDevice", KV_ERR_NOT_SUPPORTED);
}

HRESULT CDeviceManager::CloseDevice(CDeviceObject** ppDevObject)
{
    const yent::trace::Operation operationScope;
    CDeviceObject* pDevOptr = ppDevObject ? *ppDevObject : nullptr;
    KV_FAIL_IF(NULL == pDevOptr, "CHECK pDevOptr", KV_ERR_NULL_PARAM);
    KV_STEP("Finalize", pDevOptr->Finalize());
    delete pDevOptr;
    *ppDevObject = nullptr;
    return KV_ERR_OK;
}
