#include "apdu/APDUKey.h"

#include <algorithm>

#include "apdu/WipedArray.h"
#include "common/Steps.h"

namespace {

constexpr APDU_COMMAND kGenRandom{APDU_CLA_PLAIN, 0x50, 0x00, 0x00, 0};
constexpr APDU_COMMAND kGenRsaKeyPair{APDU_CLA_SECURE, 0x54, 0x00, 0x00, 0};
constexpr APDU_COMMAND kGenSm2KeyPair{APDU_CLA_SECURE, 0x70, 0x00, 0x00, 0};
constexpr APDU_COMMAND kExportPublicKey{APDU_CLA_PLAIN, 0x88, 0x00, 0x00, 0};
constexpr APDU_COMMAND kImportSymKey{APDU_CLA_SECURE, 0xA2, 0x00, 0x00, 0};
constexpr APDU_COMMAND kImportEncSymKey{APDU_CLA_SECURE, 0xA0, 0x00, 0x00, 0};
constexpr APDU_COMMAND kImportRsaKeyPair{APDU_CLA_SECURE, 0x56, 0x00, 0x00, 0};
constexpr APDU_COMMAND kImportSm2KeyPair{APDU_CLA_SECURE, 0x72, 0x00, 0x00, 0};
constexpr APDU_COMMAND kWriteCert{APDU_CLA_SECURE, 0x4C, 0x00, 0x00, 0};
constexpr APDU_COMMAND kReadCert{APDU_CLA_PLAIN, 0x4E, 0x00, 0x00, 0};

// The public exponent of every RSA key the token generates: 65537, big-endian.
constexpr uint8_t kRsaPublicExponent[] = {0x00, 0x01, 0x00, 0x01};
constexpr size_t kRsaExponentLen = 4;
constexpr ULONG kRsa1024ModulusLen = 128;
constexpr ULONG kRsa2048ModulusLen = 256;

// The RSA import: pieces with P1 00 and P2 counting them, then the closing command (P1 01).
constexpr uint8_t kRsaImportPiece = 0x00;
constexpr uint8_t kRsaImportClose = 0x01;

constexpr size_t kKeyIdLen = 4;  // 00 00, the key or file id
constexpr ULONG kMaxReadCert = 0xFFFF;

}  // namespace

HRESULT CAPDUKey::GenRandom(ULONG ulCount, BYTE* pbyOut)
{
    const yent::trace::Operation operationScope;
    KV_FAIL_IF(ulCount > APDU_RANDOM_MAX, "CHECK ulCount", KV_ERR_DATA_LENGTH);
    KV_REQUIRE(pbyOut, KV_ERR_NULL_PARAM);
    // Fewer bytes than asked would leave the caller's own bytes standing as "random".
    KV_STEP("Transact",
            Transact(WithLe(kGenRandom, static_cast<uint16_t>(ulCount)), ReplyOf(pbyOut, ulCount)));
    return KV_ERR_OK;
}

HRESULT CAPDUKey::GenRsaKeyPair(const BYTE* pbyAuthCode, uint8_t byKeyType, uint16_t wKeyId)
{
    const yent::trace::Operation operationScope;
    KV_STEP("Authorised",
            Authorised(WithP1(kGenRsaKeyPair, byKeyType), pbyAuthCode, wKeyId, kRsaPublicExponent));
    return KV_ERR_OK;
}

HRESULT CAPDUKey::GenSm2KeyPair(const BYTE* pbyAuthCode, uint16_t wKeyId)
{
    const yent::trace::Operation operationScope;
    KV_STEP("Authorised", Authorised(kGenSm2KeyPair, pbyAuthCode, wKeyId, {}));
    return KV_ERR_OK;
}

