// The container object's signatures by the token and the import of session keys wrapped under
// the container's keys.
#include <cstring>
#include <memory>
#include <new>

#include "YentSKF/ContainerObject.h"
#include "YentSKF/PublicKeyBlobs.h"
#include "YentSKF/SymKeyObject.h"
#include "common/Bytes.h"
#include "common/Steps.h"
#include "core/AsymKeyObjectYent.h"

namespace {

constexpr ULONG kWrappedKeyRoom = 512;
// An ECCCIPHERBLOB up to its cipher bytes.
constexpr ULONG kCipherBlobFixedLength = offsetof(ECCCIPHERBLOB, Cipher);
constexpr BYTE kSm2PointForm = 0x04;
constexpr BYTE kDefaultPinFlag = 1;

}  // namespace

HRESULT CContainerObject::ChooseSigningKey(const KeySlots& slots, WORD* pwKeyFileId)
{
    const bool useSignature = slots.nSignKeyFID != 0;
    const WORD keyFileId = useSignature ? slots.nSignKeyFID : slots.nExchKeyFID;
    const WORD certFileId = useSignature ? slots.nSignCertFID : slots.nExchCertFID;
    // A key with a certificate signs only once the user PIN is no longer the issued one.
    if (certFileId != 0) {
        BYTE remain = 0;
        BYTE fourth = 0;
        BYTE defaultPin = 0;
        BYTE maxTries = 0;
        SAR_STEP("GetPINStatus", GetPINStatus(USER_TYPE, &remain, &fourth, &defaultPin, &maxTries));
        SAR_FAIL_IF(defaultPin == kDefaultPinFlag, "CHECK default PIN", SAR_USER_PIN_NOT_INITIALIZED);
    }
    *pwKeyFileId = keyFileId;
    return SAR_OK;
}

HRESULT CContainerObject::SignWithKey(BYTE byAlgId, WORD wKeyFileId, const BYTE* pbData, ULONG ulInlen,
                                      BYTE* pbOut, ULONG* pulOutLen)
{
    CAsymKeyObject* created = nullptr;
    SAR_STEP("NewAsymKey", NewAsymKey(byAlgId, wKeyFileId, &created));
    const std::unique_ptr<CAsymKeyObject> key(created);
    const ULONG n = key->GetOutputLength(KV_OP_SIGN, ulInlen);
    if (byAlgId != KV_ALG_SM2) {
        SAR_FAIL_IF(n < RSA_PKCS1_OVERHEAD || ulInlen > n - RSA_PKCS1_OVERHEAD, "CHECK ulInlen",
                    SAR_INDATALENERR);
    }
    const ULONG capacity = *pulOutLen;
    *pulOutLen = n;
    if (!pbOut) return SAR_OK;
    SAR_FAIL_IF(capacity < n, "CHECK *pulOutlen", SAR_BUFFER_TOO_SMALL);
    SKF_CALLBACK_CONTEXT context = {0, this};
    ULONG length = n;
    const HRESULT signedResult = FoldExportResult(
        CAsymKeyObjectYent::PrikeySign(&context, key.get(), pbData, ulInlen, pbOut, &length));
    *pulOutLen = length;
    SAR_STEP("PrikeySign", signedResult);
    return SAR_OK;
}

HRESULT CContainerObject::RSASignData(const BYTE* pbData, ULONG ulInlen, BYTE* pbOutbuf, ULONG* pulOutlen)
{
    const yent::trace::Operation operationScope;
    SAR_REQUIRE(pulOutlen);
    const ULONG capacity = *pulOutlen;
    *pulOutlen = 0;
    KeySlots slots;
    SAR_STEP("ReadKeySlots", ReadKeySlots(&slots));
    SAR_FAIL_IF(slots.ulAlgId != KV_ALG_RSA1024 && slots.ulAlgId != KV_ALG_RSA2048, "CHECK key algorithm",
                SAR_KEYINFOTYPEERR);
    WORD keyFileId = 0;
    SAR_STEP("ChooseSigningKey", ChooseSigningKey(slots, &keyFileId));
    *pulOutlen = capacity;
    SAR_STEP("SignWithKey",
             SignWithKey(static_cast<BYTE>(slots.ulAlgId), keyFileId, pbData, ulInlen, pbOutbuf, pulOutlen));
    return SAR_OK;
}

HRESULT CContainerObject::ECCSignData(const BYTE* pbData, ULONG ulInlen, BYTE* pbR, BYTE* pbS)
{
    const yent::trace::Operation operationScope;
    SAR_FAIL_IF(ulInlen != SM3_DIGEST_LENGTH, "CHECK ulInlen", SAR_INDATALENERR);
    SAR_REQUIRE(pbData);
    SAR_REQUIRE(pbR);
    SAR_REQUIRE(pbS);
    KeySlots slots;
    SAR_STEP("ReadKeySlots", ReadKeySlots(&slots));
    SAR_FAIL_IF(slots.ulAlgId != KV_ALG_SM2, "CHECK key algorithm", SAR_KEYINFOTYPEERR);
    WORD keyFileId = 0;
    SAR_STEP("ChooseSigningKey", ChooseSigningKey(slots, &keyFileId));
    BYTE signature[SM2_SIGNATURE_LENGTH] = {};
    ULONG length = sizeof signature;
    SAR_STEP("SignWithKey", SignWithKey(KV_ALG_SM2, keyFileId, pbData, ulInlen, signature, &length));
    SAR_FAIL_IF(length != sizeof signature, "CHECK signature length", SAR_FAIL);
    // r and s stand in the last 32 bytes of their fields; the first 32 bytes are not written.
    std::memcpy(Sm2FieldValue(pbR), signature, KV_SM2_COORDINATE_LENGTH);
    std::memcpy(Sm2FieldValue(pbS), signature + KV_SM2_COORDINATE_LENGTH, KV_SM2_COORDINATE_LENGTH);
    return SAR_OK;
}

