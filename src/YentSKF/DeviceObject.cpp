// The device object: application, random numbers, session keys, device information, label and
// raw commands. The host-side public-key operations and hashing are in DeviceObjectCrypto.cpp.
#include "YentSKF/DeviceObject.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "YentSKF/ApplicationObject.h"
#include "YentSKF/SymKeyObject.h"
#include "apdu/APDU.h"
#include "common/Steps.h"
#include "transport/KurvTransport.h"

namespace {

constexpr ULONG kRandomChunk = 128;
constexpr BYTE kRandomFromToken = 1;
// "TAMO", its NUL and the list's closing NUL.
constexpr ULONG kAppListSize = sizeof KV_APPLICATION_NAME + 1;

// Offsets of the token's device information that the interface's record takes as they stand.
constexpr size_t kManufacturerOffset = offsetof(KV_DEVINFO, Manufacturer);

}  // namespace

CDeviceObject::CDeviceObject(CDeviceContext* pDeviceContext) : CYentOperator(pDeviceContext)
{
    CDeviceContext::TraceInfo(L"CDeviceObject: Constructor");
}

CDeviceObject::~CDeviceObject() { CDeviceContext::TraceInfo(L"CDeviceObject: Destructor"); }

HRESULT CDeviceObject::DevAuth(BYTE* /*pbAuthData*/, ULONG /*ulLen*/) { return SAR_NOTSUPPORTYETERR; }

HRESULT CDeviceObject::ChangeDevAuth(BYTE* /*pbKeyValue*/, ULONG /*ulKeyLen*/)
{
    return SAR_NOTSUPPORTYETERR;
}

HRESULT CDeviceObject::CreateApplication(LPSTR /*szAppName*/, LPSTR /*szAdminPin*/,
                                         DWORD /*dwAdminPinRetryCount*/, LPSTR /*szUserPin*/,
                                         DWORD /*dwUserPinRetryCount*/, DWORD /*dwCreateFileRights*/,
                                         HAPPLICATION* /*phApplication*/)
{
    return SAR_NOTSUPPORTYETERR;
}

HRESULT CDeviceObject::DeleteApplication(LPSTR /*szAppName*/) { return SAR_NOTSUPPORTYETERR; }

HRESULT CDeviceObject::GenExtRSAKey(ULONG /*ulBitsLen*/, RSAPRIVATEKEYBLOB* /*pBlob*/)
{
    return SAR_NOTSUPPORTYETERR;
}

HRESULT CDeviceObject::ExtRSAPriKeyOperation(RSAPRIVATEKEYBLOB* /*pRSAPriKeyBlob*/, BYTE* /*pbInput*/,
                                             ULONG /*ulInputLen*/, BYTE* /*pbOutput*/,
                                             ULONG* /*pulOutputLen*/)
{
    return SAR_NOTSUPPORTYETERR;
}

HRESULT CDeviceObject::ExtECCDecrypt(ECCPRIVATEKEYBLOB* /*pECCPriKeyBlob*/, ECCCIPHERBLOB* /*pCipherText*/,
                                     BYTE* /*pbPlainText*/, ULONG* /*pulPlainTextLen*/)
{
    return SAR_NOTSUPPORTYETERR;
}

HRESULT CDeviceObject::ExtECCSign(ECCPRIVATEKEYBLOB* /*pECCPriKeyBlob*/, BYTE* /*pbData*/,
                                  ULONG /*ulDataLen*/, BYTE* /*pbR*/, BYTE* /*pbS*/)
{
    return SAR_NOTSUPPORTYETERR;
}

HRESULT CDeviceObject::EnumApplication(LPSTR pszAppNames, ULONG* pulSize)
{
    const yent::trace::Operation operationScope;
    SAR_REQUIRE(pulSize);
    KV_DEVINFO info = {};
    const HRESULT outcome = FoldExportResult(CYentOperator::GetDeviceInfo(&info));
    if (outcome != SAR_OK) *pulSize = 0;
    SAR_STEP("GetDeviceInfo", outcome);
    if (info.LifeStatus != KV_LIFE_STATUS_APP_EXISTS) *pulSize = 0;
    SAR_FAIL_IF(info.LifeStatus != KV_LIFE_STATUS_APP_EXISTS, "CHECK LifeStatus", SAR_APPLICATION_NOT_EXISTS);
    const ULONG capacity = *pulSize;
    *pulSize = kAppListSize;
    if (!pszAppNames) return SAR_OK;
    SAR_FAIL_IF(capacity < kAppListSize, "CHECK *pulSize", SAR_BUFFER_TOO_SMALL);
    std::memcpy(pszAppNames, KV_APPLICATION_NAME, sizeof KV_APPLICATION_NAME);
    pszAppNames[sizeof KV_APPLICATION_NAME] = '\0';
    return SAR_OK;
}

