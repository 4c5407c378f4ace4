// The host public-key functions: the raw RSA public operation with PKCS#1 v1.5 verification and
// encryption on top of it, and the SM2 functions on a public key record.
#include <openssl/bn.h>

#include <cstring>
#include <memory>

#include "common/SecretBuffer.h"
#include "common/Steps.h"
#include "softcrypto/OpenSslOwners.h"
#include "softcrypto/Sm2.h"
#include "softcrypto/SoftCrypto.h"

namespace {

// Limits of the raw operation on moduli and exponents.
constexpr int kMaxModulusBits = 16384;
constexpr int kLargeModulusBits = 3072;
// Past 3072 modulus bits the exponent may have at most 64 bits, which bounds the time one
// exponentiation takes. The usual 65537 has 17 bits and passes.
constexpr int kMaxLargeModulusExponentBits = 64;

constexpr uint8_t kBlockStart = 0x00;
constexpr uint8_t kBlockTypeSignature = 0x01;
constexpr uint8_t kBlockTypeEncryption = 0x02;
constexpr uint8_t kSignaturePadByte = 0xFF;
constexpr uint8_t kPadEnd = 0x00;
constexpr uint8_t kNoZeroBytes = 0;

// The DER DigestInfo prefixes of PKCS#1 v2.2 (RFC 8017, section 9.2, note 1).
constexpr uint8_t kMd5Prefix[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                  0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
constexpr uint8_t kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                   0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
constexpr uint8_t kSha256Prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr uint8_t kSha512Prefix[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// What RSA_Verify needs to lay out the signed block. The prefix points to static data, so nothing
// is released.
struct DigestInfo {
    size_t digestLength;
    const uint8_t* prefix;
    size_t prefixLength;
};

// The digest and prefix lengths of a hash identifier; false for one RSA_Verify does not take.
bool DigestInfoOf(uint8_t hashId, DigestInfo& info)
{
    switch (hashId) {
        case KV_ALG_MD5:
            info = {KV_MD5_DIGEST_LENGTH, kMd5Prefix, sizeof kMd5Prefix};
            return true;
        case KV_ALG_SHA1:
            info = {KV_SHA1_DIGEST_LENGTH, kSha1Prefix, sizeof kSha1Prefix};
            return true;
        case KV_ALG_SHA256:
            info = {KV_SHA256_DIGEST_LENGTH, kSha256Prefix, sizeof kSha256Prefix};
            return true;
        case KV_ALG_SHA512:
            info = {KV_SHA512_DIGEST_LENGTH, kSha512Prefix, sizeof kSha512Prefix};
            return true;
        case KV_ALG_SHA1_MD5:
            // This combined digest is signed without a DigestInfo, as in TLS before 1.2. The empty
            // prefix makes the digest follow the padding directly, and RSA_Verify must not copy
            // from the null pointer.
            info = {KV_SHA1_MD5_DIGEST_LENGTH, nullptr, 0};
            return true;
        default:
            return false;
    }
}

// Must pass before nLen or eLen is used to read the record's arrays or to size a block on the
// stack.
bool RecordInRange(const KV_RSA_PUBKEY& key)
{
    return key.nLen >= 1 && key.nLen <= KV_RSA_MAX_MODULUS_LENGTH && key.eLen >= 1 &&
           key.eLen <= KV_RSA_MAX_EXPONENT_LENGTH;
}

// The raw public operation in^e mod n into out (k bytes, the modulus size); k, or -1.
int RSA_eay_public_decrypt(const BIGNUM* n, const BIGNUM* e, const uint8_t* in, size_t length, uint8_t* out)
{
    const int modulusBits = BN_num_bits(n);
    // Requiring n > e also turns away a zero modulus, so k below is at least 1.
    if (modulusBits > kMaxModulusBits || BN_ucmp(n, e) <= 0) return -1;
    if (modulusBits > kLargeModulusBits && BN_num_bits(e) > kMaxLargeModulusExponentBits) return -1;
    // Rounded up to whole bytes: 2048 bits give 256, 2041 bits also 256, 2040 bits 255. Leading
    // zero bytes in the key record do not count, so k can be smaller than nLen.
    const size_t k = (static_cast<size_t>(modulusBits) + 7) / 8;
    if (length > k) return -1;

    BnCtxPtr ctx(BN_CTX_new());
    BnPtr input(BN_new()), result(BN_new());
    if (!ctx || !input || !result || !BN_bin2bn(in, static_cast<int>(length), input.get())) return -1;
    // The input must be a residue below n. Otherwise s and s + n would give the same result, and
    // one signature would have two accepted forms.
    if (BN_ucmp(input.get(), n) >= 0) return -1;
    // With no Montgomery context given, the exponentiation makes one for this call.
    if (BN_mod_exp_mont(result.get(), input.get(), e, n, ctx.get(), nullptr) != 1) return -1;
    // BN_bn2bin drops leading zeros, so the result is aligned to the right and the front is
    // filled. A signature block starts 0x00 0x01: with k = 256 the number has 255 bytes and one
    // zero goes in front. A result of 0 leaves k zero bytes.
    const size_t resultLength = (static_cast<size_t>(BN_num_bits(result.get())) + 7) / 8;
    std::memset(out, 0, k - resultLength);
    BN_bn2bin(result.get(), out + k - resultLength);
    return static_cast<int>(k);
}

}  // namespace

// Adds no padding: RSA_Verify uses it to open a signature, RSA_Encrypt to encrypt a finished
// block. The out buffer needs room for the modulus size, at most nLen bytes, and its capacity is
// not passed in. outLength is written on success only.
HRESULT RSA_PublicEncrypt(uint8_t* out, uint32_t* outLength, const uint8_t* in, uint32_t length,
                          const KV_RSA_PUBKEY* key)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(out, SOFT_ERR_INVALID_ARG);
    KV_REQUIRE(outLength, SOFT_ERR_INVALID_ARG);
    KV_REQUIRE(in, SOFT_ERR_INVALID_ARG);
    KV_REQUIRE(key, SOFT_ERR_INVALID_ARG);
    KV_FAIL_IF(!RecordInRange(*key), "CHECK key lengths", SOFT_ERR_BAD_KEY);
    BnPtr n(BN_bin2bn(key->Modulus, static_cast<int>(key->nLen), nullptr));
    BnPtr e(BN_bin2bn(key->Exponent, static_cast<int>(key->eLen), nullptr));
    KV_FAIL_IF(!n || !e, "BN_bin2bn", SOFT_ERR_BAD_KEY);
    const int k = RSA_eay_public_decrypt(n.get(), e.get(), in, length, out);
    KV_FAIL_IF(k < 0, "RSA_eay_public_decrypt", SOFT_ERR_RSA_RAW);
    *outLength = static_cast<uint32_t>(k);
    return KV_ERR_OK;
}

// Builds the one block a valid signature must open to and compares it whole, instead of parsing
// what came out. Short padding, a different DigestInfo or extra bytes after the digest therefore
// cannot match. The digest is read at the length that hashId implies.
HRESULT RSA_Verify(const KV_RSA_PUBKEY* key, const uint8_t* digest, uint8_t hashId, const uint8_t* signature,
                   uint32_t signatureLength)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(key, SOFT_ERR_INVALID_ARG);
    KV_REQUIRE(digest, SOFT_ERR_INVALID_ARG);
    KV_REQUIRE(signature, SOFT_ERR_INVALID_ARG);
    uint8_t block[KV_RSA_MAX_MODULUS_LENGTH];
    uint32_t blockLength = 0;
    KV_STEP("RSA_PublicEncrypt", RSA_PublicEncrypt(block, &blockLength, signature, signatureLength, key));

