#include "core/AsymKeyObject.h"

#include <cstring>

#include "common/Steps.h"
#include "core/TokenRecords.h"
#include "softcrypto/SoftCrypto.h"

namespace {

constexpr size_t kRsa1024Length = 128;
constexpr size_t kRsa2048Length = 256;
// The PKCS#1 v1.5 block types: 1 for a signature (00 01, at least eight FF bytes, 00, then the
// data), 2 for an encryption.
constexpr BYTE kBlockType1 = 0x01;
constexpr BYTE kBlockType2 = 0x02;
constexpr BYTE kBlockFill = 0xFF;
// The raw public operation of RSA_Encrypt: the input is a block the caller already padded.
constexpr uint32_t kRsaNoPadding = 3;

// The digest length an RSA signature's hash identifier fixes; 0 for one RSA signatures lack.
size_t RsaDigestLength(BYTE hashAlg) { return hashAlg == KV_ALG_SM3 ? 0 : HashDigestLength(hashAlg); }

// Input the caller has already padded: a whole block of the modulus length that begins 00 and the
// block type. Anything else is data to be padded, whatever its first bytes.
bool IsPaddedBlock(const BYTE* in, size_t length, size_t modulus, BYTE blockType)
{
    return length == modulus && in[0] == 0x00 && in[1] == blockType;
}

}  // namespace

// ---- CAsymKeyObject ----

ULONG CAsymKeyObject::GetOutputLength(ULONG, ULONG) const { return KV_KEY_OP_NOT_SUPPORTED; }

HRESULT CAsymKeyObject::Decrypt(const BYTE*, ULONG, BYTE*, ULONG*) { return KV_KEY_OP_NOT_SUPPORTED; }

HRESULT CAsymKeyObject::SignDigest(const BYTE*, ULONG, BYTE*, ULONG*) { return KV_KEY_OP_NOT_SUPPORTED; }

HRESULT CAsymKeyObject::Encrypt(const BYTE*, ULONG, BYTE*, ULONG*) { return KV_KEY_OP_NOT_SUPPORTED; }

HRESULT CAsymKeyObject::Verify(BYTE, const BYTE*, ULONG, const BYTE*, ULONG)
{
    return KV_KEY_OP_NOT_SUPPORTED;
}

HRESULT CAsymKeyObject::PrikeySign(const BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pulOutLen, KV_ERR_NULL_PARAM);
    // On every return the caller learns the last length: the one needed after a failed check,
    // the one written after a signature.
    ULONG length = 0;
    const ULONG capacity = *pulOutLen;
    const HRESULT hResult = [&]() -> HRESULT {
        KV_REQUIRE(m_pDevCtx, KV_ERR_NO_CONTEXT);
        length = GetOutputLength(KV_OP_SIGN, ulInLen);
        KV_FAIL_IF(capacity < length, "CHECK *pulOutLen", KV_ERR_BUFFER_TOO_SMALL);
        KV_STEP("SetSessionKey", m_pDevCtx->SetSessionKey(FALSE));
        KV_STEP("SignDigest", SignDigest(pbIn, ulInLen, pbOut, &length));
        return KV_ERR_OK;
    }();
    *pulOutLen = length;
    return hResult;
}

template <class PublicRecord>
HRESULT CAsymKeyObject::ExportPublicKey(PublicRecord* pRecord)
{
    KV_REQUIRE(m_pDevCtx, KV_ERR_NO_CONTEXT);
    KV_STEP("GetAPDUKey()->ExportPublicKey",
            m_pDevCtx->GetAPDUKey()->ExportPublicKey(m_wKeyFileId, m_byAlgId, pRecord));
    return KV_ERR_OK;
}

// ---- CSM2DevObj ----

ULONG CSM2DevObj::GetOutputLength(ULONG ulOperation, ULONG ulInputLen) const
{
    switch (ulOperation) {
        case KV_OP_ENCRYPT:
            return ulInputLen + SM2_CIPHER_OVERHEAD;
        case KV_OP_DECRYPT:
            return ulInputLen > SM2_CIPHER_OVERHEAD ? ulInputLen - SM2_CIPHER_OVERHEAD : 0;
        case KV_OP_SIGN:
        case KV_OP_VERIFY:
            return SM2_SIGNATURE_LENGTH;
        default:
            return 0;
    }
}