HRESULT CAPDUKey::ExportPublicKey(uint16_t wKeyId, uint8_t byKeyType, KV_RSA_PUBKEY* pRsaKey)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pRsaKey, KV_ERR_NULL_PARAM);
    KV_FAIL_IF(byKeyType != KV_ALG_RSA1024 && byKeyType != KV_ALG_RSA2048, "CHECK byKeyType", KV_ERR_ALG_ID);
    const ULONG modulusLength = byKeyType == KV_ALG_RSA2048 ? kRsa2048ModulusLen : kRsa1024ModulusLen;
    BYTE reply[kRsa2048ModulusLen + kRsaExponentLen] = {};
    KV_STEP("ExportPublicKeyInto",
            ExportPublicKeyInto(wKeyId, static_cast<uint16_t>(modulusLength + kRsaExponentLen), reply));
    *pRsaKey = {};
    std::copy_n(reply, modulusLength, pRsaKey->Modulus);
    pRsaKey->nLen = modulusLength;
    std::copy_n(reply + modulusLength, kRsaExponentLen, pRsaKey->Exponent);
    pRsaKey->eLen = kRsaExponentLen;
    return KV_ERR_OK;
}

HRESULT CAPDUKey::ExportPublicKey(uint16_t wKeyId, uint8_t byKeyType, KV_SM2_PUBKEY* pSm2Key)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pSm2Key, KV_ERR_NULL_PARAM);
    KV_FAIL_IF(byKeyType != KV_ALG_SM2, "CHECK byKeyType", KV_ERR_ALG_ID);
    BYTE reply[sizeof(KV_SM2_PUBKEY)] = {};
    KV_STEP("ExportPublicKeyInto", ExportPublicKeyInto(wKeyId, sizeof reply, reply));
    std::copy_n(reply, sizeof pSm2Key->X, pSm2Key->X);
    std::copy_n(reply + sizeof pSm2Key->X, sizeof pSm2Key->Y, pSm2Key->Y);
    return KV_ERR_OK;
}

HRESULT CAPDUKey::ExportPublicKeyInto(uint16_t wKeyId, uint16_t wReplyLen, BYTE* pbyReply)
{
    CommandData<kKeyIdLen> data;
    data.Writer().PutZeros(2).PutBE16(wKeyId);
    // A key cut short would stand as a different key with zero bytes in it.
    KV_STEP("Transact",
            Transact(WithLe(kExportPublicKey, wReplyLen), data.Writer(), ReplyOf(pbyReply, wReplyLen)));
    return KV_ERR_OK;
}

HRESULT CAPDUKey::ImportSymKey(uint16_t wKeyId, const BYTE* pbyKey, ULONG ulKeyLen)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbyKey, KV_ERR_NULL_PARAM);
    KV_FAIL_IF(ulKeyLen > UINT16_MAX, "CHECK ulKeyLen", KV_ERR_DATA_LENGTH);
    CommandData<APDU_KEY_DATA_LEN> data;
    data.Writer()
        .PutZeros(4)
        .PutBE16(wKeyId)
        .PutBE16(static_cast<uint16_t>(ulKeyLen))
        .Put({pbyKey, ulKeyLen});
    KV_STEP("Transact", Transact(kImportSymKey, data.Writer()));
    return KV_ERR_OK;
}

HRESULT CAPDUKey::ImportEncSymKey(const BYTE* pbyAuthCode, uint16_t wKeyId, const BYTE* pbyWrapped,
                                  ULONG ulLength)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbyWrapped, KV_ERR_NULL_PARAM);
    KV_STEP("Authorised", Authorised(kImportEncSymKey, pbyAuthCode, wKeyId, {pbyWrapped, ulLength}));
    return KV_ERR_OK;
}

