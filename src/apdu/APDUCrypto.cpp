#include "apdu/APDUCrypto.h"

#include "apdu/WipedArray.h"
#include "common/Steps.h"
#include "softcrypto/AlgorithmIds.h"

namespace {

constexpr APDU_COMMAND kSM2Decrypt{APDU_CLA_SECURE, 0x75, 0x00, 0x00, 0};
constexpr APDU_COMMAND kSM2SignDigest{APDU_CLA_SECURE, 0x73, 0x00, 0x00, APDU_SM2_SIGNATURE_LEN};
constexpr APDU_COMMAND kRSAPriKeyRaw{APDU_CLA_SECURE, 0x57, 0x00, 0x00, 0};
constexpr APDU_COMMAND kSignWithAdminKey{APDU_CLA_SECURE, 0x67, 0x00, 0x00, 0};
constexpr APDU_COMMAND kHash{APDU_CLA_PLAIN, 0xB6, 0x00, 0x00, 0};

// The encryption instructions; decryption is the same instruction + 8.
constexpr uint8_t kSymInitIns = 0xA4;
constexpr uint8_t kSymUpdateIns = 0xA8;
constexpr uint8_t kSymFinalIns = 0xAA;
constexpr uint8_t kDecryptOffset = 8;

constexpr ULONG kRsa1024ResultLen = 128;
constexpr ULONG kRsa2048ResultLen = 256;
constexpr ULONG kAdminRsaSignatureLen = 128;
constexpr ULONG kAdminSm2SignatureLen = 64;
constexpr size_t kSymStartLen = 32;
constexpr size_t kSymStepHeaderLen = 4;

constexpr uint8_t SymIns(uint8_t byEncryptIns, uint8_t byFlag)
{
    return byFlag == APDU_SYM_ENCRYPT ? byEncryptIns : static_cast<uint8_t>(byEncryptIns + kDecryptOffset);
}

}  // namespace

HRESULT CAPDUCrypto::SM2Decrypt(const BYTE* pbyAuthCode, uint16_t wKeyId, const BYTE* pbyCipher,
                                ULONG ulCipherLen, BYTE* pbyOut, ULONG* pulLength)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbyCipher, KV_ERR_NULL_PARAM);
    // A ciphertext shorter than its overhead has no plaintext to ask for.
    KV_FAIL_IF(ulCipherLen < APDU_SM2_CIPHER_OVERHEAD, "CHECK ulCipherLen", KV_ERR_DATA_LENGTH);
    const uint16_t plainLength = static_cast<uint16_t>(ulCipherLen - APDU_SM2_CIPHER_OVERHEAD);
    KV_STEP("PrivateKeyCommand", PrivateKeyCommand(WithLe(kSM2Decrypt, plainLength), pbyAuthCode, wKeyId,
                                                   {pbyCipher, ulCipherLen}, pbyOut, pulLength));
    return KV_ERR_OK;
}

HRESULT CAPDUCrypto::SM2SignDigest(const BYTE* pbyAuthCode, uint16_t wKeyId, const BYTE* pbyDigest,
                                   ULONG ulDigestLen, BYTE* pbyOut, ULONG* pulLength)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbyDigest, KV_ERR_NULL_PARAM);
    KV_FAIL_IF(ulDigestLen > APDU_DIGEST_DATA_LEN - APDU_AUTH_PREFIX_LEN, "CHECK ulDigestLen",
               KV_ERR_DATA_LENGTH);
    KV_STEP("PrivateKeyCommand", PrivateKeyCommand(kSM2SignDigest, pbyAuthCode, wKeyId,
                                                   {pbyDigest, ulDigestLen}, pbyOut, pulLength));
    return KV_ERR_OK;
}

