// The MAC object: the CBC-MAC of whole blocks under the session key and the caller's IV.
#include "YentSKF/MacKeyObject.h"

#include <cstring>
#include <memory>
#include <new>

#include "common/SecretBuffer.h"
#include "common/Steps.h"

CMacKeyObject::CMacKeyObject(CDeviceContext* pDeviceContext, std::shared_ptr<CGMSymKeyHandle> pSymKeyHandle,
                             ULONG nAlgID, ULONG nBlockLen)
    : CSymKeyObject(pDeviceContext)
{
    CDeviceContext::TraceInfo(L"CMacKeyObject: Constructor");
    // A MAC always chains: CBC whatever the key's own mode.
    m_byMode = KV_MODE_CBC;
    m_pSymKeyHandle = std::move(pSymKeyHandle);
    m_nAlgID = nAlgID;
    m_nBlockLen = nBlockLen;
}

HRESULT CMacKeyObject::MacUpdate(const BYTE* pbData, ULONG ulDataLen)
{
    const yent::trace::Operation operationScope;
    SAR_FAIL_IF(ulDataLen == 0 || m_nBlockLen == 0 || ulDataLen % m_nBlockLen != 0, "CHECK ulDataLen",
                SAR_INDATALENERR);
    SAR_REQUIRE(pbData);
    // The scratch buffer comes first: when it cannot be had, the kept block stays kept.
    const ULONG chained = ulDataLen - m_nBlockLen;
    std::unique_ptr<BYTE[]> scratch;
    if (chained != 0) {
        scratch.reset(new (std::nothrow) BYTE[chained]);
        SAR_FAIL_IF(!scratch, "new BYTE[]", E_OUTOFMEMORY);
    }
    BYTE discarded[KV_SYM_MAX_BLOCK_LENGTH] = {};
    if (m_bLastBlockHeld) {
        ULONG length = sizeof discarded;
        SAR_STEP("EncUpdate", EncUpdate(m_byLastBlock, m_nBlockLen, discarded, &length));
        m_bLastBlockHeld = false;
    }
    if (chained != 0) {
        ULONG length = chained;
        SAR_STEP("EncUpdate", EncUpdate(pbData, chained, scratch.get(), &length));
    }
    std::memcpy(m_byLastBlock, pbData + chained, m_nBlockLen);
    m_bLastBlockHeld = true;
    return SAR_OK;
}

HRESULT CMacKeyObject::MacFinal(BYTE* pbMacData, ULONG* pulMacDataLen)
{
    const yent::trace::Operation operationScope;
    SAR_REQUIRE(pulMacDataLen);
    const ULONG capacity = *pulMacDataLen;
    *pulMacDataLen = m_nBlockLen;
    if (!pbMacData) return SAR_OK;
    SAR_FAIL_IF(capacity < m_nBlockLen, "CHECK *pulMacDataLen", SAR_BUFFER_TOO_SMALL);
    // Without any data the last block is the zero block, so the MAC is the encrypted IV.
    ULONG produced = m_nBlockLen;
    SAR_STEP("EncUpdate", EncUpdate(m_byLastBlock, m_nBlockLen, pbMacData, &produced));
    BYTE rest[KV_SYM_MAX_BLOCK_LENGTH] = {};
    ULONG restLength = sizeof rest;
    SAR_STEP("EncFinal", EncFinal(rest, &restLength));
    SecureWipe(m_byLastBlock, sizeof m_byLastBlock);
    m_bLastBlockHeld = false;
    *pulMacDataLen = produced;
    return SAR_OK;
}

HRESULT CMacKeyObject::Mac(const BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen)
{
    const yent::trace::Operation operationScope;
    SAR_REQUIRE(pulMacLen);
    const ULONG capacity = *pulMacLen;
    *pulMacLen = m_nBlockLen;
    SAR_FAIL_IF(ulDataLen != m_nBlockLen, "CHECK ulDataLen", SAR_INDATALENERR);
    if (!pbMacData) return SAR_OK;
    SAR_FAIL_IF(capacity < m_nBlockLen, "CHECK *pulMacLen", SAR_BUFFER_TOO_SMALL);
    SAR_STEP("MacUpdate", MacUpdate(pbData, ulDataLen));
    ULONG length = m_nBlockLen;
    SAR_STEP("MacFinal", MacFinal(pbMacData, &length));
    *pulMacLen = length;
    return SAR_OK;
}
