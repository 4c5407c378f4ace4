// The container object: its record, certificates, key pairs and public keys. Signatures and the
// import of session keys are in ContainerObjectCrypto.cpp.
#include "YentSKF/ContainerObject.h"

#include <cstring>
#include <optional>
#include <span>

#include "YentSKF/PublicKeyBlobs.h"
#include "common/ByteOrder.h"
#include "common/Bytes.h"
#include "common/SecretBuffer.h"
#include "common/Steps.h"

namespace {

constexpr ULONG kRsa1024Bits = 1024;
constexpr ULONG kRsa2048Bits = 2048;
constexpr ULONG kSm2ImportBits = 256;
constexpr ULONG kBitsPerByte = 8;
// SM2 key pairs imported in the first layout: the private scalar as an SM2 ciphertext.
constexpr ULONG kEnvelopeCipherVersion = 0x00007E51;
constexpr ULONG kTokenImportRoom = 256;
// An ENVELOPEDKEYBLOB up to the cipher bytes of its ECCCIPHERBLOB.
constexpr ULONG kEnvelopeFixedLength = offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob.Cipher);
constexpr BYTE kSm2PointForm = 0x04;

// The token's key-pair record, large enough for either kind.
union PublicKeyPair {
    KV_RSA_KEYPAIR rsa;
    KV_SM2_KEYPAIR sm2;
};

bool IsRsa(ULONG alg) { return alg == KV_ALG_RSA1024 || alg == KV_ALG_RSA2048; }

// The interface's fields of an ENVELOPEDKEYBLOB that the import reads.
struct EnvelopeFields {
    uint32_t version = 0;
    uint32_t bits = 0;
    std::span<const uint8_t> encryptedPrivateKey;
    uint32_t pubKeyBits = 0;
    std::span<const uint8_t> pubX;
    std::span<const uint8_t> pubY;
    std::span<const uint8_t> x1;
    std::span<const uint8_t> y1;
    std::span<const uint8_t> hash;
    uint32_t cipherLen = 0;
};

// The fixed part of the blob: everything up to its cipher bytes.
EnvelopeFields ReadEnvelope(const BYTE* pbBlob)
{
    EnvelopeFields f;
    ByteReader reader({pbBlob, kEnvelopeFixedLength});
    uint32_t symmAlg = 0;
    std::span<const uint8_t> ignored;
    reader.GetLE32(f.version);
    reader.GetLE32(symmAlg);
    reader.GetLE32(f.bits);
    reader.Take(KV_SM2_FIELD_LENGTH, f.encryptedPrivateKey);
    reader.GetLE32(f.pubKeyBits);
    reader.Take(KV_SM2_FIELD_LENGTH, f.pubX);
    reader.Take(KV_SM2_FIELD_LENGTH, f.pubY);
    reader.Take(KV_SM2_FIELD_LENGTH, f.x1);
    reader.Take(KV_SM2_FIELD_LENGTH, f.y1);
    reader.Take(sizeof(ECCCIPHERBLOB::HASH), f.hash);
    reader.GetLE32(f.cipherLen);
    return f;
}

std::span<const uint8_t> LastBytes(std::span<const uint8_t> field, size_t n) { return field.last(n); }

}  // namespace

CContainerObject::CContainerObject(CDeviceContext* pDeviceContext) : CDialogObject(pDeviceContext)
{
    CDeviceContext::TraceInfo(L"CContainerObject: Constructor");
}

CContainerObject::~CContainerObject() { CDeviceContext::TraceInfo(L"CContainerObject: Destructor"); }

void CContainerObject::SetContainerName(const char* szContainerName)
{
    std::memset(m_szContainerName, 0, sizeof m_szContainerName);
    std::memcpy(m_szContainerName, szContainerName, strnlen(szContainerName, KV_CTNR_NAME_LENGTH));
}

HRESULT CContainerObject::ReadKeySlots(KeySlots* pSlots)
{
    KV_CONTAINER record = {};
    std::memcpy(record.Name, m_szContainerName, strnlen(m_szContainerName, KV_CTNR_NAME_LENGTH));
    SAR_STEP("ReadContainer", ReadContainer(&record, TRUE));
    const KV_CONTAINER_HEADER& h = record.Header;
    SAR_FAIL_IF(h.SignKeyType == 0 && h.ExKeyType == 0, "CHECK key types", SAR_KEYNOTFOUNTERR);
    KeySlots slots;
    slots.ulAlgId = h.SignKeyType != 0 ? h.SignKeyType : h.ExKeyType;
    slots.nExchKeyFID = h.ExKeyType != 0 ? ContainerKeyFileId(h, KV_KEY_EXCHANGE) : 0;
    slots.nExchCertFID = h.ExCertFlag != 0 ? ContainerKeyFileId(h, KV_KEY_EXCHANGE) : 0;
    slots.nSignKeyFID = h.SignKeyType != 0 ? ContainerKeyFileId(h, KV_KEY_SIGNATURE) : 0;
    slots.nSignCertFID = h.SignCertFlag != 0 ? ContainerKeyFileId(h, KV_KEY_SIGNATURE) : 0;
    *pSlots = slots;
    return SAR_OK;
}

