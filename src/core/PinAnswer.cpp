#include "core/PinAnswer.h"

#include <cstring>

#include "apdu/WipedArray.h"
#include "common/Steps.h"
#include "core/HostDigest.h"
#include "softcrypto/SoftCrypto.h"

namespace {

constexpr size_t kChallengeModulusLength = 128;
constexpr size_t kChallengeExponentLength = 4;

using Md5 = WipedArray<KV_MD5_DIGEST_LENGTH>;

HRESULT SecretDigest(const BYTE* secret, ULONG length, Md5& digest)
{
    uint32_t digestLength = 0;
    KV_STEP("Hash_Digest", Hash_Digest(secret, length, digest.data(), &digestLength));
    return KV_ERR_OK;
}

// MD5( MD5(secret) || challenge ).
HRESULT ChallengeDigest(const PinChallenge& challenge, const BYTE* secret, ULONG length, Md5& digest)
{
    Md5 inner;
    KV_STEP("SecretDigest", SecretDigest(secret, length, inner));
    KV_STEP("DigestOfParts", DigestOfParts(KV_ALG_MD5, {inner.span(), challenge.challenge}, digest.data()));
    return KV_ERR_OK;
}

HRESULT EncryptUnderChallengeKey(const PinChallenge& challenge, const BYTE* data, ULONG length,
                                 PinAnswerBlock& answer)
{
    KV_RSA_PUBKEY key = {};
    std::memcpy(key.Modulus, challenge.key, kChallengeModulusLength);
    key.nLen = kChallengeModulusLength;
    std::memcpy(key.Exponent, challenge.key + kChallengeModulusLength, kChallengeExponentLength);
    key.eLen = kChallengeExponentLength;
    uint32_t answerLength = 0;
    KV_STEP("RSA_Encrypt", RSA_Encrypt(data, length, answer.data(), &answerLength, &key, RSA_PADDING_PKCS1));
    return KV_ERR_OK;
}

}  // namespace

HRESULT ComputePinAnswer(const PinChallenge& challenge, const BYTE* pbySecret, ULONG ulSecretLen,
                         PinAnswerBlock& answer)
{
    Md5 digest;
    KV_STEP("ChallengeDigest", ChallengeDigest(challenge, pbySecret, ulSecretLen, digest));
    KV_STEP("EncryptUnderChallengeKey",
            EncryptUnderChallengeKey(challenge, digest.data(), static_cast<ULONG>(digest.size()), answer));
    return KV_ERR_OK;
}

HRESULT ComputeChangeAnswer(const PinChallenge& challenge, const BYTE* pbyOldPin, ULONG ulOldPinLen,
                            const BYTE* pbyNewPin, ULONG ulNewPinLen, PinAnswerBlock& answer)
{
    WipedArray<2 * KV_MD5_DIGEST_LENGTH> data;
    Md5 oldDigest;
    Md5 newDigest;
    KV_STEP("ChallengeDigest", ChallengeDigest(challenge, pbyOldPin, ulOldPinLen, oldDigest));
    KV_STEP("SecretDigest", SecretDigest(pbyNewPin, ulNewPinLen, newDigest));
    std::memcpy(data.data(), oldDigest.data(), KV_MD5_DIGEST_LENGTH);
    std::memcpy(data.data() + KV_MD5_DIGEST_LENGTH, newDigest.data(), KV_MD5_DIGEST_LENGTH);
    KV_STEP("EncryptUnderChallengeKey",
            EncryptUnderChallengeKey(challenge, data.data(), static_cast<ULONG>(data.size()), answer));
    return KV_ERR_OK;
}
