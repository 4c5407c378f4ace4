// The session-key object: algorithm table, cipher runs and the start of a MAC.
#include "YentSKF/SymKeyObject.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "YentSKF/MacKeyObject.h"
#include "common/SecretBuffer.h"
#include "common/Steps.h"

namespace {

constexpr ULONG kIvLength = 16;
constexpr ULONG kDesBlockLength = 8;

struct SymAlgorithm {
    ULONG ulAlgID;
    BYTE byAlgId;
    BYTE byMode;
    ULONG ulBlockLen;
    bool onToken;  // the token runs the cipher through an on-token cipher handle
};

constexpr SymAlgorithm kSymAlgorithms[] = {
    {SGD_SM1_ECB, KV_ALG_SM1, KV_MODE_ECB, KV_SYM_MAX_BLOCK_LENGTH, true},
    {SGD_SM1_CBC, KV_ALG_SM1, KV_MODE_CBC, KV_SYM_MAX_BLOCK_LENGTH, true},
    {SGD_SM1_MAC, KV_ALG_SM1, KV_MODE_CBC, KV_SYM_MAX_BLOCK_LENGTH, true},
    {SGD_SMS4_ECB, KV_ALG_SM4, KV_MODE_ECB, KV_SYM_MAX_BLOCK_LENGTH, true},
    {SGD_SMS4_CBC, KV_ALG_SM4, KV_MODE_CBC, KV_SYM_MAX_BLOCK_LENGTH, true},
    {SGD_SMS4_MAC, KV_ALG_SM4, KV_MODE_CBC, KV_SYM_MAX_BLOCK_LENGTH, true},
    {KV_SGD_3DES_2KEY_ECB, KV_ALG_3DES_2KEY, KV_MODE_ECB, kDesBlockLength, false},
};

// Whether the output begins inside the input after its first byte: the one overlap in which the
// held bytes would carry the output over input not yet read.
bool OutputBeginsInsideInput(const BYTE* pbData, ULONG ulDataLen, const BYTE* pbOut)
{
    const auto in = reinterpret_cast<uintptr_t>(pbData);
    const auto out = reinterpret_cast<uintptr_t>(pbOut);
    return out > in && out - in < ulDataLen;
}

const SymAlgorithm* FindSymAlgorithm(ULONG ulAlgID)
{
    for (const SymAlgorithm& algorithm : kSymAlgorithms) {
        if (algorithm.ulAlgID == ulAlgID) return &algorithm;
    }
    return nullptr;
}

}  // namespace

CSymKeyObject::CSymKeyObject(CDeviceContext* pDeviceContext) : m_pDeviceContext(pDeviceContext)
{
    CDeviceContext::TraceInfo(L"CSymKeyObject: Constructor");
}

CSymKeyObject::~CSymKeyObject() { CDeviceContext::TraceInfo(L"CSymKeyObject: Destructor"); }

HRESULT CSymKeyObject::SetSymmKey(const BYTE* pbKey, ULONG ulAlgID)
{
    const yent::trace::Operation operationScope;
    const SymAlgorithm* algorithm = FindSymAlgorithm(ulAlgID);
    SAR_FAIL_IF(!algorithm, "CHECK ulAlgID", SAR_NOTSUPPORTYETERR);
    std::shared_ptr<CGMSymKeyHandle> handle;
    if (algorithm->onToken) {
        CGMSymKeyHandle* created = new (std::nothrow) KV_GMSYMKEY_HANDLE(m_pDeviceContext);
        SAR_FAIL_IF(!created, "new KV_GMSYMKEY_HANDLE", SAR_MEMORYERR);
        try {
            handle.reset(created);  // deletes the handle itself when its owner cannot be made
        } catch (const std::bad_alloc&) {
            KV_FAIL("new KV_GMSYMKEY_HANDLE", "std::bad_alloc thrown", SAR_MEMORYERR);
        }
    }
    m_pSymKeyHandle = std::move(handle);
    m_nBlockLen = algorithm->ulBlockLen;
    m_nAlgID = algorithm->byAlgId;
    m_byMode = algorithm->byMode;
    if (!pbKey) return SAR_OK;

    SAR_FAIL_IF(!m_pSymKeyHandle, "CHECK m_pSymKeyHandle", SAR_INVALIDHANDLEERR);
    const auto keyWord = static_cast<uint16_t>((m_nAlgID << 8) | m_byMode);
    SAR_STEP("m_pSymKeyHandle->SetKey", m_pSymKeyHandle->SetKey(keyWord, pbKey, KV_SYM_KEY_LENGTH));
    return SAR_OK;
}

