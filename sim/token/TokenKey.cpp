#include "TokenKey.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace yent::sim {

namespace {

struct BnFree {
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
struct BnCtxFree {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct GroupFree {
    void operator()(EC_GROUP* group) const { EC_GROUP_free(group); }
};
struct PointFree {
    void operator()(EC_POINT* point) const { EC_POINT_free(point); }
};
struct SigFree {
    void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

constexpr size_t kUncompressedPointSize = 65;
constexpr uint8_t kUncompressedPoint = 0x04;
constexpr uint8_t kDerSequence = 0x30;
constexpr uint8_t kDerInteger = 0x02;
constexpr uint8_t kDerOctetString = 0x04;
constexpr size_t kSm3Size = 32;
constexpr int kRsa1024Bits = 1024;
constexpr int kRsa2048Bits = 2048;

Bn ToBn(std::span<const uint8_t> bytes)
{
    return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

bool ToFixed(const BIGNUM* bn, std::span<uint8_t> out)
{
    return BN_bn2binpad(bn, out.data(), static_cast<int>(out.size())) == static_cast<int>(out.size());
}

PkeyCtx ContextFor(EVP_PKEY* key) { return PkeyCtx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr)); }

void DerLength(std::vector<uint8_t>& out, size_t length)
{
    if (length < 0x80) {
        out.push_back(static_cast<uint8_t>(length));
    } else if (length <= 0xFF) {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(length));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(length >> 8));
        out.push_back(static_cast<uint8_t>(length));
    }
}

void DerItem(std::vector<uint8_t>& out, uint8_t tag, std::span<const uint8_t> content)
{
    out.push_back(tag);
    DerLength(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
}

void DerUnsigned(std::vector<uint8_t>& out, std::span<const uint8_t> value)
{
    size_t start = 0;
    while (start + 1 < value.size() && value[start] == 0) ++start;
    std::vector<uint8_t> content;
    if (value[start] & 0x80) content.push_back(0);
    content.insert(content.end(), value.begin() + static_cast<std::ptrdiff_t>(start), value.end());
    DerItem(out, kDerInteger, content);
}

// Reads one DER item of the given tag; its content goes to out.
bool DerTake(std::span<const uint8_t>& in, uint8_t tag, std::span<const uint8_t>& out)
{
    if (in.size() < 2 || in[0] != tag) return false;
    size_t length = in[1];
    size_t header = 2;
    if (length == 0x81 || length == 0x82) {
        const size_t count = length & 0x7F;
        if (in.size() < 2 + count) return false;
        length = 0;
        for (size_t i = 0; i < count; ++i) length = (length << 8) | in[2 + i];
        header += count;
    } else if (length >= 0x80) {
        return false;
    }
    if (in.size() - header < length) return false;
    out = in.subspan(header, length);
    in = in.subspan(header + length);
    return true;
}

bool DerCoordinate(std::span<const uint8_t> integer, std::vector<uint8_t>& out)
{
    while (integer.size() > kSm2CoordinateSize && integer[0] == 0) integer = integer.subspan(1);
    if (integer.size() > kSm2CoordinateSize) return false;
    out.insert(out.end(), kSm2CoordinateSize - integer.size(), 0);
    out.insert(out.end(), integer.begin(), integer.end());
    return true;
}

}  // namespace

std::optional<std::vector<uint8_t>> Sm2RawToDer(std::span<const uint8_t> raw)
{
    if (raw.size() < kSm2CipherOverhead || raw[0] != kUncompressedPoint) return std::nullopt;
    const auto x = raw.subspan(1, kSm2CoordinateSize);
    const auto y = raw.subspan(1 + kSm2CoordinateSize, kSm2CoordinateSize);
    const size_t messageSize = raw.size() - kSm2CipherOverhead;
    const auto c2 = raw.subspan(1 + 2 * kSm2CoordinateSize, messageSize);
    const auto c3 = raw.subspan(raw.size() - kSm3Size);
    std::vector<uint8_t> body;
    DerUnsigned(body, x);
    DerUnsigned(body, y);
    DerItem(body, kDerOctetString, c3);
    DerItem(body, kDerOctetString, c2);
    std::vector<uint8_t> der;
    DerItem(der, kDerSequence, body);
    return der;
}

std::optional<std::vector<uint8_t>> Sm2DerToRaw(std::span<const uint8_t> der)
{
    std::span<const uint8_t> body, x, y, c3, c2;
    if (!DerTake(der, kDerSequence, body) || !der.empty() || !DerTake(body, kDerInteger, x) ||
        !DerTake(body, kDerInteger, y) || !DerTake(body, kDerOctetString, c3) ||
        !DerTake(body, kDerOctetString, c2) || !body.empty() || c3.size() != kSm3Size)
        return std::nullopt;
    std::vector<uint8_t> raw{kUncompressedPoint};
    if (!DerCoordinate(x, raw) || !DerCoordinate(y, raw)) return std::nullopt;
    raw.insert(raw.end(), c2.begin(), c2.end());
    raw.insert(raw.end(), c3.begin(), c3.end());
    return raw;
}

std::unique_ptr<TokenKey> TokenKey::GenerateRsa(uint8_t alg)
{
    const int bits = alg == kAlgRsa2048 ? kRsa2048Bits : kRsa1024Bits;
    Pkey key(EVP_RSA_gen(static_cast<unsigned int>(bits)));
    if (!key) return nullptr;
    return std::unique_ptr<TokenKey>(new TokenKey(std::move(key), alg));
}

std::unique_ptr<TokenKey> TokenKey::GenerateSm2()
{
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_group_name(ctx.get(), "SM2") != 1 ||
        EVP_PKEY_keygen(ctx.get(), &raw) != 1)
        return nullptr;
    return std::unique_ptr<TokenKey>(new TokenKey(Pkey(raw), kAlgSm2));
}