HRESULT CAPDUCrypto::RSAPriKeyRaw(const BYTE* pbyAuthCode, uint16_t wKeyId, uint8_t byKeyType,
                                  const BYTE* pbyBlock, ULONG ulBlockLen, BYTE* pbyOut, ULONG* pulLength)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbyBlock, KV_ERR_NULL_PARAM);
    KV_FAIL_IF(byKeyType != KV_ALG_RSA1024 && byKeyType != KV_ALG_RSA2048, "CHECK byKeyType", KV_ERR_ALG_ID);
    const ULONG resultLength = byKeyType == KV_ALG_RSA2048 ? kRsa2048ResultLen : kRsa1024ResultLen;
    KV_STEP("PrivateKeyCommand",
            PrivateKeyCommand(WithLe(kRSAPriKeyRaw, static_cast<uint16_t>(resultLength)), pbyAuthCode, wKeyId,
                              {pbyBlock, ulBlockLen}, pbyOut, pulLength));
    return KV_ERR_OK;
}

HRESULT CAPDUCrypto::PrivateKeyCommand(const APDU_COMMAND& command, const BYTE* pbyAuthCode, uint16_t wKeyId,
                                       ConstBytes input, BYTE* pbyOut, ULONG* pulLength)
{
    KV_REQUIRE(pbyAuthCode, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pbyOut, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pulLength, KV_ERR_NULL_PARAM);
    CommandData<APDU_CRYPTO_DATA_LEN> data;
    PutAuthPrefix(data.Writer(), pbyAuthCode, wKeyId);
    data.Writer().Put(input);
    // A signature or result cut short is no signature or result at all.
    KV_STEP("Transact", Transact(command, data.Writer(), ReplyOfInto(pbyOut, pulLength, command.Le)));
    return KV_ERR_OK;
}

HRESULT CAPDUCrypto::SignWithAdminKey(const BYTE* pbyAuthCode, uint8_t byKeyType, const BYTE* pbyData,
                                      ULONG ulDataLen, BYTE* pbyOut, ULONG* pulLength)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbyAuthCode, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pbyData, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pbyOut, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pulLength, KV_ERR_NULL_PARAM);
    CommandData<APDU_CRYPTO_DATA_LEN> data;
    data.Writer().Put({pbyAuthCode, APDU_AUTH_CODE_LEN}).Put({pbyData, ulDataLen});
    KV_FAIL_IF(byKeyType != KV_ALG_RSA1024 && byKeyType != KV_ALG_SM2, "CHECK byKeyType", KV_ERR_ALG_ID);
    const ULONG signatureLength = byKeyType == KV_ALG_SM2 ? kAdminSm2SignatureLen : kAdminRsaSignatureLen;
    const APDU_COMMAND command =
        WithLe(WithP2(kSignWithAdminKey, byKeyType), static_cast<uint16_t>(signatureLength));
    KV_STEP("Transact", Transact(command, data.Writer(), ReplyOfInto(pbyOut, pulLength, signatureLength)));
    return KV_ERR_OK;
}

HRESULT CAPDUCrypto::SymEncryptInit(uint8_t byFlag, uint16_t wCipher, const BYTE* pbyIV)
{
    const yent::trace::Operation operationScope;
    KV_STEP("SymInit", SymInit(byFlag, wCipher, pbyIV));
    return KV_ERR_OK;
}

HRESULT CAPDUCrypto::SymDecryptInit(uint8_t byFlag, uint16_t wCipher, const BYTE* pbyIV)
{
    const yent::trace::Operation operationScope;
    KV_STEP("SymInit", SymInit(byFlag, wCipher, pbyIV));
    return KV_ERR_OK;
}

HRESULT CAPDUCrypto::SymInit(uint8_t byFlag, uint16_t wCipher, const BYTE* pbyIV)
{
    KV_REQUIRE(pbyIV, KV_ERR_NULL_PARAM);
    CommandData<kSymStartLen> data;
    data.Writer()
        .PutZeros(4)
        .PutBE16(wCipher)
        .PutBE16(APDU_SYM_IV_LEN)
        .Put({pbyIV, APDU_SYM_IV_LEN})
        .PutZeros(8);
    const APDU_COMMAND command{APDU_CLA_PLAIN, SymIns(kSymInitIns, byFlag), 0x00, 0x00, 0};
    KV_STEP("Transact", Transact(command, data.Writer()));
    return KV_ERR_OK;
}