HRESULT CAPDUKey::ImportRsaKeyPair(const BYTE* pbyAuthCode, uint8_t byKeyType, uint16_t wKeyId,
                                   const BYTE* pbyBlock, ULONG ulBlockLen, BOOL bFlag)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbyBlock, KV_ERR_NULL_PARAM);
    const ULONG blockLength = byKeyType == KV_ALG_RSA2048 ? APDU_RSA2048_BLOCK_LEN : APDU_RSA1024_BLOCK_LEN;
    KV_FAIL_IF(ulBlockLen < blockLength, "CHECK ulBlockLen", KV_ERR_DATA_LENGTH);

    ConstBytes rest(pbyBlock, blockLength);
    for (uint8_t piece = 0; !rest.empty(); ++piece) {
        const ConstBytes bytes = rest.first(std::min(rest.size(), APDU_PIECE_LEN));
        rest = rest.subspan(bytes.size());
        const APDU_COMMAND command = WithP2(WithP1(kImportRsaKeyPair, kRsaImportPiece), piece);
        KV_STEP("Authorised", Authorised(command, pbyAuthCode, wKeyId, bytes));
    }
    const APDU_COMMAND closing = WithP2(WithP1(kImportRsaKeyPair, kRsaImportClose), bFlag ? 0x01 : 0x00);
    KV_STEP("Authorised", Authorised(closing, pbyAuthCode, wKeyId, {&byKeyType, 1}));
    return KV_ERR_OK;
}

HRESULT CAPDUKey::ImportSm2KeyPair(const BYTE* pbyAuthCode, uint16_t wKeyId, const BYTE* pbyBlob,
                                   ULONG ulLength)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbyBlob, KV_ERR_NULL_PARAM);
    KV_STEP("Authorised", Authorised(kImportSm2KeyPair, pbyAuthCode, wKeyId, {pbyBlob, ulLength}));
    return KV_ERR_OK;
}

HRESULT CAPDUKey::WriteCert(uint8_t byFlags, const BYTE* pbyAuthCode, uint16_t wFileId, uint16_t wOffset,
                            const BYTE* pbyPiece, ULONG ulLength)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbyAuthCode, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pbyPiece, KV_ERR_NULL_PARAM);
    KV_FAIL_IF(ulLength > UINT16_MAX, "CHECK ulLength", KV_ERR_DATA_LENGTH);
    CommandData<APDU_KEY_DATA_LEN> data;
    PutAuthPrefix(data.Writer(), pbyAuthCode, wFileId);
    data.Writer().PutBE16(wOffset).PutBE16(static_cast<uint16_t>(ulLength)).Put({pbyPiece, ulLength});
    KV_STEP("Transact", Transact(WithP1(kWriteCert, byFlags), data.Writer()));
    return KV_ERR_OK;
}

HRESULT CAPDUKey::ReadCert(uint16_t wFileId, uint16_t wOffset, BYTE* pbyOut, ULONG* pulLength)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbyOut, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pulLength, KV_ERR_NULL_PARAM);
    // Le carries the length asked for: a longer one would ask the token for its low 16 bits.
    KV_FAIL_IF(*pulLength > kMaxReadCert, "CHECK *pulLength", KV_ERR_DATA_LENGTH);
    CommandData<kKeyIdLen + 2> data;
    data.Writer().PutZeros(2).PutBE16(wFileId).PutBE16(wOffset);
    const APDU_COMMAND command = WithLe(kReadCert, static_cast<uint16_t>(*pulLength));
    KV_STEP("Transact", Transact(command, data.Writer(), ReplyInto(pbyOut, pulLength)));
    return KV_ERR_OK;
}

HRESULT CAPDUKey::Authorised(const APDU_COMMAND& command, const BYTE* pbyAuthCode, uint16_t wId,
                             ConstBytes tail)
{
    KV_REQUIRE(pbyAuthCode, KV_ERR_NULL_PARAM);
    CommandData<APDU_KEY_DATA_LEN> data;
    PutAuthPrefix(data.Writer(), pbyAuthCode, wId);
    data.Writer().Put(tail);
    KV_STEP("Transact", Transact(command, data.Writer()));
    return KV_ERR_OK;
}