std::unique_ptr<TokenKey> TokenKey::FromPem(const char* pem, bool sm2)
{
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem, -1));
    Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) return nullptr;
    if (!sm2) return std::unique_ptr<TokenKey>(new TokenKey(std::move(key), kAlgRsa1024));
    // A PEM key on the SM2 curve may load as a plain EC key; rebuild it as an SM2 key from d.
    BIGNUM* d = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) return nullptr;
    Bn owned(d);
    uint8_t scalar[kSm2CoordinateSize];
    if (!ToFixed(owned.get(), scalar)) return nullptr;
    auto result = Sm2FromPrivate(scalar);
    OPENSSL_cleanse(scalar, sizeof scalar);
    return result;
}

std::unique_ptr<TokenKey> TokenKey::Sm2FromPrivate(std::span<const uint8_t> d)
{
    if (d.size() != kSm2CoordinateSize) return nullptr;
    std::unique_ptr<EC_GROUP, GroupFree> group(EC_GROUP_new_by_curve_name(NID_sm2));
    Bn scalar = ToBn(d);
    BnCtx bnCtx(BN_CTX_new());
    if (!group || !scalar || !bnCtx) return nullptr;
    // d must lie in [1, n - 2].
    Bn limit(BN_dup(EC_GROUP_get0_order(group.get())));
    if (!limit || !BN_sub_word(limit.get(), 1) || BN_is_zero(scalar.get()) ||
        BN_cmp(scalar.get(), limit.get()) >= 0)
        return nullptr;
    std::unique_ptr<EC_POINT, PointFree> point(EC_POINT_new(group.get()));
    uint8_t pub[kUncompressedPointSize];
    if (!point || EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, bnCtx.get()) != 1 ||
        EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, pub, sizeof pub,
                           bnCtx.get()) != sizeof pub)
        return nullptr;

    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    char group_name[] = "SM2";
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group_name, 0) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get()) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub) != 1)
        return nullptr;
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1)
        return nullptr;
    return std::unique_ptr<TokenKey>(new TokenKey(Pkey(raw), kAlgSm2));
}

std::unique_ptr<TokenKey> TokenKey::RsaFromParts(std::span<const uint8_t> n, std::span<const uint8_t> e,
                                                 std::span<const uint8_t> d, std::span<const uint8_t> p,
                                                 std::span<const uint8_t> q)
{
    Bn bnN = ToBn(n), bnE = ToBn(e), bnD = ToBn(d), bnP = ToBn(p), bnQ = ToBn(q);
    Bn dmp1(BN_new()), dmq1(BN_new()), iqmp(BN_new()), p1(BN_new()), q1(BN_new());
    BnCtx bnCtx(BN_CTX_new());
    if (!bnN || !bnE || !bnD || !bnP || !bnQ || !dmp1 || !dmq1 || !iqmp || !p1 || !q1 || !bnCtx)
        return nullptr;
    if (BN_is_zero(bnP.get()) || BN_is_zero(bnQ.get()) || !BN_sub(p1.get(), bnP.get(), BN_value_one()) ||
        !BN_sub(q1.get(), bnQ.get(), BN_value_one()) ||
        !BN_mod(dmp1.get(), bnD.get(), p1.get(), bnCtx.get()) ||
        !BN_mod(dmq1.get(), bnD.get(), q1.get(), bnCtx.get()) ||
        !BN_mod_inverse(iqmp.get(), bnQ.get(), bnP.get(), bnCtx.get()))
        return nullptr;

    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bnN.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bnE.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, bnD.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, bnP.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, bnQ.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get()) != 1)
        return nullptr;
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1)
        return nullptr;
    Pkey key(raw);
    const int bits = EVP_PKEY_get_bits(key.get());
    if (bits != kRsa1024Bits && bits != kRsa2048Bits) return nullptr;
    // A key whose parts do not belong together is refused, as a real token's import check does.
    PkeyCtx check = ContextFor(key.get());
    if (!check || EVP_PKEY_check(check.get()) != 1) return nullptr;
    const uint8_t alg = bits == kRsa2048Bits ? kAlgRsa2048 : kAlgRsa1024;
    return std::unique_ptr<TokenKey>(new TokenKey(std::move(key), alg));
}

