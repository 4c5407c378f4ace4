// Setting up the session key: a fresh 16-byte key, enciphered under the external-authentication
// key and wrapped under the token's own authentication public key once the maker's signature
// over that key has been checked.
#include <cstring>

#include "apdu/WipedArray.h"
#include "common/Provisioned.h"
#include "common/Steps.h"
#include "core/DeviceContext.h"
#include "core/HostDigest.h"
#include "core/MakerKeys.h"
#include "softcrypto/SoftCrypto.h"
#include "softcrypto/SymKeyHandle.h"

namespace {

constexpr size_t kSessionKeyLength = 16;
// The session key enciphered with padding: two blocks of SM4, three of triple DES.
constexpr size_t kCipherKeyRoom = 32;
// The wrapped key: the SM2 ciphertext of 32 bytes (129) or an RSA-1024 block (128).
constexpr size_t kWrappedKeyRoom = kCipherKeyRoom + SM2_CIPHER_OVERHEAD;

constexpr size_t kSm2AuthKeyLength = 64;  // X, Y
constexpr size_t kSm2SignatureLength = 64;
constexpr size_t kRsaAuthKeyLength = 132;  // modulus, exponent
constexpr size_t kRsaModulusLength = 128;
constexpr size_t kRsaExponentLength = 4;
constexpr size_t kRsaSignatureLength = 128;
// The triple-DES identifier under which RSA tokens export their authentication key.
constexpr uint8_t kRsaAuthKeyAlg = KV_ALG_3DES_2KEY;

}  // namespace

HRESULT CDeviceContext::SetSessionKey(BOOL bForce)
{
    const yent::trace::Operation operationScope;
    CDeviceInfo* record = m_pDevieHandle.get();
    KV_REQUIRE(record, KV_ERR_NO_CONTEXT);
    KV_REQUIRE(m_pApduPin, KV_ERR_NO_CONTEXT);
    if (!bForce && m_pApduPin->CheckSessionKey() == KV_ERR_OK) return KV_ERR_OK;

    WipedArray<kSessionKeyLength> sessionKey;
    KV_STEP("GenRand", GenRand(sessionKey.data(), kSessionKeyLength, 1));

    WipedArray<kCipherKeyRoom> cipherKey;
    uint32_t cipherLength = 0;
    KV_STEP("CSymKeyHandle::Encrypt",
            CSymKeyHandle::Encrypt(record->GetTransAlg(), record->GetAuthKey(), sessionKey.data(),
                                   kSessionKeyLength, cipherKey.data(), &cipherLength));

    // The token's authentication public key, checked against the maker's signature over the
    // product tag followed by that key, wraps the enciphered session key.
    BYTE wrapped[kWrappedKeyRoom] = {};
    uint32_t wrappedLength = 0;
    if (record->GetTransAlg() == KV_ALG_SM4) {
        BYTE authKey[kSm2AuthKeyLength] = {};
        BYTE signature[kSm2SignatureLength] = {};
        KV_STEP("ExportAuthKey", m_pApduChip->ExportAuthKey(KV_ALG_SM4, authKey, signature));
        BYTE digest[SM3_DIGEST_LENGTH] = {};
        KV_STEP("DigestOfParts",
                DigestOfParts(KV_ALG_SM3, {yent::provisioned::kProductTag, authKey}, digest));
        KV_STEP("SM2_Verify", SM2_Verify(&MakerSm2VerificationKey(), digest, signature, sizeof signature));

        KV_SM2_PUBKEY tokenKey = {};
        std::memcpy(tokenKey.X, authKey, sizeof tokenKey.X);
        std::memcpy(tokenKey.Y, authKey + sizeof tokenKey.X, sizeof tokenKey.Y);
        KV_FAIL_IF(sizeof wrapped < cipherLength + SM2_CIPHER_OVERHEAD, "CHECK wrapped key room",
                   KV_ERR_BUFFER_TOO_SMALL);
        KV_STEP("SM2_Encrypt",
                SM2_Encrypt(&tokenKey, cipherKey.data(), cipherLength, wrapped, &wrappedLength));
    } else {
        BYTE authKey[kRsaAuthKeyLength] = {};
        BYTE signature[kRsaSignatureLength] = {};
        KV_STEP("ExportAuthKey", m_pApduChip->ExportAuthKey(kRsaAuthKeyAlg, authKey, signature));
        BYTE digest[KV_SHA1_DIGEST_LENGTH] = {};
        KV_STEP("DigestOfParts",
                DigestOfParts(KV_ALG_SHA1, {yent::provisioned::kProductTag, authKey}, digest));
        KV_STEP("RSA_Verify",
                RSA_Verify(&MakerRsaVerificationKey(), digest, KV_ALG_SHA1, signature, sizeof signature));

        KV_RSA_PUBKEY tokenKey = {};
        std::memcpy(tokenKey.Modulus, authKey, kRsaModulusLength);
        tokenKey.nLen = kRsaModulusLength;
        std::memcpy(tokenKey.Exponent, authKey + kRsaModulusLength, kRsaExponentLength);
        tokenKey.eLen = kRsaExponentLength;
        KV_FAIL_IF(sizeof wrapped < kRsaModulusLength, "CHECK wrapped key room", KV_ERR_BUFFER_TOO_SMALL);
        KV_STEP("RSA_Encrypt", RSA_Encrypt(cipherKey.data(), cipherLength, wrapped, &wrappedLength, &tokenKey,
                                           RSA_PADDING_PKCS1));
    }

    KV_STEP("m_pApduPin->SetSessionKey", m_pApduPin->SetSessionKey(wrapped, wrappedLength));
    record->SetTransKey(sessionKey.data());
    return KV_ERR_OK;
}
