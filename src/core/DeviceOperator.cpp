// The operator's life and the operations that read the token's identity.
#include "core/DeviceOperator.h"

#include <algorithm>
#include <cstring>

#include "common/ByteOrder.h"
#include "common/Steps.h"

namespace {

constexpr size_t kAppNameLength = 32;
constexpr size_t kAppInfoLength = 40;
static_assert(kAppNameLength + kAppInfoLength == APDU_APP_INFO_LEN);
constexpr ULONG kChipSNRoom = 16;

// The fields of the device information that travel big-endian and are read in host order.
constexpr size_t kSwappedWords[] = {offsetof(KV_DEVINFO, AlgSymCap),  offsetof(KV_DEVINFO, AlgAsymCap),
                                    offsetof(KV_DEVINFO, AlgHashCap), offsetof(KV_DEVINFO, DevAuthAlgId),
                                    offsetof(KV_DEVINFO, TotalSpace), offsetof(KV_DEVINFO, FreeSpace)};
constexpr size_t kSwappedHalfWords[] = {offsetof(KV_DEVINFO, MaxBufferSize), offsetof(KV_DEVINFO, Reserved1),
                                        offsetof(KV_DEVINFO, DeviceMode), offsetof(KV_DEVINFO, Reserved3),
                                        offsetof(KV_DEVINFO, LifeStatus)};

}  // namespace

CDeviceOperator::CDeviceOperator(CDeviceContext* pDeviceContext) : m_pDeviceContext(pDeviceContext)
{
    CDeviceContext::TraceInfo(L"CDeviceOperator: Constructor");
}

CDeviceOperator::~CDeviceOperator() { CDeviceContext::TraceInfo(L"CDeviceOperator: Destructor"); }

HRESULT CDeviceOperator::GetChipSN(BYTE* pbyChipSN, ULONG* pnSNLen)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbyChipSN, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pnSNLen, KV_ERR_NULL_PARAM);
    BYTE serial[kChipSNRoom] = {};
    ULONG length = sizeof serial;
    KV_STEP("GetAPDUChip()->GetChipSN", m_pDeviceContext->GetAPDUChip()->GetChipSN(serial, &length));
    std::memcpy(pbyChipSN, serial, length);
    *pnSNLen = length;
    return KV_ERR_OK;
}

HRESULT CDeviceOperator::EraseMF()
{
    const yent::trace::Operation operationScope;
    KV_FAIL("EraseMF", "Unsupported function", KV_ERR_NOT_SUPPORTED);
}

HRESULT CDeviceOperator::EraseCOS()
{
    const yent::trace::Operation operationScope;
    KV_FAIL("EraseCOS", "Unsupported function", KV_ERR_NOT_SUPPORTED);
}

HRESULT CDeviceOperator::InitTokenFile()
{
    const yent::trace::Operation operationScope;
    KV_FAIL("InitTokenFile", "Unsupported function", KV_ERR_NOT_SUPPORTED);
}

HRESULT CDeviceOperator::InitTokenApp()
{
    const yent::trace::Operation operationScope;
    KV_FAIL("InitTokenApp", "Unsupported function", KV_ERR_NOT_SUPPORTED);
}

HRESULT CDeviceOperator::GetTokenAppInfo(char* pszAppName, BYTE* pAppInfo)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pszAppName, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pAppInfo, KV_ERR_NULL_PARAM);
    BYTE reply[kAppNameLength + kAppInfoLength] = {};
    ULONG length = sizeof reply;
    KV_STEP("GetAPDUFile()->OpenApplication",
            m_pDeviceContext->GetAPDUFile()->OpenApplication(reply, &length));
    // A reply shorter than the name is taken as a name padded with zeros and no information; bytes
    // of the information the token did not send keep what the caller put there.
    std::memcpy(pszAppName, reply, kAppNameLength);
    if (length > kAppNameLength) {
        std::memcpy(pAppInfo, reply + kAppNameLength,
                    std::min<size_t>(length - kAppNameLength, kAppInfoLength));
    }
    return KV_ERR_OK;
}

HRESULT CDeviceOperator::GetDeviceInfo(KV_DEVINFO* pDevInfo)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pDevInfo, KV_ERR_NULL_PARAM);
    ULONG length = sizeof *pDevInfo;
    KV_STEP("GetAPDUChip()->GetDevInfo",
            m_pDeviceContext->GetAPDUChip()->GetDevInfo(reinterpret_cast<BYTE*>(pDevInfo), &length));
    auto* bytes = reinterpret_cast<BYTE*>(pDevInfo);
    for (size_t offset : kSwappedWords) ReverseBytes(sizeof(uint32_t), bytes + offset);
    for (size_t offset : kSwappedHalfWords) ReverseBytes(sizeof(uint16_t), bytes + offset);
    return KV_ERR_OK;
}