HRESULT CSymKeyObject::EncInit(const BLOCKCIPHERPARAM* pEncryptParam, BOOL bEncrypt)
{
    const yent::trace::Operation operationScope;
    SAR_REQUIRE(pEncryptParam);
    SAR_FAIL_IF(pEncryptParam->IVLen != 0 && pEncryptParam->IVLen != kIvLength, "CHECK IVLen",
                SAR_INVALIDPARAMERR);
    SAR_FAIL_IF(!m_pSymKeyHandle, "CHECK m_pSymKeyHandle", SAR_INVALIDHANDLEERR);
    const bool encrypt = bEncrypt == 1;
    const uint8_t* iv = pEncryptParam->IVLen == kIvLength ? pEncryptParam->IV : nullptr;
    SAR_STEP("m_pSymKeyHandle->Init", m_pSymKeyHandle->Init(static_cast<uint16_t>(m_nAlgID),
                                                            encrypt ? KV_CRYPT_ENCRYPT : KV_CRYPT_DECRYPT,
                                                            m_byMode, iv, pEncryptParam->PaddingType));
    m_bEncrypting = encrypt;
    m_ulPaddingType = pEncryptParam->PaddingType;
    return SAR_OK;
}

HRESULT CSymKeyObject::EncUpdate(const BYTE* pbData, ULONG ulDataLen, BYTE* pbOut, ULONG* pulOutLen)
{
    const yent::trace::Operation operationScope;
    SAR_FAIL_IF(!m_pSymKeyHandle, "CHECK m_pSymKeyHandle", SAR_INVALIDHANDLEERR);
    SAR_REQUIRE(pulOutLen);
    if (!pbOut) {
        // The input's length, or more where bytes held from earlier updates complete a block: the
        // room the same call with a buffer will ask for.
        *pulOutLen = std::max(ulDataLen, m_pSymKeyHandle->UpdateRoom(ulDataLen));
        return SAR_OK;
    }
    SAR_FAIL_IF(OutputBeginsInsideInput(pbData, ulDataLen, pbOut), "CHECK pbOut", SAR_INVALIDPARAMERR);
    uint32_t length = *pulOutLen;
    const HRESULT outcome = FoldExportResult(m_pSymKeyHandle->Update(pbData, ulDataLen, pbOut, &length));
    *pulOutLen = length;
    SAR_STEP("m_pSymKeyHandle->Update", outcome);
    return SAR_OK;
}

HRESULT CSymKeyObject::EncFinal(BYTE* pbOut, ULONG* pulOutLen)
{
    const yent::trace::Operation operationScope;
    SAR_FAIL_IF(!m_pSymKeyHandle, "CHECK m_pSymKeyHandle", SAR_INVALIDHANDLEERR);
    SAR_REQUIRE(pulOutLen);
    const ULONG capacity = *pulOutLen;
    // The room is judged before anything is sent: the last block, padded or held back, comes out
    // whole, and a buffer smaller than that would be written past its end.
    uint32_t length = 0;
    HRESULT outcome = FoldExportResult(m_pSymKeyHandle->Final(nullptr, &length));
    if (outcome == SAR_OK && pbOut) {
        *pulOutLen = length;
        SAR_FAIL_IF(capacity < length, "CHECK *pulOutLen", SAR_BUFFER_TOO_SMALL);
        outcome = FoldExportResult(m_pSymKeyHandle->Final(pbOut, &length));
    }
    *pulOutLen = outcome == SAR_OK ? length : 0;
    SAR_STEP("m_pSymKeyHandle->Final", outcome);
    return SAR_OK;
}

ULONG CSymKeyObject::OneBlockOutputLength() const
{
    const bool padded = m_bEncrypting && m_ulPaddingType != KV_GMSYM_PADDING_NONE;
    return padded ? 2 * m_nBlockLen : m_nBlockLen;
}