HRESULT CDeviceObject::OpenApplication(const char* pszAppName, HAPPLICATION* phApplication)
{
    const yent::trace::Operation operationScope;
    SAR_FAIL_IF(!m_pDeviceContext, "CHECK m_pDeviceContext", SAR_INVALIDHANDLEERR);
    SAR_REQUIRE(pszAppName);
    SAR_REQUIRE(phApplication);
    SAR_FAIL_IF(std::strcmp(pszAppName, KV_APPLICATION_NAME) != 0, "CHECK pszAppName",
                SAR_APPLICATION_NOT_EXISTS);
    std::unique_ptr<CApplicationObject> application(new (std::nothrow) CApplicationObject(m_pDeviceContext));
    SAR_FAIL_IF(!application, "new CApplicationObject", SAR_MEMORYERR);
    KV_DEVINFO scratch = {};
    SAR_STEP("GetDeviceInfo", application->CDeviceOperator::GetDeviceInfo(&scratch));
    ULONG size = 0;
    SAR_STEP("EnumContainer", application->EnumContainer(nullptr, &size));
    SAR_STEP("EnumCosFile", application->EnumCosFile(nullptr, &size));
    application->SetAppName(pszAppName);
    *phApplication = application.release();
    return SAR_OK;
}

HRESULT CDeviceObject::GenerateRandom(ULONG ulRandomLen, BYTE* pbRandomData)
{
    const yent::trace::Operation operationScope;
    SAR_REQUIRE(pbRandomData);
    for (ULONG done = 0; done < ulRandomLen;) {
        const ULONG n = std::min(ulRandomLen - done, kRandomChunk);
        SAR_STEP("GenerateRandom",
                 CYentOperator::GenerateRandom(kRandomFromToken, static_cast<BYTE>(n), pbRandomData + done));
        done += n;
    }
    return SAR_OK;
}

HRESULT CDeviceObject::SetSymmKey(const BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey)
{
    const yent::trace::Operation operationScope;
    SAR_FAIL_IF(!m_pDeviceContext, "CHECK m_pDeviceContext", SAR_INVALIDHANDLEERR);
    SAR_REQUIRE(phKey);
    std::unique_ptr<CSymKeyObject> key(new (std::nothrow) CSymKeyObject(m_pDeviceContext));
    SAR_FAIL_IF(!key, "new CSymKeyObject", SAR_MEMORYERR);
    SAR_STEP("pKeyObj->SetSymmKey", key->SetSymmKey(pbKey, ulAlgID));
    *phKey = static_cast<CHandleObject*>(key.release());
    return SAR_OK;
}

HRESULT CDeviceObject::GetDeviceInfo(DEVINFO* pDevInfo)
{
    const yent::trace::Operation operationScope;
    SAR_REQUIRE(pDevInfo);
    KV_DEVINFO info = {};
    SAR_STEP("GetDeviceInfo", CYentOperator::GetDeviceInfo(&info));
    DEVINFO out = {};
    std::memcpy(&out.Version, info.Version, sizeof out.Version);
    // Manufacturer, issuer, label and serial number follow one another in both records.
    static_assert(offsetof(DEVINFO, SerialNumber) + sizeof(DEVINFO::SerialNumber) -
                      offsetof(DEVINFO, Manufacturer) ==
                  offsetof(KV_DEVINFO, HWVersion) - kManufacturerOffset);
    std::memcpy(out.Manufacturer, info.Manufacturer, offsetof(KV_DEVINFO, HWVersion) - kManufacturerOffset);
    std::memcpy(&out.HWVersion, info.HWVersion, sizeof out.HWVersion);
    std::memcpy(&out.FirmwareVersion, info.FirmwareVersion, sizeof out.FirmwareVersion);
    out.AlgSymCap = info.AlgSymCap;
    out.AlgAsymCap = info.AlgAsymCap;
    out.AlgHashCap = info.AlgHashCap;
    out.DevAuthAlgId = info.DevAuthAlgId;
    out.TotalSpace = info.TotalSpace;
    out.FreeSpace = info.FreeSpace;
    out.MaxECCBufferSize = info.MaxBufferSize;
    out.MaxBufferSize = info.MaxBufferSize;
    *pDevInfo = out;
    return SAR_OK;
}

HRESULT CDeviceObject::SetTokenLabel(const char* pszLabel, ULONG nLabelLen)
{
    const yent::trace::Operation operationScope;
    SAR_STEP("SetTokenLabel", CYentOperator::SetTokenLabel(pszLabel, nLabelLen));
    return SAR_OK;
}

HRESULT CDeviceObject::Transmit(const BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData, ULONG* pulDataLen)
{
    const yent::trace::Operation operationScope;
    SAR_FAIL_IF(!m_pDeviceContext, "CHECK m_pDeviceContext", SAR_INVALIDHANDLEERR);
    CDeviceInfo* record = m_pDeviceContext->GetDeviceHandle();
    SAR_FAIL_IF(!record, "CHECK m_pDevieHandle", SAR_INVALIDHANDLEERR);
    // The bytes go to the link as they are: no header, no secure messaging, no status word read.
    SAR_STEP("KUrvSendCommand", KUrvSendCommand(record->GetHandle(), pbCommand, ulCommandLen, pbData,
                                                pulDataLen, APDU_CMD_TIMEOUT));
    return SAR_OK;
}