HRESULT CSM2DevObj::SignDigest(const BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbIn, KV_ERR_NULL_PARAM);
    KV_FAIL_IF(ulInLen != SM3_DIGEST_LENGTH, "CHECK ulInLen", KV_ERR_DATA_LENGTH);
    KV_REQUIRE(m_pDevCtx, KV_ERR_NO_CONTEXT);
    KV_STEP("GetAPDUCrypto()->SM2SignDigest",
            Crypto()->SM2SignDigest(AuthCode(), m_wKeyFileId, pbIn, ulInLen, pbOut, pulOutLen));
    return KV_ERR_OK;
}

HRESULT CSM2DevObj::Decrypt(const BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbIn, KV_ERR_NULL_PARAM);
    KV_REQUIRE(m_pDevCtx, KV_ERR_NO_CONTEXT);
    KV_STEP("GetAPDUCrypto()->SM2Decrypt",
            Crypto()->SM2Decrypt(AuthCode(), m_wKeyFileId, pbIn, ulInLen, pbOut, pulOutLen));
    return KV_ERR_OK;
}

HRESULT CSM2DevObj::Encrypt(const BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbIn, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pbOut, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pulOutLen, KV_ERR_NULL_PARAM);
    KV_FAIL_IF(*pulOutLen < GetOutputLength(KV_OP_ENCRYPT, ulInLen), "CHECK *pulOutLen",
               KV_ERR_BUFFER_TOO_SMALL);
    KV_SM2_KEYPAIR key = {};
    KV_STEP("ExportPublicKey", ExportPublicKey(&key.Public));
    uint32_t written = 0;
    KV_FAIL_IF(SM2_Encrypt(&key.Public, pbIn, ulInLen, pbOut, &written) != KV_ERR_OK, "SM2_Encrypt",
               KV_ERR_HOST_ENCRYPT);
    *pulOutLen = written;
    return KV_ERR_OK;
}

// The hash algorithm is not looked at: an SM2 signature is over a 32-byte digest.
HRESULT CSM2DevObj::Verify(BYTE, const BYTE* pbHash, ULONG ulHashLen, const BYTE* pbSignature,
                           ULONG ulSignatureLen)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbHash, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pbSignature, KV_ERR_NULL_PARAM);
    KV_FAIL_IF(ulHashLen != SM3_DIGEST_LENGTH, "CHECK ulHashLen", KV_ERR_DATA_LENGTH);
    KV_SM2_KEYPAIR key = {};
    KV_STEP("ExportPublicKey", ExportPublicKey(&key.Public));
    KV_FAIL_IF(SM2_Verify(&key.Public, pbHash, pbSignature, ulSignatureLen) != KV_ERR_OK, "SM2_Verify",
               KV_ERR_HOST_VERIFY);
    return KV_ERR_OK;
}

// ---- CRSADevObj ----

void CRSADevObj::SetAlgID(BYTE byAlgId)
{
    CAsymKeyObject::SetAlgID(byAlgId);
    if (byAlgId == KV_ALG_RSA1024) m_nSignlen = kRsa1024Length;
    if (byAlgId == KV_ALG_RSA2048) m_nSignlen = kRsa2048Length;
}

ULONG CRSADevObj::GetOutputLength(ULONG, ULONG) const { return static_cast<ULONG>(m_nSignlen); }