HRESULT CContainerObject::GetContainerValid(ULONG* pulAlgId, WORD* pnExchKeyFID, WORD* pnExchCertFID,
                                            WORD* pnSignKeyFID, WORD* pnSignCertFID)
{
    const yent::trace::Operation operationScope;
    KeySlots slots;
    SAR_STEP("ReadKeySlots", ReadKeySlots(&slots));
    if (pulAlgId) *pulAlgId = slots.ulAlgId;
    if (pnExchKeyFID) *pnExchKeyFID = slots.nExchKeyFID;
    if (pnExchCertFID) *pnExchCertFID = slots.nExchCertFID;
    if (pnSignKeyFID) *pnSignKeyFID = slots.nSignKeyFID;
    if (pnSignCertFID) *pnSignCertFID = slots.nSignCertFID;
    return SAR_OK;
}

HRESULT CContainerObject::GetContainerType(ULONG* pulContainerType)
{
    const yent::trace::Operation operationScope;
    SAR_REQUIRE(pulContainerType);
    *pulContainerType = 0;
    KV_CONTAINER record = {};
    std::memcpy(record.Name, m_szContainerName, strnlen(m_szContainerName, KV_CTNR_NAME_LENGTH));
    SAR_STEP("ReadContainer", ReadContainer(&record, TRUE));
    const BYTE type = record.Header.ContainerType;
    SAR_FAIL_IF(type != KV_CONTAINER_TYPE_RSA && type != KV_CONTAINER_TYPE_SM2, "CHECK ContainerType",
                SAR_KEYINFOTYPEERR);
    *pulContainerType = type;
    return SAR_OK;
}

HRESULT CContainerObject::UsageFor(BOOL bSignFlag, WORD wSignFID, WORD wExchFID, HRESULT missingExchange,
                                   BYTE* pbyUsage)
{
    if (bSignFlag) {
        *pbyUsage = wSignFID != 0 ? KV_KEY_SIGNATURE : KV_KEY_EXCHANGE;
        return SAR_OK;
    }
    SAR_FAIL_IF(wExchFID == 0, "CHECK exchange slot", missingExchange);
    *pbyUsage = KV_KEY_EXCHANGE;
    return SAR_OK;
}

HRESULT CContainerObject::ChooseUsage(BOOL bSignFlag, bool bCertificate, BYTE* pbyUsage)
{
    KeySlots slots;
    SAR_STEP("ReadKeySlots", ReadKeySlots(&slots));
    if (bCertificate) {
        SAR_STEP("UsageFor",
                 UsageFor(bSignFlag, slots.nSignCertFID, slots.nExchCertFID, SAR_CERTNOTFOUNTERR, pbyUsage));
    } else {
        SAR_STEP("UsageFor",
                 UsageFor(bSignFlag, slots.nSignKeyFID, slots.nExchKeyFID, SAR_KEYNOTFOUNTERR, pbyUsage));
    }
    return SAR_OK;
}

HRESULT CContainerObject::ImportCertificate(BOOL bSignFlag, const BYTE* pbCert, ULONG ulCertLen)
{
    const yent::trace::Operation operationScope;
    BYTE usage = 0;
    SAR_STEP("ChooseUsage", ChooseUsage(bSignFlag, false, &usage));
    SAR_STEP("ImportCert", ImportCert(m_szContainerName, usage, pbCert, ulCertLen));
    return SAR_OK;
}

HRESULT CContainerObject::ExportCertificate(BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen)
{
    const yent::trace::Operation operationScope;
    SAR_REQUIRE(pulCertLen);
    BYTE usage = 0;
    SAR_STEP("ChooseUsage", ChooseUsage(bSignFlag, true, &usage));
    SAR_STEP("ExportCert", ExportCert(m_szContainerName, usage, pbCert, pulCertLen));
    return SAR_OK;
}

