// Key pairs on the token, public keys, random numbers, the token's own hashing, the software
// cipher handle and the signature with the token's administration key. Private keys never leave
// the token.
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "apdu/WipedArray.h"
#include "common/Steps.h"
#include "core/AsymKeyObject.h"
#include "core/DeviceOperator.h"
#include "softcrypto/SoftCrypto.h"
#include "softcrypto/SymKeyHandle.h"

namespace {

// The Windows not-enough-memory error in result form: a key object that cannot be had.
constexpr HRESULT kKeyObjectNoMemory = yent::ResultCode(0x80070008);

constexpr size_t kRsa1024ImportBlockLength = 512;
constexpr size_t kRsa2048ImportBlockLength = 768;
constexpr size_t kRsaFieldLength = 256;
constexpr BYTE kAlgUnknown = 0xFF;
constexpr BYTE kRsaImportPlain = 0;
constexpr BYTE kRsaImportAfterWrappedKey = 1;
constexpr ULONG kTokenDigestRoom = 64;
constexpr ULONG kAdminSignatureRoom = 128;

bool IsAsymAlgorithm(BYTE alg) { return alg == KV_ALG_RSA1024 || alg == KV_ALG_RSA2048 || alg == KV_ALG_SM2; }

// The public-key record of an algorithm and its size: a whole RSA or SM2 key-pair record.
union PublicKeyRecord {
    KV_RSA_KEYPAIR rsa;
    KV_SM2_KEYPAIR sm2;
};

ULONG PublicRecordSize(BYTE alg)
{
    if (alg == KV_ALG_SM2) return sizeof(KV_SM2_KEYPAIR);
    if (alg == KV_ALG_RSA1024 || alg == KV_ALG_RSA2048) return sizeof(KV_RSA_KEYPAIR);
    return 0;
}

// A length field of a key-pair record in the caller's buffer, which need not be aligned.
size_t ReadLength(const BYTE* record, size_t offset)
{
    uint32_t value = 0;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

// The RSA-1024 import block: modulus, private part and exponent one after another, then zeros.
HRESULT BuildRsa1024Block(const BYTE* pbKey, ULONG ulKeyLen, WipedArray<kRsa1024ImportBlockLength>& block)
{
    KV_FAIL_IF(ulKeyLen < sizeof(KV_RSA_KEYPAIR), "CHECK ulKeyLen", KV_ERR_DATA_LENGTH);
    const size_t n = ReadLength(pbKey, offsetof(KV_RSA_KEYPAIR, Public.nLen));
    const size_t d = ReadLength(pbKey, offsetof(KV_RSA_KEYPAIR, PrivateLen));
    const size_t e = ReadLength(pbKey, offsetof(KV_RSA_KEYPAIR, Public.eLen));
    const bool fieldsHold = n <= kRsaFieldLength && d <= kRsaFieldLength && e <= kRsaFieldLength;
    KV_FAIL_IF(!fieldsHold || n + d + e > kRsa1024ImportBlockLength, "CHECK key pair lengths",
               KV_ERR_DATA_LENGTH);
    std::memcpy(block.data(), pbKey + offsetof(KV_RSA_KEYPAIR, Public.Modulus), n);
    std::memcpy(block.data() + n, pbKey + offsetof(KV_RSA_KEYPAIR, Private), d);
    std::memcpy(block.data() + n + d, pbKey + offsetof(KV_RSA_KEYPAIR, Public.Exponent), e);
    return KV_ERR_OK;
}

}  // namespace

HRESULT CDeviceOperator::NewAsymKey(BYTE byAlgId, WORD wKeyFileId, CAsymKeyObject** ppKey)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(ppKey, KV_ERR_NULL_PARAM);
    KV_FAIL_IF(!IsAsymAlgorithm(byAlgId), "CHECK byAlgId", KV_ERR_ALG_ID);
    CAsymKeyObject* key = nullptr;
    if (byAlgId == KV_ALG_SM2) {
        key = new (std::nothrow) CSM2DevObj();
    } else {
        key = new (std::nothrow) CRSADevObj();
    }
    KV_FAIL_IF(!key, "new CAsymKeyObject", kKeyObjectNoMemory);
    key->SetDeviceContext(m_pDeviceContext);
    key->SetAlgID(byAlgId);
    key->SetKeyFileID(wKeyFileId);
    *ppKey = key;
    return KV_ERR_OK;
}

