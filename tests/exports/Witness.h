// OpenSSL as the independent witness of what the DLL computed: SM2 and RSA signature checks on
// the public keys the token handed out, SM3 and SHA-256, and the SM4 cipher.
#pragma once

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "skf.h"

namespace yent::test {

using Bytes = std::vector<uint8_t>;

inline constexpr char kSm2DefaultId[] = "1234567812345678";
inline constexpr size_t kSm2IdLength = 16;
inline constexpr size_t kSm2FieldLength = 32;
// The DER prefix of a SHA-256 DigestInfo, as PKCS #1 v1.5 signs it.
inline const Bytes kSha256DigestInfo = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                        0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline Pkey KeyFromParams(const char* type, OSSL_PARAM_BLD* build)
{
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    if (ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1)
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    return Pkey(key);
}

// An SM2 public key from a blob: X and Y stand in the last 32 bytes of their fields.
inline Pkey Sm2Key(const ECCPUBLICKEYBLOB& blob)
{
    uint8_t point[1 + 2 * kSm2FieldLength] = {0x04};
    std::copy_n(blob.XCoordinate + 64 - kSm2FieldLength, kSm2FieldLength, point + 1);
    std::copy_n(blob.YCoordinate + 64 - kSm2FieldLength, kSm2FieldLength, point + 1 + kSm2FieldLength);
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point);
    return KeyFromParams("SM2", build);
}

// An RSA public key from a blob: the modulus stands left-aligned, the exponent big-endian.
inline Pkey RsaKey(const RSAPUBLICKEYBLOB& blob)
{
    BIGNUM* n = BN_bin2bn(blob.Modulus, static_cast<int>(blob.BitLen / 8), nullptr);
    BIGNUM* e = BN_bin2bn(blob.PublicExponent, sizeof blob.PublicExponent, nullptr);
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
    Pkey key = KeyFromParams("RSA", build);
    BN_free(n);
    BN_free(e);
    return key;
}

// An SM2 signature blob as the DER SEQUENCE of r and s that OpenSSL verifies.
inline Bytes Sm2SignatureDer(const ECCSIGNATUREBLOB& signature)
{
    BIGNUM* r = BN_bin2bn(signature.r + 64 - kSm2FieldLength, kSm2FieldLength, nullptr);
    BIGNUM* s = BN_bin2bn(signature.s + 64 - kSm2FieldLength, kSm2FieldLength, nullptr);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, r, s);
    unsigned char* der = nullptr;
    const int derLength = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    Bytes out(der, der + (derLength > 0 ? derLength : 0));
    OPENSSL_free(der);
    return out;
}

// A standard SM2 signature (default identity, SM3 over Z and the message) checked by OpenSSL.
inline bool Sm2SignatureValid(const ECCPUBLICKEYBLOB& key, const Bytes& message,
                              const ECCSIGNATUREBLOB& signature)
{
    Pkey pkey = Sm2Key(key);
    if (!pkey) return false;
    const Bytes der = Sm2SignatureDer(signature);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> pctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
    EVP_PKEY_CTX_set1_id(pctx.get(), kSm2DefaultId, kSm2IdLength);
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
    return EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, pkey.get()) == 1 &&
           EVP_DigestVerify(md.get(), der.data(), der.size(), message.data(), message.size()) == 1;
}

// A PKCS#1 v1.5 signature over SHA-256 of the message, checked by OpenSSL.
inline bool RsaSha256SignatureValid(const RSAPUBLICKEYBLOB& key, const Bytes& message, const Bytes& signature)
{
    Pkey pkey = RsaKey(key);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    return EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) == 1 &&
           EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(), message.size()) ==
               1;
}

inline Bytes Digest(const EVP_MD* type, const Bytes& data)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &length, type, nullptr);
    out.resize(length);
    return out;
}

// A block cipher of OpenSSL's, with PKCS#7 padding or without; empty when OpenSSL refuses.
inline Bytes Cipher(const EVP_CIPHER* cipher, bool encrypt, const Bytes& key, const Bytes& iv,
                    const Bytes& data, bool padded)
{
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    const bool chained = EVP_CIPHER_get_iv_length(cipher) != 0;
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), chained ? iv.data() : nullptr,
                          encrypt ? 1 : 0) != 1)
        return {};
    EVP_CIPHER_CTX_set_padding(ctx.get(), padded ? 1 : 0);
    Bytes out(data.size() + 16);
    int length = 0, last = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &length, data.data(), static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + length, &last) != 1)
        return {};
    out.resize(static_cast<size_t>(length + last));
    return out;
}