HRESULT CContainerObject::ExportBlob(BYTE byUsage, ULONG ulRequestedBits, BYTE* pbBlob, ULONG* pulBlobLen)
{
    BYTE alg = 0;
    PublicKeyPair pair = {};
    ULONG size = sizeof pair;
    SAR_STEP("ExportPublicKey", CDialogObject::ExportPublicKey(m_szContainerName, byUsage, &alg,
                                                               reinterpret_cast<BYTE*>(&pair), &size));
    ULONG blobSize = 0;
    if (IsRsa(alg)) {
        blobSize = sizeof(RSAPUBLICKEYBLOB);
    } else if (alg == KV_ALG_SM2) {
        blobSize = sizeof(ECCPUBLICKEYBLOB);
    }
    SAR_FAIL_IF(blobSize == 0, "CHECK key algorithm", SAR_KEYINFOTYPEERR);
    const ULONG capacity = *pulBlobLen;
    *pulBlobLen = blobSize;
    if (!pbBlob) return SAR_OK;
    SAR_FAIL_IF(capacity < blobSize, "CHECK *pulBlobLen", SAR_BUFFER_TOO_SMALL);
    if (IsRsa(alg)) {
        const ULONG bits =
            ulRequestedBits != 0 ? ulRequestedBits : (alg == KV_ALG_RSA1024 ? kRsa1024Bits : kRsa2048Bits);
        FillRsaBlob(pair.rsa.Public, bits, *reinterpret_cast<RSAPUBLICKEYBLOB*>(pbBlob));
    } else {
        FillSm2Blob(pair.sm2.Public, *reinterpret_cast<ECCPUBLICKEYBLOB*>(pbBlob));
    }
    return SAR_OK;
}

HRESULT CContainerObject::ExportPublicKey(BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen)
{
    const yent::trace::Operation operationScope;
    SAR_REQUIRE(pulBlobLen);
    BYTE usage = 0;
    SAR_STEP("ChooseUsage", ChooseUsage(bSignFlag, false, &usage));
    SAR_STEP("ExportBlob", ExportBlob(usage, 0, pbBlob, pulBlobLen));
    return SAR_OK;
}

HRESULT CContainerObject::GenerateKeyPair(ULONG ulBits, void* pKeyBlob)
{
    const yent::trace::Operation operationScope;
    SAR_REQUIRE(pKeyBlob);
    BYTE alg = 0;
    switch (ulBits) {
        case kRsa1024Bits:
            alg = KV_ALG_RSA1024;
            break;
        case kRsa2048Bits:
            alg = KV_ALG_RSA2048;
            break;
        case SGD_SM2:
        case SGD_SM2_1:
        case SGD_SM2_3:
            alg = KV_ALG_SM2;
            break;
        default:
            KV_FAIL("CHECK ulBits", "neither an RSA modulus length nor SM2", SAR_INDATAERR);
    }
    const BYTE usage = m_bSingleCert ? KV_KEY_EXCHANGE : KV_KEY_SIGNATURE;
    SKF_CALLBACK_CONTEXT context = {0, this};
    SAR_STEP("GenerateKeyPair", CYentOperator::GenerateKeyPair(m_szContainerName, usage, alg, &context));
    // The blob's size is its kind's: the caller passed one of that kind.
    ULONG blobLength = alg == KV_ALG_SM2 ? sizeof(ECCPUBLICKEYBLOB) : sizeof(RSAPUBLICKEYBLOB);
    SAR_STEP("ExportBlob",
             ExportBlob(usage, alg == KV_ALG_SM2 ? 0 : ulBits, static_cast<BYTE*>(pKeyBlob), &blobLength));
    return SAR_OK;
}