HRESULT CDeviceOperator::GenerateRandom(BYTE bySource, BYTE byLength, BYTE* pbyOutBuf)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbyOutBuf, KV_ERR_NULL_PARAM);
    if (bySource == 1) {
        KV_STEP("GetAPDUKey()->GenRandom", m_pDeviceContext->GetAPDUKey()->GenRandom(byLength, pbyOutBuf));
    } else {
        KV_STEP("GenRand", GenRand(pbyOutBuf, byLength, 1));
    }
    return KV_ERR_OK;
}

HRESULT CDeviceOperator::GenerateKeyPair(const char* szContainerName, BYTE byKeySpec, BYTE byAlgId,
                                         CAsymKeyObject** ppKey)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(szContainerName, KV_ERR_NULL_PARAM);
    WORD fileId = 0;
    KV_STEP("GetContainerInfo",
            GetContainerInfo(szContainerName, byKeySpec, FALSE, nullptr, &fileId, nullptr));
    KV_STEP("SetSessionKey", SetSessionKey(FALSE));
    CAPDUKey* keys = m_pDeviceContext->GetAPDUKey();
    const BYTE* code = Record()->GetAuthCode();
    switch (byAlgId) {
        case KV_ALG_RSA1024:
        case KV_ALG_RSA2048:
            KV_STEP("GenRsaKeyPair", keys->GenRsaKeyPair(code, byAlgId, fileId));
            break;
        case KV_ALG_SM2:
            KV_STEP("GenSm2KeyPair", keys->GenSm2KeyPair(code, fileId));
            break;
        default:
            KV_FAIL("CHECK byAlgId", "neither RSA nor SM2", KV_ERR_ALG_ID);
    }
    UpdateContainerKeyType(szContainerName, byKeySpec, byAlgId);
    if (ppKey) KV_STEP("NewAsymKey", NewAsymKey(byAlgId, fileId, ppKey));
    return KV_ERR_OK;
}

HRESULT CDeviceOperator::ImportEncSessionKey(WORD wKeyFileId, const BYTE* pbWrappedKey, ULONG ulWrappedKeyLen)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbWrappedKey, KV_ERR_NULL_PARAM);
    KV_STEP("GetAPDUKey()->ImportEncSymKey",
            m_pDeviceContext->GetAPDUKey()->ImportEncSymKey(Record()->GetAuthCode(), wKeyFileId, pbWrappedKey,
                                                            ulWrappedKeyLen));
    return KV_ERR_OK;
}

HRESULT CDeviceOperator::ImportKeyPair(const char* szContainerName, BYTE byKeySpec, BYTE byAlgId,
                                       const BYTE* pbKey, ULONG ulKeyLen, const BYTE* pbWrappedKey,
                                       ULONG ulWrappedKeyLen, CAsymKeyObject** ppKey)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(szContainerName, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pbKey, KV_ERR_NULL_PARAM);
    KV_FAIL_IF(byKeySpec != KV_KEY_EXCHANGE, "CHECK byKeySpec", KV_ERR_KEY_TYPE);
    WORD fileId = 0;
    KV_STEP("GetContainerInfo",
            GetContainerInfo(szContainerName, KV_KEY_EXCHANGE, FALSE, nullptr, &fileId, nullptr));
    KV_STEP("SetSessionKey", SetSessionKey(FALSE));
    CAPDUKey* keys = m_pDeviceContext->GetAPDUKey();
    const BYTE* code = Record()->GetAuthCode();
    switch (byAlgId) {
        case KV_ALG_RSA1024: {
            WipedArray<kRsa1024ImportBlockLength> block;
            KV_STEP("BuildRsa1024Block", BuildRsa1024Block(pbKey, ulKeyLen, block));
            KV_STEP("ImportRsaKeyPair", keys->ImportRsaKeyPair(code, KV_ALG_RSA1024, fileId, block.data(),
                                                               block.size(), kRsaImportPlain));
            break;
        }
        case KV_ALG_RSA2048: {
            KV_FAIL_IF(ulKeyLen < kRsa2048ImportBlockLength, "CHECK ulKeyLen", KV_ERR_DATA_LENGTH);
            BYTE flag = kRsaImportPlain;
            if (pbWrappedKey) {
                KV_STEP("ImportEncSymKey",
                        keys->ImportEncSymKey(code, fileId, pbWrappedKey, ulWrappedKeyLen));
                flag = kRsaImportAfterWrappedKey;
            }
            KV_STEP("ImportRsaKeyPair", keys->ImportRsaKeyPair(code, KV_ALG_RSA2048, fileId, pbKey,
                                                               kRsa2048ImportBlockLength, flag));
            break;
        }
        case KV_ALG_SM2:
            KV_STEP("ImportSm2KeyPair", keys->ImportSm2KeyPair(code, fileId, pbKey, ulKeyLen));
            break;
        default:
            KV_FAIL("CHECK byAlgId", "neither RSA nor SM2", KV_ERR_ALG_ID);
    }
    UpdateContainerKeyType(szContainerName, KV_KEY_EXCHANGE, byAlgId);
    std::unique_ptr<CAsymKeyObject> key;
    if (ppKey) {
        CAsymKeyObject* made = nullptr;
        KV_STEP("NewAsymKey", NewAsymKey(byAlgId, fileId, &made));
        key.reset(made);
    }
    LogOperation("ImpKeyP");
    if (ppKey) *ppKey = key.release();
    return KV_ERR_OK;
}