    DigestInfo info{};
    KV_FAIL_IF(!DigestInfoOf(hashId, info), "CHECK hashId", SOFT_ERR_BAD_ALGORITHM);
    // At least eight bytes of 0xFF between the block type and the end of the padding.
    const size_t needed = info.digestLength + info.prefixLength + RSA_PKCS1_OVERHEAD;
    KV_FAIL_IF(key->nLen < needed, "CHECK nLen", SOFT_ERR_BAD_KEY);

    // 0x00 0x01 0xFF.. 0x00 prefix digest, nLen bytes.
    uint8_t expected[KV_RSA_MAX_MODULUS_LENGTH];
    // For SHA-256 and nLen = 256: 256 - 32 - 19 - 3 = 202 bytes of 0xFF. The check on needed comes
    // first because this unsigned subtraction would wrap for a short key.
    const size_t padLength = key->nLen - info.digestLength - info.prefixLength - 3;
    expected[0] = kBlockStart;
    expected[1] = kBlockTypeSignature;
    std::memset(expected + 2, kSignaturePadByte, padLength);
    expected[2 + padLength] = kPadEnd;
    if (info.prefixLength > 0) std::memcpy(expected + 3 + padLength, info.prefix, info.prefixLength);
    std::memcpy(expected + 3 + padLength + info.prefixLength, digest, info.digestLength);

