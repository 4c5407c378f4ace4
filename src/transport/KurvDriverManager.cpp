#include "transport/KurvDriverManager.h"

#include <new>

#include "common/Steps.h"
#include "transport/KurvCCID.h"
#include "transport/KurvHID.h"
#include "transport/KurvMassStorage.h"
#include "transport/KurvWinUSB.h"

std::unique_ptr<CKurvDriver> CKurvDriverManager::Create(DRV_TYPE enumDrvType)
{
    const yent::trace::Operation operationScope;
    switch (enumDrvType) {
        case DRV_TYPE_MASS_STORAGE:
            return std::unique_ptr<CKurvDriver>(new (std::nothrow) CKurvMassStorage());
        case DRV_TYPE_HID:
            return std::unique_ptr<CKurvDriver>(new (std::nothrow) CKurvHID());
        case DRV_TYPE_CCID:
            return std::unique_ptr<CKurvDriver>(new (std::nothrow) CKurvCCID());
        case DRV_TYPE_WINUSB:
            return std::unique_ptr<CKurvDriver>(new (std::nothrow) CKurvWinUSB());
        default:
            break;
    }
    KV_TRACE_FAILURE("CHECK enumDrvType", "unknown driver type", KV_ERR_DEVICE_FAIL);
    return nullptr;
}