HRESULT CDeviceOperator::ExportPublicKey(const char* szContainerName, BYTE byKeySpec, BYTE* pbyAlgId,
                                         BYTE* pbKey, ULONG* pulSize)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(szContainerName, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pbyAlgId, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pulSize, KV_ERR_NULL_PARAM);
    // Every return reports the algorithm and the record size, so a size query and a buffer that
    // is too small both tell the size needed.
    BYTE alg = kAlgUnknown;
    ULONG recordSize = 0;
    const ULONG capacity = *pulSize;
    const HRESULT hResult = [&]() -> HRESULT {
        WORD fileId = 0;
        KV_STEP("GetContainerInfo",
                GetContainerInfo(szContainerName, byKeySpec, FALSE, &alg, &fileId, nullptr));
        KV_FAIL_IF(!IsAsymAlgorithm(alg), "CHECK key algorithm", KV_ERR_ALG_ID);
        PublicKeyRecord record;
        std::memset(&record, 0, sizeof record);
        CAPDUKey* keys = m_pDeviceContext->GetAPDUKey();
        if (alg == KV_ALG_SM2) {
            KV_STEP("GetAPDUKey()->ExportPublicKey", keys->ExportPublicKey(fileId, alg, &record.sm2.Public));
        } else {
            KV_STEP("GetAPDUKey()->ExportPublicKey", keys->ExportPublicKey(fileId, alg, &record.rsa.Public));
        }
        recordSize = PublicRecordSize(alg);
        if (!pbKey) return KV_ERR_OK;
        KV_FAIL_IF(capacity < recordSize, "CHECK *pulSize", KV_ERR_BUFFER_TOO_SMALL);
        std::memcpy(pbKey, &record, recordSize);
        return KV_ERR_OK;
    }();
    *pbyAlgId = alg;
    *pulSize = recordSize;
    return hResult;
}

HRESULT CDeviceOperator::GetUserKey(const char* szContainerName, BYTE byKeySpec, BYTE* pbyAlgId,
                                    CAsymKeyObject** ppKey)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbyAlgId, KV_ERR_NULL_PARAM);
    BYTE alg = 0;
    WORD fileId = 0;
    const HRESULT hResult = [&]() -> HRESULT {
        KV_STEP("GetContainerInfo",
                GetContainerInfo(szContainerName, byKeySpec, FALSE, &alg, &fileId, nullptr));
        KV_STEP("NewAsymKey", NewAsymKey(alg, fileId, ppKey));
        return KV_ERR_OK;
    }();
    *pbyAlgId = alg;
    return hResult;
}

