// The device object's host-side work with keys the caller gives: the raw RSA public operation,
// RSA and SM2 verification, SM2 encryption, and the start of a hash (with the SM2 Z value).
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "YentSKF/DeviceObject.h"
#include "YentSKF/PublicKeyBlobs.h"
#include "common/SecretBuffer.h"
#include "common/Steps.h"
#include "softcrypto/HashObject.h"
#include "softcrypto/SoftCrypto.h"

namespace {

constexpr uint32_t kRsaRawOperation = 3;
constexpr ULONG kRawMinModulus = 1;
constexpr ULONG kPkcs1MinPadding = 8;
constexpr BYTE kPkcs1BlockType1 = 0x01;
constexpr BYTE kPkcs1PaddingByte = 0xFF;
// The default signer identity of GM/T 0009, the only one the library's Z value is made with.
constexpr BYTE kDefaultSm2Id[] = {'1', '2', '3', '4', '5', '6', '7', '8',
                                  '1', '2', '3', '4', '5', '6', '7', '8'};

// Whether block is 00 01, at least eight FF, 00, then exactly the data.
bool IsPkcs1Type1Block(const BYTE* block, ULONG blockLen, const BYTE* data, ULONG dataLen)
{
    const ULONG padding = blockLen - 3 - dataLen;
    if (block[0] != 0x00 || block[1] != kPkcs1BlockType1) return false;
    for (ULONG i = 0; i < padding; ++i) {
        if (block[2 + i] != kPkcs1PaddingByte) return false;
    }
    return block[2 + padding] == 0x00 && std::memcmp(block + 3 + padding, data, dataLen) == 0;
}

}  // namespace

HRESULT CDeviceObject::ExtRSAPubKeyOperation(const RSAPUBLICKEYBLOB* pRSAPubKeyBlob, const BYTE* pbInput,
                                             ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen)
{
    const yent::trace::Operation operationScope;
    SAR_REQUIRE(pRSAPubKeyBlob);
    SAR_REQUIRE(pbInput);
    SAR_REQUIRE(pbOutput);
    SAR_REQUIRE(pulOutputLen);
    KV_RSA_PUBKEY key;
    SAR_STEP("RsaPublicKeyFromBlob", RsaPublicKeyFromBlob(*pRSAPubKeyBlob, kRawMinModulus, key));
    const ULONG nModLen = key.nLen;
    const ULONG capacity = *pulOutputLen;
    *pulOutputLen = nModLen;
    SAR_FAIL_IF(ulInputLen != nModLen, "CHECK ulInputLen", SAR_INDATALENERR);
    SAR_FAIL_IF(capacity < nModLen, "CHECK *pulOutputLen", SAR_BUFFER_TOO_SMALL);
    uint32_t outLength = nModLen;
    const HRESULT outcome = RSA_Encrypt(pbInput, ulInputLen, pbOutput, &outLength, &key, kRsaRawOperation);
    *pulOutputLen = outLength;
    SAR_STEP("RSA_Encrypt", outcome);
    return SAR_OK;
}

HRESULT CDeviceObject::RSAVerify(const RSAPUBLICKEYBLOB* pRSAPubKeyBlob, const BYTE* pbDatabuf,
                                 ULONG ulDatalen, const BYTE* pbSignbuf, ULONG ulSignlen)
{
    const yent::trace::Operation operationScope;
    SAR_REQUIRE(pRSAPubKeyBlob);
    SAR_REQUIRE(pbDatabuf);
    SAR_REQUIRE(pbSignbuf);
    KV_RSA_PUBKEY key;
    SAR_STEP("RsaPublicKeyFromBlob", RsaPublicKeyFromBlob(*pRSAPubKeyBlob, RSA_PKCS1_OVERHEAD, key));
    const ULONG nModLen = key.nLen;
    SAR_FAIL_IF(ulDatalen > nModLen - RSA_PKCS1_OVERHEAD, "CHECK ulDatalen", SAR_INDATALENERR);
    SAR_FAIL_IF(ulSignlen != nModLen, "CHECK ulSignlen", SAR_INDATALENERR);
    BYTE block[MAX_RSA_MODULUS_LEN] = {};
    uint32_t blockLength = nModLen;
    SAR_STEP("RSA_Encrypt", RSA_Encrypt(pbSignbuf, ulSignlen, block, &blockLength, &key, kRsaRawOperation));
    static_assert(RSA_PKCS1_OVERHEAD == 3 + kPkcs1MinPadding);
    SAR_FAIL_IF(blockLength != nModLen || !IsPkcs1Type1Block(block, nModLen, pbDatabuf, ulDatalen),
                "CHECK signature block", SAR_HASHNOTEQUALERR);
    return SAR_OK;
}

