#include "transport/KurvTransport.h"

#include <memory>

#include "common/Provisioned.h"
#include "common/Steps.h"
#include "transport/KurvDriverManager.h"

HRESULT KUrvEnumDevice(DRV_TYPE enumDrvType, WORD wProductId, char* szNames, ULONG* pulLength)
{
    const yent::trace::Operation operationScope;
    const std::unique_ptr<CKurvDriver> pLink = CKurvDriverManager::Create(enumDrvType);
    KV_REQUIRE(pLink, KV_ERR_NEW_OBJECT);
    KV_STEP("pLink->KUrvEnumDevice",
            pLink->KUrvEnumDevice(yent::provisioned::kVendorId, wProductId, szNames, pulLength));
    return KV_ERR_OK;
}

HRESULT KUrvOpenDevice(const char* szName, IKurvComm** pDevHandle, DRV_TYPE enumDrvType)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pDevHandle, KV_ERR_NULL_PARAM);
    std::unique_ptr<CKurvDriver> pLink = CKurvDriverManager::Create(enumDrvType);
    KV_REQUIRE(pLink, KV_ERR_NEW_OBJECT);
    KV_STEP("pLink->KUrvOpenDevice", pLink->KUrvOpenDevice(szName));
    *pDevHandle = pLink.release();
    return KV_ERR_OK;
}

HRESULT KUrvCloseDevice(IKurvComm* pDevHandle)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pDevHandle, KV_ERR_NULL_PARAM);
    KV_STEP("pDevHandle->KUrvCloseDevice", pDevHandle->KUrvCloseDevice());
    delete pDevHandle;
    return KV_ERR_OK;
}

HRESULT KUrvSendCommand(IKurvComm* pDevHandle, const BYTE* pbCommand, ULONG ulCommandLength, BYTE* pbReply,
                        ULONG* pulReplyLength, ULONG ulTimeoutSeconds)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pDevHandle, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pbCommand, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pbReply, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pulReplyLength, KV_ERR_NULL_PARAM);
    KV_STEP("pDevHandle->KUrvSendCommand", pDevHandle->KUrvSendCommand(pbCommand, ulCommandLength, pbReply,
                                                                       pulReplyLength, ulTimeoutSeconds));
    return KV_ERR_OK;
}