HRESULT CDeviceOperator::GetZValue(const char* szContainerName, BYTE* pbyZValue)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(szContainerName, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pbyZValue, KV_ERR_NULL_PARAM);
    const size_t nameLength = std::strlen(szContainerName);
    KV_FAIL_IF(nameLength > KV_CTNR_NAME_LENGTH, "CHECK container name length", KV_ERR_DATA_LENGTH);
    KV_CONTAINER container = {};
    std::memcpy(container.Name, szContainerName, nameLength);
    KV_STEP("ReadContainer", ReadContainer(&container, FALSE));

    const bool signature = container.Header.SignKeyType != 0;
    const BYTE alg = signature ? container.Header.SignKeyType : container.Header.ExKeyType;
    KV_FAIL_IF(alg != KV_ALG_SM2, "CHECK key algorithm", KV_ERR_ALG_ID);
    const WORD fileId = ContainerKeyFileId(container.Header, signature ? KV_KEY_SIGNATURE : KV_KEY_EXCHANGE);
    KV_SM2_KEYPAIR key = {};
    KV_STEP("GetAPDUKey()->ExportPublicKey",
            m_pDeviceContext->GetAPDUKey()->ExportPublicKey(fileId, alg, &key.Public));
    BYTE z[SM2_Z_LENGTH] = {};
    KV_STEP("SM2_GetZVal", SM2_GetZVal(&key.Public, z));
    std::memcpy(pbyZValue, z, sizeof z);
    return KV_ERR_OK;
}

// The hash state lives on the token; nothing is stored through the handle pointer.
HRESULT CDeviceOperator::HashInit(BYTE byAlgId, void** phHash)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(phHash, KV_ERR_NULL_PARAM);
    KV_STEP("GetAPDUCrypto()->HashInit", m_pDeviceContext->GetAPDUCrypto()->HashInit(byAlgId));
    return KV_ERR_OK;
}

HRESULT CDeviceOperator::HashUpdate(const BYTE* pbData, ULONG ulLength)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbData, KV_ERR_NULL_PARAM);
    KV_STEP("GetAPDUCrypto()->HashUpdate", m_pDeviceContext->GetAPDUCrypto()->HashUpdate(pbData, ulLength));
    return KV_ERR_OK;
}

HRESULT CDeviceOperator::HashFinal(BYTE* pbDigest, ULONG* pulLength)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbDigest, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pulLength, KV_ERR_NULL_PARAM);
    BYTE digest[kTokenDigestRoom] = {};
    ULONG length = sizeof digest;
    KV_STEP("GetAPDUCrypto()->HashFinal", m_pDeviceContext->GetAPDUCrypto()->HashFinal(digest, &length));
    std::memcpy(pbDigest, digest, length);
    *pulLength = length;
    return KV_ERR_OK;
}

HRESULT CDeviceOperator::InitSymKey(BYTE byAlgId, ULONG ulCryptType, ULONG ulMode, const BYTE* pbKey,
                                    const BYTE* pbIV, CSymKeyHandle** ppKeyHandle)
{
    const yent::trace::Operation operationScope;
    KV_STEP("CSymKeyHandle::Initialize",
            CSymKeyHandle::Initialize(pbKey, pbIV, byAlgId, ulCryptType, ulMode, ppKeyHandle));
    return KV_ERR_OK;
}

HRESULT CDeviceOperator::SignWithAdminKey(const BYTE* pbData, ULONG ulLength, BYTE* pbSignature,
                                          ULONG* pulSignatureLen)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbData, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pbSignature, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pulSignatureLen, KV_ERR_NULL_PARAM);
    // The SM2-authenticated tokens sign with an SM2 administration key, the others with RSA.
    const BYTE keyType = Record()->GetTransAlg() == KV_ALG_SM4 ? KV_ALG_SM2 : KV_ALG_RSA1024;
    KV_STEP("SetSessionKey", SetSessionKey(FALSE));
    BYTE signature[kAdminSignatureRoom] = {};
    ULONG length = sizeof signature;
    KV_STEP("GetAPDUCrypto()->SignWithAdminKey",
            m_pDeviceContext->GetAPDUCrypto()->SignWithAdminKey(Record()->GetAuthCode(), keyType, pbData,
                                                                ulLength, signature, &length));
    std::memcpy(pbSignature, signature, length);
    *pulSignatureLen = length;
    return KV_ERR_OK;
}