    // The lengths differ when the modulus record has leading zero bytes: nLen = 257 with one such
    // byte yields a block of 256, reported as a bad signature.
    KV_FAIL_IF(blockLength != key->nLen || std::memcmp(block, expected, blockLength) != 0, "compare block",
               SOFT_ERR_BAD_SIGNATURE);
    return KV_ERR_OK;
}

// With RSA_PADDING_PKCS1 the input is wrapped in a random block. Every other padding value sends
// it to the raw operation unchanged, where it must be a number below the modulus.
HRESULT RSA_Encrypt(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* outLength,
                    const KV_RSA_PUBKEY* key, uint32_t padding)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(key, SOFT_ERR_INVALID_ARG);
    KV_REQUIRE(in, SOFT_ERR_INVALID_ARG);
    KV_REQUIRE(out, SOFT_ERR_INVALID_ARG);
    KV_REQUIRE(outLength, SOFT_ERR_INVALID_ARG);
    KV_FAIL_IF(!RecordInRange(*key), "CHECK key lengths", SOFT_ERR_BAD_KEY);

    const uint8_t* input = in;
    uint32_t inputLength = length;
    uint8_t block[KV_RSA_MAX_MODULUS_LENGTH];
    if (padding == RSA_PADDING_PKCS1) {
        // 0x00 0x02, nonzero random bytes, 0x00, the input: nLen bytes.
        const bool fits = key->nLen >= RSA_PKCS1_OVERHEAD && length <= key->nLen - RSA_PKCS1_OVERHEAD;
        if (!fits) *outLength = 0;
        KV_FAIL_IF(!fits, "CHECK length", SOFT_ERR_BAD_LENGTH);
        // A 16-byte input under a 256-byte modulus gets 256 - 16 - 3 = 237 random bytes.
        const size_t padLength = key->nLen - length - 3;
        block[0] = kBlockStart;
        block[1] = kBlockTypeEncryption;
        // The padding may hold no zero byte, since the receiver takes the first zero after the
        // block type as its end. The input is copied in after this step, so a failure here leaves
        // no plaintext in block.
        KV_STEP("GenRand", GenRand(block + 2, static_cast<uint32_t>(padLength), kNoZeroBytes));
        block[2 + padLength] = kPadEnd;
        std::memcpy(block + 3 + padLength, in, length);
        input = block;
        inputLength = key->nLen;
    }
    // The result is held until block, which may contain the plaintext, has been wiped; only then
    // is a failure reported.
    const HRESULT hr = RSA_PublicEncrypt(out, outLength, input, inputLength, key);
    SecureWipe(block, sizeof block);
    KV_FAIL_IF(hr != KV_ERR_OK, "RSA_PublicEncrypt", SOFT_ERR_OPERATION);
    return KV_ERR_OK;
}