HRESULT CContainerObject::BuildSm2ImportBuffer(ULONG ulSymAlgId, const BYTE* pbBlob,
                                               std::optional<ULONG> callerLength, BYTE* pbyBuffer,
                                               ULONG* pulLength)
{
    const EnvelopeFields f = ReadEnvelope(pbBlob);
    // The cipher bytes follow the blob's fixed part, as the standard lays the blob out; a caller
    // who gave the blob's length must have given them within it.
    SAR_FAIL_IF(callerLength && f.cipherLen > *callerLength - kEnvelopeFixedLength, "CHECK CipherLen",
                SAR_INDATALENERR);
    ByteWriter writer({pbyBuffer, kTokenImportRoom});
    if (f.version == kEnvelopeCipherVersion) {
        SAR_FAIL_IF(f.cipherLen > kTokenImportRoom - SM2_CIPHER_OVERHEAD, "CHECK CipherLen",
                    SAR_INDATALENERR);
        const std::span<const uint8_t> cipher(pbBlob + kEnvelopeFixedLength, f.cipherLen);
        writer.Put8(kSm2PointForm).Put(LastBytes(f.x1, KV_SM2_COORDINATE_LENGTH));
        writer.Put(LastBytes(f.y1, KV_SM2_COORDINATE_LENGTH)).Put(cipher).Put(f.hash);
    } else {
        const ULONG n = f.pubKeyBits / kBitsPerByte;
        const ULONG m = f.bits / kBitsPerByte;
        SAR_FAIL_IF(n > KV_SM2_FIELD_LENGTH || m > KV_SM2_FIELD_LENGTH || f.cipherLen > kTokenImportRoom,
                    "CHECK envelope lengths", SAR_INDATALENERR);
        const std::span<const uint8_t> cipher(pbBlob + kEnvelopeFixedLength, f.cipherLen);
        writer.PutBE32(SGD_SM2_1).PutBE32(ulSymAlgId).PutBE32(kSm2ImportBits);
        writer.Put(LastBytes(f.x1, KV_SM2_COORDINATE_LENGTH)).Put(LastBytes(f.y1, KV_SM2_COORDINATE_LENGTH));
        writer.Put(f.hash).PutBE32(f.cipherLen).Put(cipher).PutBE32(f.pubKeyBits);
        writer.Put(LastBytes(f.pubX, n))
            .Put(LastBytes(f.pubY, n))
            .PutBE32(m)
            .Put(LastBytes(f.encryptedPrivateKey, m));
    }
    SAR_FAIL_IF(!writer.Ok(), "CHECK token buffer", SAR_INDATALENERR);
    *pulLength = static_cast<ULONG>(writer.Size());
    return SAR_OK;
}

HRESULT CContainerObject::ImportKeyPair(ULONG ulSymAlgId, const BYTE* pbWrappedKeyBuf, ULONG ulWrappedKeyLen,
                                        ULONG ulBits, const BYTE* pbEncryptedKeyBuf, ULONG ulEncryptedKeyLen)
{
    const yent::trace::Operation operationScope;
    SAR_FAIL_IF(m_bSingleCert == 1, "CHECK m_bSingleCert", SAR_NOTSUPPORTYETERR);
    SAR_REQUIRE(pbEncryptedKeyBuf);
    // A container without any key goes on: the token decides whether it takes the pair.
    KeySlots slots;
    const HRESULT read = ReadKeySlots(&slots);
    if (read != SAR_KEYNOTFOUNTERR) SAR_STEP("ReadKeySlots", read);
    SAR_FAIL_IF(slots.nExchKeyFID != 0 && slots.nSignKeyFID == 0, "CHECK key usage", SAR_KEYUSAGEERR);
    SKF_CALLBACK_CONTEXT context = {0, this};

    if (ulBits == kSm2ImportBits) {
        SAR_FAIL_IF(ulEncryptedKeyLen < sizeof(ENVELOPEDKEYBLOB), "CHECK ulEncryptedKeyLen",
                    SAR_INDATALENERR);
        // The interface's ENVELOPEDKEYBLOB comes without a length of its own, announced with its
        // fixed size and no wrapped key; beside a wrapped key the length is the caller's.
        const std::optional<ULONG> callerLength =
            pbWrappedKeyBuf ? std::optional<ULONG>(ulEncryptedKeyLen) : std::nullopt;
        BYTE buffer[kTokenImportRoom] = {};
        ULONG length = 0;
        SAR_STEP("BuildSm2ImportBuffer",
                 BuildSm2ImportBuffer(ulSymAlgId, pbEncryptedKeyBuf, callerLength, buffer, &length));
        const HRESULT imported =
            CYentOperator::ImportKeyPair(m_szContainerName, KV_ALG_SM2, buffer, length, nullptr, 0, &context);
        SecureWipe(buffer, sizeof buffer);
        SAR_STEP("ImportKeyPair", imported);
        return SAR_OK;
    }
    BYTE alg = 0;
    if (ulBits == kRsa1024Bits) alg = KV_ALG_RSA1024;
    if (ulBits == kRsa2048Bits) alg = KV_ALG_RSA2048;
    SAR_FAIL_IF(alg == 0, "CHECK ulBits", SAR_INDATAERR);
    SAR_REQUIRE(pbWrappedKeyBuf);
    SAR_STEP("ImportKeyPair",
             CYentOperator::ImportKeyPair(m_szContainerName, alg, pbEncryptedKeyBuf, ulEncryptedKeyLen,
                                          pbWrappedKeyBuf, ulWrappedKeyLen, &context));
    return SAR_OK;
}