HRESULT CDeviceObject::ECCVerify(const ECCPUBLICKEYBLOB* pECCPubKeyBlob, const BYTE* pbDatabuf,
                                 ULONG ulDatalen, const BYTE* pbR, const BYTE* pbS)
{
    const yent::trace::Operation operationScope;
    SAR_REQUIRE(pECCPubKeyBlob);
    SAR_REQUIRE(pbDatabuf);
    SAR_FAIL_IF(ulDatalen != SM3_DIGEST_LENGTH, "CHECK ulDatalen", SAR_INVALIDPARAMERR);
    SAR_REQUIRE(pbR);
    SAR_REQUIRE(pbS);
    KV_SM2_PUBKEY key;
    SAR_STEP("Sm2PublicKeyFromBlob", Sm2PublicKeyFromBlob(*pECCPubKeyBlob, key));
    BYTE signature[SM2_SIGNATURE_LENGTH];
    std::memcpy(signature, Sm2FieldValue(pbR), KV_SM2_COORDINATE_LENGTH);
    std::memcpy(signature + KV_SM2_COORDINATE_LENGTH, Sm2FieldValue(pbS), KV_SM2_COORDINATE_LENGTH);
    SAR_STEP("SM2_Verify", SM2_Verify(&key, pbDatabuf, signature, sizeof signature));
    return SAR_OK;
}

HRESULT CDeviceObject::ExtECCEncrypt(const ECCPUBLICKEYBLOB* pECCPubKeyBlob, const BYTE* pbPlainText,
                                     ULONG ulPlainTextLen, ECCCIPHERBLOB* pCipherText)
{
    const yent::trace::Operation operationScope;
    SAR_REQUIRE(pECCPubKeyBlob);
    SAR_REQUIRE(pbPlainText);
    SAR_REQUIRE(pCipherText);
    KV_SM2_PUBKEY key;
    SAR_STEP("Sm2PublicKeyFromBlob", Sm2PublicKeyFromBlob(*pECCPubKeyBlob, key));
    SAR_FAIL_IF(ulPlainTextLen > ULONG_MAX - SM2_CIPHER_OVERHEAD, "CHECK ulPlainTextLen", SAR_INDATALENERR);
    const ULONG workLength = ulPlainTextLen + SM2_CIPHER_OVERHEAD;
    std::unique_ptr<BYTE[]> work(new (std::nothrow) BYTE[workLength]());
    SAR_FAIL_IF(!work, "new BYTE[]", E_OUTOFMEMORY);
    uint32_t cipherLength = workLength;
    SAR_STEP("SM2_Encrypt", SM2_Encrypt(&key, pbPlainText, ulPlainTextLen, work.get(), &cipherLength));
    SAR_FAIL_IF(cipherLength != workLength, "CHECK cipherLength", SAR_FAIL);

    // 04 || x1 || y1 || C2 || C3 into the blob's fields, without the leading 04.
    const BYTE* c1 = work.get() + 1;
    std::memcpy(Sm2FieldValue(pCipherText->XCoordinate), c1, KV_SM2_COORDINATE_LENGTH);
    std::memcpy(Sm2FieldValue(pCipherText->YCoordinate), c1 + KV_SM2_COORDINATE_LENGTH,
                KV_SM2_COORDINATE_LENGTH);
    const BYTE* c2 = c1 + 2 * KV_SM2_COORDINATE_LENGTH;
    pCipherText->CipherLen = ulPlainTextLen;
    std::memcpy(pCipherText->Cipher, c2, ulPlainTextLen);
    std::memcpy(pCipherText->HASH, c2 + ulPlainTextLen, sizeof pCipherText->HASH);
    SecureWipe(work.get(), workLength);
    return SAR_OK;
}

HRESULT CDeviceObject::DigestInit(ULONG ulAlgID, const ECCPUBLICKEYBLOB* pPubKey, const BYTE* pucID,
                                  ULONG ulIDLen, HANDLE* phHash)
{
    const yent::trace::Operation operationScope;
    SAR_REQUIRE(phHash);
    uint8_t hashId = 0;
    switch (ulAlgID) {
        case SGD_SM3:
            hashId = KV_ALG_SM3;
            break;
        case SGD_SHA1:
            hashId = KV_ALG_SHA1;
            break;
        case SGD_SHA256:
            hashId = KV_ALG_SHA256;
            break;
        default:
            KV_FAIL("CHECK ulAlgID", "not a hash algorithm", SAR_INDATAERR);
    }
    const bool withZ = ulAlgID == SGD_SM3 && pPubKey;
    uint8_t z[SM2_Z_LENGTH] = {};
    if (withZ) {
        SAR_REQUIRE(pucID);
        SAR_FAIL_IF(ulIDLen != sizeof kDefaultSm2Id || std::memcmp(pucID, kDefaultSm2Id, ulIDLen) != 0,
                    "CHECK pucID", SAR_INVALIDPARAMERR);
        KV_SM2_PUBKEY key;
        SAR_STEP("Sm2PublicKeyFromBlob", Sm2PublicKeyFromBlob(*pPubKey, key));
        SAR_STEP("SM2_GetZVal", SM2_GetZVal(&key, z));
    }
    CHashObject* created = nullptr;
    SAR_FAIL_IF(CHashObject::Initialize(hashId, &created) != KV_ERR_OK || !created, "CHashObject::Initialize",
                SAR_MEMORYERR);
    std::unique_ptr<CHashObject> hash(created);
    if (withZ) SAR_STEP("pHashObj->Update", hash->Update(sizeof z, z));
    *phHash = static_cast<CHandleObject*>(hash.release());
    return SAR_OK;
}