HRESULT CSymKeyObject::Encrypt(const BYTE* pbData, ULONG ulDataLen, BYTE* pbOut, ULONG* pulOutLen)
{
    const yent::trace::Operation operationScope;
    SAR_REQUIRE(pulOutLen);
    if (ulDataLen != m_nBlockLen) *pulOutLen = ulDataLen;
    SAR_FAIL_IF(ulDataLen != m_nBlockLen, "CHECK ulDataLen", SAR_INDATALENERR);
    // The room is judged before anything is sent, so that a caller who asks again with the size
    // reported finds the token's cipher state untouched.
    const ULONG needed = OneBlockOutputLength();
    const ULONG capacity = *pulOutLen;
    *pulOutLen = needed;
    if (!pbOut) return SAR_OK;
    SAR_FAIL_IF(capacity < needed, "CHECK *pulOutLen", SAR_BUFFER_TOO_SMALL);

    BYTE staging[2 * KV_SYM_MAX_BLOCK_LENGTH] = {};
    ULONG updated = sizeof staging;
    SAR_STEP("EncUpdate", EncUpdate(pbData, ulDataLen, staging, &updated));
    SAR_FAIL_IF(updated > KV_SYM_MAX_BLOCK_LENGTH, "CHECK updated", SAR_FAIL);
    ULONG finished = sizeof staging - updated;
    SAR_STEP("EncFinal", EncFinal(staging + updated, &finished));
    const ULONG joined = updated + finished;
    *pulOutLen = joined;
    SAR_FAIL_IF(joined > capacity, "CHECK joined output", SAR_BUFFER_TOO_SMALL);
    std::memcpy(pbOut, staging, joined);
    SecureWipe(staging, sizeof staging);
    return SAR_OK;
}

HRESULT CSymKeyObject::MacInit(const BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac)
{
    const yent::trace::Operation operationScope;
    SAR_REQUIRE(pMacParam);
    SAR_REQUIRE(phMac);
    SAR_FAIL_IF(!m_pDeviceContext, "CHECK m_pDeviceContext", SAR_INVALIDHANDLEERR);
    std::unique_ptr<CMacKeyObject> mac(
        new (std::nothrow) CMacKeyObject(m_pDeviceContext, m_pSymKeyHandle, m_nAlgID, m_nBlockLen));
    SAR_FAIL_IF(!mac, "new CMacKeyObject", SAR_MEMORYERR);
    SAR_FAIL_IF(!m_pSymKeyHandle, "CHECK m_pSymKeyHandle", SAR_INVALIDHANDLEERR);
    // The MAC runs without padding whatever the caller's structure says; it is only read.
    BLOCKCIPHERPARAM macParam = *pMacParam;
    macParam.PaddingType = KV_GMSYM_PADDING_NONE;
    SAR_STEP("pMacObj->EncInit", mac->EncInit(&macParam, TRUE));
    *phMac = static_cast<CHandleObject*>(mac.release());
    return SAR_OK;
}

HRESULT CSymKeyObject::MacUpdate(const BYTE* /*pbData*/, ULONG /*ulDataLen*/)
{
    const yent::trace::Operation operationScope;
    KV_TRACE_NOTE(L"Not a MAC handle", SAR_NOTSUPPORTYETERR);
    return SAR_NOTSUPPORTYETERR;
}

HRESULT CSymKeyObject::MacFinal(BYTE* /*pbMacData*/, ULONG* /*pulMacDataLen*/)
{
    const yent::trace::Operation operationScope;
    KV_TRACE_NOTE(L"Not a MAC handle", SAR_NOTSUPPORTYETERR);
    return SAR_NOTSUPPORTYETERR;
}

HRESULT CSymKeyObject::Mac(const BYTE* /*pbData*/, ULONG /*ulDataLen*/, BYTE* /*pbMacData*/,
                           ULONG* /*pulMacLen*/)
{
    const yent::trace::Operation operationScope;
    KV_TRACE_NOTE(L"Not a MAC handle", SAR_NOTSUPPORTYETERR);
    return SAR_NOTSUPPORTYETERR;
}