// SM4 in ECB or CBC without padding.
inline Bytes Sm4(bool cbc, bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& data)
{
    return Cipher(cbc ? EVP_sm4_cbc() : EVP_sm4_ecb(), encrypt, key, iv, data, false);
}

// A number of an RSA pair and the field it fills: its place and width, big-endian.
struct RsaNumber {
    const char* name;
    size_t offset;
    int width;
};

// Writes each number of the pair into its field; false when one can't be read.
inline bool PutRsaNumbers(EVP_PKEY* pair, Bytes& record, std::initializer_list<RsaNumber> numbers)
{
    for (const RsaNumber& number : numbers) {
        BIGNUM* value = nullptr;
        if (EVP_PKEY_get_bn_param(pair, number.name, &value) != 1) return false;
        BN_bn2binpad(value, &record[number.offset], number.width);
        BN_clear_free(value);
    }
    return true;
}

// The key record of an RSA-1024 pair as the token imports it: modulus and exponent in 256-byte
// fields, each followed by its length, then d, p and q with theirs. Empty when a number of the
// pair can't be read.
inline Bytes Rsa1024KeyRecord(EVP_PKEY* pair)
{
    struct Length {
        size_t offset;
        ULONG value;
    };
    Bytes record(780, 0);
    if (!PutRsaNumbers(pair, record,
                       {{OSSL_PKEY_PARAM_RSA_N, 0, 128},
                        {OSSL_PKEY_PARAM_RSA_E, 260, 4},
                        {OSSL_PKEY_PARAM_RSA_D, 520, 128},
                        {OSSL_PKEY_PARAM_RSA_FACTOR1, 648, 64},
                        {OSSL_PKEY_PARAM_RSA_FACTOR2, 712, 64}}))
        return {};
    for (const Length& length : {Length{256, 128}, Length{516, 4}, Length{776, 256}})
        std::memcpy(&record[length.offset], &length.value, sizeof length.value);
    return record;
}

// An operation of an RSA public key with PKCS #1 v1.5 padding, by OpenSSL: its encryption, or its
// recovery of the data a signature carries. Empty when OpenSSL refuses.
inline Bytes RsaPublicPkcs1(const RSAPUBLICKEYBLOB& key, const Bytes& input, int (*init)(EVP_PKEY_CTX*),
                            int (*run)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t))
{
    Pkey rsa = RsaKey(key);
    if (!rsa) return {};
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(rsa.get(), nullptr));
    Bytes output(key.BitLen / 8);
    size_t length = output.size();
    if (init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        run(ctx.get(), output.data(), &length, input.data(), input.size()) != 1)
        return {};
    output.resize(length);
    return output;
}

// The data an RSA PKCS #1 v1.5 signature (block type 1) carries, recovered with the public key;
// empty when it is no such signature of that key.
inline Bytes RsaSignedData(const RSAPUBLICKEYBLOB& key, const Bytes& signature)
{
    return RsaPublicPkcs1(key, signature, EVP_PKEY_verify_recover_init, EVP_PKEY_verify_recover);
}

// The key block of an RSA-2048 pair as the token imports it after a wrapped key: n, d, p and q
// in fields of 256, 256, 128 and 128 bytes (the exponent is 65537), enciphered with SM4 in ECB
// under the session key. Empty when a number of the pair can't be read.
inline Bytes Rsa2048KeyBlock(EVP_PKEY* pair, const Bytes& sessionKey)
{
    Bytes block(768, 0);
    if (!PutRsaNumbers(pair, block,
                       {{OSSL_PKEY_PARAM_RSA_N, 0, 256},
                        {OSSL_PKEY_PARAM_RSA_D, 256, 256},
                        {OSSL_PKEY_PARAM_RSA_FACTOR1, 512, 128},
                        {OSSL_PKEY_PARAM_RSA_FACTOR2, 640, 128}}))
        return {};
    Bytes enciphered = Sm4(false, true, sessionKey, {}, block);
    OPENSSL_cleanse(block.data(), block.size());
    return enciphered;
}

// An SM2 key pair made by OpenSSL, as the private scalar and the public key blob.
struct Sm2Pair {
    Bytes d;
    ECCPUBLICKEYBLOB pub = {};
};