// z receives the 32-byte SM3 digest of the default identity, the curve parameters and the key. The
// key is not checked to be on the curve here.
HRESULT SM2_GetZVal(const KV_SM2_PUBKEY* key, uint8_t* z)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(key, SOFT_ERR_INVALID_ARG);
    KV_REQUIRE(z, SOFT_ERR_INVALID_ARG);
    KV_FAIL_IF(_SM2_CalculateDefaultZValue(key->X, key->Y, z) != 1, "_SM2_CalculateDefaultZValue",
               SOFT_ERR_Z_VALUE);
    return KV_ERR_OK;
}

// The digest is the 32-byte number e that enters the SM2 equation; the message itself is not
// hashed here. Every failure inside _SM2_verify_ex, such as a key off the curve or a failed
// allocation, also comes back as SOFT_ERR_BAD_SIGNATURE.
HRESULT SM2_Verify(const KV_SM2_PUBKEY* key, const uint8_t* digest, const uint8_t* signature,
                   uint32_t signatureLength)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(key, SOFT_ERR_INVALID_ARG);
    KV_REQUIRE(digest, SOFT_ERR_INVALID_ARG);
    KV_REQUIRE(signature, SOFT_ERR_INVALID_ARG);
    KV_FAIL_IF(signatureLength != SM2_SIGNATURE_LENGTH, "CHECK signatureLength", SOFT_ERR_INVALID_ARG);
    const uint8_t* r = signature;
    const uint8_t* s = signature + SM2_NUMBER_LENGTH;
    KV_FAIL_IF(_SM2_verify_ex(r, s, key->X, key->Y, digest) != 1, "_SM2_verify_ex", SOFT_ERR_BAD_SIGNATURE);
    return KV_ERR_OK;
}

// Writes 0x04, the two coordinates of [k]G, the masked message and an SM3 digest: 1 + 64 + length
// + 32 bytes, so 16 bytes become 113.
HRESULT SM2_Encrypt(const KV_SM2_PUBKEY* key, const uint8_t* in, uint32_t length, uint8_t* out,
                    uint32_t* outLength)
{
    const yent::trace::Operation operationScope;
    const bool lengthFits = length <= UINT32_MAX - SM2_CIPHER_OVERHEAD;
    // Set before the argument checks, so a call without out fails but still learns the size it
    // needs. A length whose total would overflow 32 bits reports 0.
    if (outLength) *outLength = lengthFits ? length + static_cast<uint32_t>(SM2_CIPHER_OVERHEAD) : 0;
    KV_REQUIRE(key, SOFT_ERR_INVALID_ARG);
    KV_REQUIRE(in, SOFT_ERR_INVALID_ARG);
    KV_REQUIRE(out, SOFT_ERR_INVALID_ARG);
    KV_REQUIRE(outLength, SOFT_ERR_INVALID_ARG);
    // An empty message derives an empty key stream, which counts as all zero forever.
    KV_FAIL_IF(length == 0 || !lengthFits, "CHECK length", KV_ERR_DATA_LENGTH);

    BnPtr x(BN_new()), y(BN_new());
    KV_FAIL_IF(!x || !y, "BN_new", SOFT_ERR_NUMBER_MEMORY);
    KV_FAIL_IF(!_SM2_Bytes2BN(key->X, x.get()) || !_SM2_Bytes2BN(key->Y, y.get()), "_SM2_Bytes2BN",
               SOFT_ERR_BAD_PUBLIC_KEY);
    // _SM2_encrypt also rejects a point off the curve, but only this check compares the
    // coordinates with the prime.
    KV_FAIL_IF(_SM2_IsPublicKeyValid(key->X, key->Y) != 1, "_SM2_IsPublicKeyValid", SOFT_ERR_BAD_PUBLIC_KEY);
    // On failure out may already hold part of a ciphertext, and outLength still gives the full
    // size, so the return code decides.
    KV_FAIL_IF(_SM2_encrypt(length, in, x.get(), y.get(), out) != 1, "_SM2_encrypt", SOFT_ERR_OPERATION);
    return KV_ERR_OK;
}