HRESULT CContainerObject::ImportSessionKey(ULONG ulAlgId, const BYTE* pbWrapedData, ULONG ulWrapedLen,
                                           HANDLE* phKey)
{
    const yent::trace::Operation operationScope;
    SAR_REQUIRE(pbWrapedData);
    SAR_REQUIRE(phKey);
    KeySlots slots;
    SAR_STEP("ReadKeySlots", ReadKeySlots(&slots));
    const WORD keyFileId = slots.nExchKeyFID != 0 ? slots.nExchKeyFID : slots.nSignKeyFID;
    std::unique_ptr<CSymKeyObject> key(new (std::nothrow) CSymKeyObject(m_pDeviceContext));
    SAR_FAIL_IF(!key, "new CSymKeyObject", SAR_MEMORYERR);

    BYTE buffer[kWrappedKeyRoom] = {};
    ByteWriter writer(buffer);
    if (slots.ulAlgId == KV_ALG_RSA1024 || slots.ulAlgId == KV_ALG_RSA2048) {
        SAR_FAIL_IF(ulWrapedLen > kWrappedKeyRoom, "CHECK ulWrapedLen", SAR_INDATALENERR);
        writer.Put({pbWrapedData, ulWrapedLen});
    } else if (slots.ulAlgId == KV_ALG_SM2) {
        // The token takes C1 || C3 || C2. The blob's fixed part and the CipherLen cipher bytes
        // behind it must lie within the caller's data before any of them is read.
        SAR_FAIL_IF(ulWrapedLen < kCipherBlobFixedLength, "CHECK ulWrapedLen", SAR_INDATALENERR);
        const auto* blob = reinterpret_cast<const ECCCIPHERBLOB*>(pbWrapedData);
        const ULONG cipherLen = blob->CipherLen;
        SAR_FAIL_IF(cipherLen > ulWrapedLen - kCipherBlobFixedLength, "CHECK CipherLen", SAR_INDATALENERR);
        SAR_FAIL_IF(cipherLen > kWrappedKeyRoom - SM2_CIPHER_OVERHEAD, "CHECK CipherLen", SAR_INDATALENERR);
        writer.Put8(kSm2PointForm).Put({Sm2FieldValue(blob->XCoordinate), KV_SM2_COORDINATE_LENGTH});
        writer.Put({Sm2FieldValue(blob->YCoordinate), KV_SM2_COORDINATE_LENGTH}).Put(blob->HASH);
        writer.Put({blob->Cipher, cipherLen});
    } else {
        KV_FAIL("CHECK key algorithm", "neither RSA nor SM2", SAR_KEYINFOTYPEERR);
    }
    SAR_FAIL_IF(!writer.Ok(), "CHECK token buffer", SAR_INDATALENERR);
    SAR_STEP("ImportEncSessionKey",
             ImportEncSessionKey(keyFileId, buffer, static_cast<ULONG>(writer.Size())));
    SAR_STEP("pKeyObj->SetSymmKey", key->SetSymmKey(nullptr, ulAlgId));
    *phKey = static_cast<CHandleObject*>(key.release());
    return SAR_OK;
}

HRESULT CContainerObject::RSAExportSessionKey(ULONG /*ulAlgId*/, RSAPUBLICKEYBLOB* /*pPubKey*/,
                                              BYTE* /*pbData*/, ULONG* /*pulDataLen*/,
                                              HANDLE* /*phSessionKey*/)
{
    return SAR_NOTSUPPORTYETERR;
}

HRESULT CContainerObject::ECCExportSessionKey(ULONG /*ulAlgId*/, ECCPUBLICKEYBLOB* /*pPubKey*/,
                                              ECCCIPHERBLOB* /*pData*/, HANDLE* /*phSessionKey*/)
{
    return SAR_NOTSUPPORTYETERR;
}

HRESULT CContainerObject::GenerateAgreementDataWithECC(ULONG /*ulAlgId*/,
                                                       ECCPUBLICKEYBLOB* /*pTempECCPubKeyBlob*/,
                                                       BYTE* /*pbID*/, ULONG /*ulIDLen*/,
                                                       HANDLE* /*phAgreementHandle*/)
{
    return SAR_NOTSUPPORTYETERR;
}

HRESULT CContainerObject::GenerateAgreementDataAndKeyWithECC(
    ULONG /*ulAlgId*/, ECCPUBLICKEYBLOB* /*pSponsorECCPubKeyBlob*/,
    ECCPUBLICKEYBLOB* /*pSponsorTempECCPubKeyBlob*/, ECCPUBLICKEYBLOB* /*pTempECCPubKeyBlob*/, BYTE* /*pbID*/,
    ULONG /*ulIDLen*/, BYTE* /*pbSponsorID*/, ULONG /*ulSponsorIDLen*/, HANDLE* /*phKeyHandle*/)
{
    return SAR_NOTSUPPORTYETERR;
}