inline Sm2Pair NewSm2Pair()
{
    Sm2Pair pair;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_generate(ctx.get(), &raw) != 1) return pair;
    Pkey key(raw);
    BIGNUM* d = nullptr;
    uint8_t point[1 + 2 * kSm2FieldLength];
    size_t pointLength = 0;
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d);
    EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &pointLength);
    pair.d.resize(kSm2FieldLength);
    BN_bn2binpad(d, pair.d.data(), kSm2FieldLength);
    BN_clear_free(d);
    pair.pub.BitLen = 256;
    std::memcpy(pair.pub.XCoordinate + 32, point + 1, kSm2FieldLength);
    std::memcpy(pair.pub.YCoordinate + 32, point + 1 + kSm2FieldLength, kSm2FieldLength);
    return pair;
}

// A 16-byte session key wrapped under an RSA public key with PKCS #1 v1.5, as a caller wraps it;
// empty when OpenSSL refuses.
inline Bytes RsaWrap(const RSAPUBLICKEYBLOB& key, const Bytes& sessionKey)
{
    return RsaPublicPkcs1(key, sessionKey, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt);
}

// An SM2 signature of a 32-byte digest as it stands (no identity digest in front), checked by
// OpenSSL.
inline bool Sm2DigestSignatureValid(const ECCPUBLICKEYBLOB& key, const Bytes& digest,
                                    const ECCSIGNATUREBLOB& signature)
{
    Pkey pkey = Sm2Key(key);
    if (!pkey) return false;
    const Bytes der = Sm2SignatureDer(signature);
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
    return EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.data(), digest.size()) == 1;
}

// A session key encrypted by OpenSSL under an SM2 public key, laid out as an ECCCIPHERBLOB (C1 in
// the last 32 bytes of its coordinate fields, C3, then the length and C2); empty when OpenSSL
// refuses.
inline Bytes Sm2Wrap(const ECCPUBLICKEYBLOB& key, const Bytes& plain)
{
    Pkey sm2 = Sm2Key(key);
    if (!sm2) return {};
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(sm2.get(), nullptr));
    size_t derLength = 0;
    if (EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &derLength, plain.data(), plain.size()) != 1)
        return {};
    Bytes der(derLength);
    if (EVP_PKEY_encrypt(ctx.get(), der.data(), &derLength, plain.data(), plain.size()) != 1) return {};
    // OpenSSL writes SEQUENCE { x INTEGER, y INTEGER, C3 OCTET STRING, C2 OCTET STRING }.
    const unsigned char* at = der.data();
    STACK_OF(ASN1_TYPE)* fields = d2i_ASN1_SEQUENCE_ANY(nullptr, &at, static_cast<long>(derLength));
    if (!fields) return {};
    Bytes blob;
    if (sk_ASN1_TYPE_num(fields) == 4) {
        const ASN1_TYPE* x = sk_ASN1_TYPE_value(fields, 0);
        const ASN1_TYPE* y = sk_ASN1_TYPE_value(fields, 1);
        const ASN1_TYPE* c3 = sk_ASN1_TYPE_value(fields, 2);
        const ASN1_TYPE* c2 = sk_ASN1_TYPE_value(fields, 3);
        if (x->type == V_ASN1_INTEGER && y->type == V_ASN1_INTEGER && c3->type == V_ASN1_OCTET_STRING &&
            c2->type == V_ASN1_OCTET_STRING && ASN1_STRING_length(c3->value.octet_string) == 32) {
            const auto c2Length = static_cast<size_t>(ASN1_STRING_length(c2->value.octet_string));
            blob.assign(offsetof(ECCCIPHERBLOB, Cipher) + c2Length, 0);
            auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
            BIGNUM* bx = ASN1_INTEGER_to_BN(x->value.integer, nullptr);
            BIGNUM* by = ASN1_INTEGER_to_BN(y->value.integer, nullptr);
            BN_bn2binpad(bx, cipher->XCoordinate + 64 - kSm2FieldLength, kSm2FieldLength);
            BN_bn2binpad(by, cipher->YCoordinate + 64 - kSm2FieldLength, kSm2FieldLength);
            BN_free(bx);
            BN_free(by);
            std::memcpy(cipher->HASH, ASN1_STRING_get0_data(c3->value.octet_string), 32);
            cipher->CipherLen = static_cast<ULONG>(c2Length);
            std::memcpy(blob.data() + offsetof(ECCCIPHERBLOB, Cipher),
                        ASN1_STRING_get0_data(c2->value.octet_string), c2Length);
        }
    }
    sk_ASN1_TYPE_pop_free(fields, ASN1_TYPE_free);
    return blob;
}

}  // namespace yent::test