// A type-1 block of the modulus length is one the caller padded and is signed as it is; other
// input is padded as a PKCS#1 v1.5 type-1 block without a DigestInfo, whatever its first bytes,
// so a whole block of another form is too long: the raw private operation would decrypt it.
HRESULT CRSADevObj::SignDigest(const BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbIn, KV_ERR_NULL_PARAM);
    KV_REQUIRE(m_pDevCtx, KV_ERR_NO_CONTEXT);
    const size_t modulus = static_cast<size_t>(m_nSignlen);
    BYTE block[kRsa2048Length] = {};
    if (IsPaddedBlock(pbIn, ulInLen, modulus, kBlockType1)) {
        std::memcpy(block, pbIn, modulus);
    } else {
        KV_FAIL_IF(ulInLen > modulus - RSA_PKCS1_OVERHEAD, "CHECK ulInLen", KV_ERR_DATA_LENGTH);
        const size_t fill = modulus - ulInLen - 3;
        block[1] = kBlockType1;
        std::memset(block + 2, kBlockFill, fill);
        std::memcpy(block + 3 + fill, pbIn, ulInLen);
    }
    KV_STEP("GetAPDUCrypto()->RSAPriKeyRaw",
            Crypto()->RSAPriKeyRaw(AuthCode(), m_wKeyFileId, m_byAlgId, block, static_cast<ULONG>(modulus),
                                   pbOut, pulOutLen));
    return KV_ERR_OK;
}

// The raw private operation; no padding is removed.
HRESULT CRSADevObj::Decrypt(const BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbIn, KV_ERR_NULL_PARAM);
    KV_REQUIRE(m_pDevCtx, KV_ERR_NO_CONTEXT);
    KV_FAIL_IF(ulInLen != static_cast<ULONG>(m_nSignlen), "CHECK ulInLen", KV_ERR_DATA_LENGTH);
    KV_STEP("GetAPDUCrypto()->RSAPriKeyRaw",
            Crypto()->RSAPriKeyRaw(AuthCode(), m_wKeyFileId, m_byAlgId, pbIn, ulInLen, pbOut, pulOutLen));
    return KV_ERR_OK;
}

// A type-2 block of the modulus length is one the caller padded and gets the raw public
// operation; other input is padded as PKCS#1 v1.5 type 2, whatever its first bytes.
HRESULT CRSADevObj::Encrypt(const BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbIn, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pbOut, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pulOutLen, KV_ERR_NULL_PARAM);
    KV_RSA_KEYPAIR key = {};
    KV_STEP("ExportPublicKey", ExportPublicKey(&key.Public));
    const ULONG modulus = key.Public.nLen;
    const bool padded = IsPaddedBlock(pbIn, ulInLen, modulus, kBlockType2);
    KV_FAIL_IF(!padded && ulInLen > modulus - RSA_PKCS1_OVERHEAD, "CHECK ulInLen", KV_ERR_DATA_LENGTH);
    KV_FAIL_IF(*pulOutLen < modulus, "CHECK *pulOutLen", KV_ERR_BUFFER_TOO_SMALL);
    const uint32_t padding = padded ? kRsaNoPadding : RSA_PADDING_PKCS1;
    uint32_t written = 0;
    KV_FAIL_IF(RSA_Encrypt(pbIn, ulInLen, pbOut, &written, &key.Public, padding) != KV_ERR_OK, "RSA_Encrypt",
               KV_ERR_HOST_ENCRYPT);
    *pulOutLen = written;
    return KV_ERR_OK;
}

HRESULT CRSADevObj::Verify(BYTE byHashAlg, const BYTE* pbHash, ULONG ulHashLen, const BYTE* pbSignature,
                           ULONG ulSignatureLen)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbHash, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pbSignature, KV_ERR_NULL_PARAM);
    const size_t digestLength = RsaDigestLength(byHashAlg);
    KV_FAIL_IF(digestLength == 0, "CHECK byHashAlg", KV_ERR_ALG_ID);
    KV_FAIL_IF(ulHashLen != digestLength, "CHECK ulHashLen", KV_ERR_DATA_LENGTH);
    KV_RSA_KEYPAIR key = {};
    KV_STEP("ExportPublicKey", ExportPublicKey(&key.Public));
    KV_FAIL_IF(RSA_Verify(&key.Public, pbHash, byHashAlg, pbSignature, ulSignatureLen) != KV_ERR_OK,
               "RSA_Verify", KV_ERR_HOST_VERIFY);
    return KV_ERR_OK;
}