size_t TokenKey::ModulusSize() const
{
    return IsSm2() ? 0 : static_cast<size_t>(EVP_PKEY_get_size(m_key.get()));
}

std::vector<uint8_t> TokenKey::PublicBlob() const
{
    if (IsSm2()) {
        uint8_t pub[kUncompressedPointSize];
        size_t length = 0;
        if (EVP_PKEY_get_octet_string_param(m_key.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &length) !=
                1 ||
            length != sizeof pub)
            return {};
        return std::vector<uint8_t>(pub + 1, pub + sizeof pub);
    }
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(m_key.get(), OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(m_key.get(), OSSL_PKEY_PARAM_RSA_E, &e);
    Bn ownedN(n), ownedE(e);
    std::vector<uint8_t> blob(ModulusSize() + kRsaExponentSize);
    if (!n || !e || !ToFixed(n, std::span(blob).first(ModulusSize())) ||
        !ToFixed(e, std::span(blob).last(kRsaExponentSize)))
        return {};
    return blob;
}

std::optional<std::vector<uint8_t>> TokenKey::Sm2SignDigest(std::span<const uint8_t> digest) const
{
    PkeyCtx ctx = ContextFor(m_key.get());
    if (!IsSm2() || digest.size() != kSm3Size || !ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sm3()) != 1)
        return std::nullopt;
    size_t length = 0;
    if (EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), digest.size()) != 1) return std::nullopt;
    std::vector<uint8_t> der(length);
    if (EVP_PKEY_sign(ctx.get(), der.data(), &length, digest.data(), digest.size()) != 1) return std::nullopt;
    const uint8_t* cursor = der.data();
    std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length)));
    std::vector<uint8_t> rs(2 * kSm2CoordinateSize);
    if (!sig || !ToFixed(ECDSA_SIG_get0_r(sig.get()), std::span(rs).first(kSm2CoordinateSize)) ||
        !ToFixed(ECDSA_SIG_get0_s(sig.get()), std::span(rs).last(kSm2CoordinateSize)))
        return std::nullopt;
    return rs;
}

std::optional<std::vector<uint8_t>> TokenKey::Sm2Decrypt(std::span<const uint8_t> cipher) const
{
    auto der = Sm2RawToDer(cipher);
    PkeyCtx ctx = ContextFor(m_key.get());
    if (!IsSm2() || !der || !ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1) return std::nullopt;
    size_t length = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &length, der->data(), der->size()) != 1) return std::nullopt;
    std::vector<uint8_t> plain(length);
    if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &length, der->data(), der->size()) != 1)
        return std::nullopt;
    plain.resize(length);
    return plain;
}

std::optional<std::vector<uint8_t>> TokenKey::RsaRaw(std::span<const uint8_t> block) const
{
    PkeyCtx ctx = ContextFor(m_key.get());
    if (IsSm2() || block.size() != ModulusSize() || !ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1)
        return std::nullopt;
    std::vector<uint8_t> out(ModulusSize());
    size_t length = out.size();
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &length, block.data(), block.size()) != 1)
        return std::nullopt;
    out.resize(length);
    return out;
}

std::optional<std::vector<uint8_t>> TokenKey::RsaDecrypt(std::span<const uint8_t> cipher) const
{
    PkeyCtx ctx = ContextFor(m_key.get());
    if (IsSm2() || cipher.size() != ModulusSize() || !ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
        return std::nullopt;
    std::vector<uint8_t> out(ModulusSize());
    size_t length = out.size();
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &length, cipher.data(), cipher.size()) != 1)
        return std::nullopt;
    out.resize(length);
    return out;
}

std::optional<std::vector<uint8_t>> TokenKey::RsaSign(std::span<const uint8_t> input, const EVP_MD* md) const
{
    PkeyCtx ctx = ContextFor(m_key.get());
    if (IsSm2() || !ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        (md && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1))
        return std::nullopt;
    std::vector<uint8_t> out(ModulusSize());
    size_t length = out.size();
    if (EVP_PKEY_sign(ctx.get(), out.data(), &length, input.data(), input.size()) != 1) return std::nullopt;
    out.resize(length);
    return out;
}

}  // namespace yent::sim