HRESULT CAPDUCrypto::SymEncryptUpdate(uint8_t byFlag, const BYTE* pbyData, ULONG ulLength, BYTE* pbyOut,
                                      ULONG* pulLength)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbyData, KV_ERR_NULL_PARAM);
    KV_STEP("SymStep", SymStep(kSymUpdateIns, byFlag, {pbyData, ulLength}, pbyOut, pulLength));
    return KV_ERR_OK;
}

HRESULT CAPDUCrypto::SymDecryptUpdate(uint8_t byFlag, const BYTE* pbyData, ULONG ulLength, BYTE* pbyOut,
                                      ULONG* pulLength)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbyData, KV_ERR_NULL_PARAM);
    KV_STEP("SymStep", SymStep(kSymUpdateIns, byFlag, {pbyData, ulLength}, pbyOut, pulLength));
    return KV_ERR_OK;
}

HRESULT CAPDUCrypto::SymEncryptFinal(uint8_t byFlag, const BYTE* pbyData, ULONG ulLength, BYTE* pbyOut,
                                     ULONG* pulLength)
{
    const yent::trace::Operation operationScope;
    KV_STEP("SymStep", SymStep(kSymFinalIns, byFlag, {pbyData, pbyData ? ulLength : 0}, pbyOut, pulLength));
    return KV_ERR_OK;
}

HRESULT CAPDUCrypto::SymDecryptFinal(uint8_t byFlag, const BYTE* pbyData, ULONG ulLength, BYTE* pbyOut,
                                     ULONG* pulLength)
{
    const yent::trace::Operation operationScope;
    KV_STEP("SymStep", SymStep(kSymFinalIns, byFlag, {pbyData, pbyData ? ulLength : 0}, pbyOut, pulLength));
    return KV_ERR_OK;
}

HRESULT CAPDUCrypto::SymStep(uint8_t byEncryptIns, uint8_t byFlag, ConstBytes input, BYTE* pbyOut,
                             ULONG* pulLength)
{
    KV_REQUIRE(pbyOut, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pulLength, KV_ERR_NULL_PARAM);
    // The token answers no more than 128 bytes, so it can take no more.
    KV_FAIL_IF(input.size() > APDU_SYM_DATA_MAX, "CHECK input length", KV_ERR_DATA_LENGTH);
    // The token's cipher keeps the length: one output byte for each byte sent, and no other
    // number of bytes is written into the caller's buffer, which must hold them.
    const ULONG expected = static_cast<ULONG>(input.size());
    CommandData<APDU_CRYPTO_DATA_LEN> data;
    data.Writer().PutZeros(kSymStepHeaderLen).Put(input);
    const APDU_COMMAND command{APDU_CLA_PLAIN, SymIns(byEncryptIns, byFlag), 0x00, 0x00, APDU_SYM_DATA_MAX};
    KV_STEP("Transact", Transact(command, data.Writer(), ReplyOfInto(pbyOut, pulLength, expected)));
    return KV_ERR_OK;
}

HRESULT CAPDUCrypto::HashInit(uint8_t byHashAlg)
{
    const yent::trace::Operation operationScope;
    KV_STEP("Transact", Transact(WithP2(kHash, byHashAlg)));
    return KV_ERR_OK;
}

HRESULT CAPDUCrypto::HashUpdate(const BYTE* pbyData, ULONG ulLength)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbyData, KV_ERR_NULL_PARAM);
    // The caller's data go straight into the command; the frame limit refuses what no link carries.
    KV_STEP("Transact", Transact(kHash, ConstBytes(pbyData, ulLength)));
    return KV_ERR_OK;
}

HRESULT CAPDUCrypto::HashFinal(BYTE* pbyOut, ULONG* pulLength)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbyOut, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pulLength, KV_ERR_NULL_PARAM);
    KV_STEP("Transact", Transact(WithLe(kHash, APDU_HASH_MAX), ReplyInto(pbyOut, pulLength)));
    return KV_ERR_OK;
}
