#include "TestHost.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "TokenBytes.h"
#include "common/IssuerValues.h"

namespace yent::sim::test {

namespace {

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
struct BldFree {
    void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct BnFree {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};

Pkey FromData(const char* type, OSSL_PARAM_BLD* bld)
{
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return Pkey(key);
}

std::vector<uint8_t> Md5(std::span<const uint8_t> data) { return TokenDigest::Md5(data); }

}  // namespace

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::vector<uint8_t> Hex(const char* hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return out;
}

Pkey Sm2PublicKey(std::span<const uint8_t> xy)
{
    std::vector<uint8_t> point{0x04};
    Append(point, xy);
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
    char group[] = "SM2";
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    return FromData("SM2", bld.get());
}

Pkey RsaPublicKey(std::span<const uint8_t> modulus, std::span<const uint8_t> exponent)
{
    std::unique_ptr<BIGNUM, BnFree> n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
    std::unique_ptr<BIGNUM, BnFree> e(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
    return FromData("RSA", bld.get());
}

bool Sm2VerifyDigest(EVP_PKEY* key, std::span<const uint8_t> digest, std::span<const uint8_t> rs)
{
    if (rs.size() != 64) return false;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int derLength = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    const bool ok =
        ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sm3()) == 1 &&
        EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(derLength), digest.data(), digest.size()) == 1;
    OPENSSL_free(der);
    return ok;
}

std::vector<uint8_t> RsaPublicRaw(EVP_PKEY* key, std::span<const uint8_t> block)
{
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    std::vector<uint8_t> out(static_cast<size_t>(EVP_PKEY_get_size(key)));
    size_t length = out.size();
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), out.data(), &length, block.data(), block.size()) != 1)
        return {};
    out.resize(length);
    return out;
}

std::vector<uint8_t> Sm2Encrypt(EVP_PKEY* key, std::span<const uint8_t> plain)
{
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    size_t length = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &length, plain.data(), plain.size()) != 1)
        return {};
    std::vector<uint8_t> der(length);
    if (EVP_PKEY_encrypt(ctx.get(), der.data(), &length, plain.data(), plain.size()) != 1) return {};
    der.resize(length);
    return Sm2DerToRaw(der).value_or(std::vector<uint8_t>{});
}

std::vector<uint8_t> RsaEncrypt(EVP_PKEY* key, std::span<const uint8_t> plain)
{
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    std::vector<uint8_t> out(static_cast<size_t>(EVP_PKEY_get_size(key)));
    size_t length = out.size();
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), out.data(), &length, plain.data(), plain.size()) != 1)
        return {};
    out.resize(length);
    return out;
}

Reply TestHost::Plain(uint8_t ins, uint8_t p1, uint8_t p2, std::span<const uint8_t> data, uint16_t le)
{
    std::vector<uint8_t> frame{0xB0, ins, p1, p2};
    AppendBE16(frame, static_cast<uint16_t>(data.size()));
    AppendBE16(frame, le);
    Append(frame, data);
    const auto reply = Exchange(frame);
    Reply out;
    out.frameSize = reply.size();
    if (reply.size() < 4) return out;
    out.sw = static_cast<uint16_t>((reply[0] << 8) | reply[1]);
    out.data.assign(reply.begin() + 4, reply.end());
    return out;
}

Reply TestHost::Secure(uint8_t ins, uint8_t p1, uint8_t p2, std::span<const uint8_t> data, uint16_t le)
{
    std::vector<uint8_t> plain;
    AppendBE16(plain, m_counter);
    AppendBE16(plain, static_cast<uint16_t>(data.size()));
    Append(plain, data);
    const auto cipher = TokenCipher::CbcEncrypt(m_alg, m_sessionKey, plain).value_or(std::vector<uint8_t>{});
    std::vector<uint8_t> frame{0xB4, ins, p1, p2};
    AppendBE16(frame, static_cast<uint16_t>(cipher.size()));
    AppendBE16(frame, le);
    Append(frame, cipher);
    const auto reply = Exchange(frame);
    Reply out;
    out.frameSize = reply.size();
    if (reply.size() < 4) return out;
    out.sw = static_cast<uint16_t>((reply[0] << 8) | reply[1]);
    if (reply.size() == 4) return out;
    const auto body = TokenCipher::CbcDecrypt(m_alg, m_sessionKey, std::span(reply).subspan(4));
    if (!body || body->size() < 4) {
        out.sw = 0;
        return out;
    }
    m_counter = static_cast<uint16_t>(((*body)[0] << 8) | (*body)[1]);
    out.data.assign(body->begin() + 4, body->end());
    return out;
}

uint16_t TestHost::Open()
{
    const Reply info = Plain(0x04, 0, 0, {}, 288);
    if (info.sw != 0x9000 || info.data.size() != 288) return info.sw;
    m_alg = info.data[214];
    m_button = info.data[229] == 2;
    const Reply serial = Plain(0x04, 3, 0, {}, 16);
    if (serial.sw != 0x9000) return serial.sw;
    const auto derived = TokenCipher::CbcEncrypt(m_alg, provisioned::kMasterKey, Md5(serial.data));
    if (!derived) return 0;
    std::copy_n(derived->begin(), m_authKey.size(), m_authKey.begin());
    const Reply challenge = Plain(0x10, 0, 0, {}, 16);
    if (challenge.sw != 0x9000) return challenge.sw;
    const auto answer = TokenCipher::CbcEncrypt(m_alg, m_authKey, challenge.data);
    return Plain(0x10, 1, 0, answer.value_or(std::vector<uint8_t>{}), 0).sw;
}

uint16_t TestHost::StartSession()
{
    const bool sm2 = m_alg == kAlgSm4;
    const Reply exported = Plain(0x07, 0, 0, {}, sm2 ? 128 : 260);
    if (exported.sw != 0x9000) return exported.sw;
    const size_t keySize = sm2 ? 64 : 132;
    const std::span<const uint8_t> all(exported.data);
    const auto tokenKey = all.first(keySize);
    const auto signature = all.subspan(keySize);
    std::vector<uint8_t> signedPart(std::begin(provisioned::kProductTag), std::end(provisioned::kProductTag));
    Append(signedPart, tokenKey);

    Pkey wrapKey;
    if (sm2) {
        std::vector<uint8_t> maker(std::begin(provisioned::kMakerSm2PublicX),
                                   std::end(provisioned::kMakerSm2PublicX));
        Append(maker, provisioned::kMakerSm2PublicY);
        Pkey makerKey = Sm2PublicKey(maker);
        m_makerSignatureValid =
            Sm2VerifyDigest(makerKey.get(), TokenDigest::Of(EVP_sm3(), signedPart), signature);
        wrapKey = Sm2PublicKey(tokenKey);
    } else {
        std::vector<uint8_t> exponent;
        AppendBE32(exponent, provisioned::kMakerRsaExponent);
        Pkey makerKey = RsaPublicKey(provisioned::kMakerRsaModulus, exponent);
        const auto digest = TokenDigest::Of(EVP_sha1(), signedPart);
        PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, makerKey.get(), nullptr));
        m_makerSignatureValid =
            ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) == 1 &&
            EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
        wrapKey = RsaPublicKey(tokenKey.first(128), tokenKey.subspan(128));
    }
    // A token whose key the maker did not sign gets no session key.
    if (!m_makerSignatureValid || !wrapKey) return 0;
    std::vector<uint8_t> session(16);
    RAND_bytes(session.data(), 16);
    const auto enciphered =
        TokenCipher::CbcEncrypt(m_alg, m_authKey, session).value_or(std::vector<uint8_t>{});
    const auto wrapped = sm2 ? Sm2Encrypt(wrapKey.get(), enciphered) : RsaEncrypt(wrapKey.get(), enciphered);
    const uint16_t status = Plain(0x0A, 0, 0, wrapped, 0).sw;
    if (status == 0x9000) {
        m_sessionKey = session;
        m_counter = static_cast<uint16_t>((session[0] << 8) | session[1]);
    }
    return status;
}

uint16_t TestHost::Challenge(uint8_t ins, uint8_t p2, std::array<uint8_t, 16>& challenge, Pkey& key)
{
    const uint8_t zero[2] = {};
    const Reply reply = Secure(ins, 0, p2, zero, 148);
    if (reply.sw != 0x9000 || reply.data.size() != 148) return reply.sw;
    std::copy_n(reply.data.begin(), 16, challenge.begin());
    key = RsaPublicKey(std::span(reply.data).subspan(16, 128), std::span(reply.data).subspan(144, 4));
    return reply.sw;
}

uint16_t TestHost::VerifyPin(uint8_t pinType, const std::string& pin)
{
    std::array<uint8_t, 16> challenge{};
    Pkey key;
    if (const uint16_t status = Challenge(0x18, m_button ? pinType : 0, challenge, key); status != 0x9000)
        return status;
    std::vector<uint8_t> input = Md5(Bytes(pin));
    Append(input, challenge);
    std::vector<uint8_t> data{0, 0};
    Append(data, RsaEncrypt(key.get(), Md5(input)));
    m_code = {};
    const Reply reply = Secure(0x18, 1, m_button ? 0 : pinType, data, 16);
    if (reply.sw == 0x9000 && reply.data.size() == 16) std::copy_n(reply.data.begin(), 16, m_code.begin());
    return reply.sw;
}

uint16_t TestHost::ChangePin(uint8_t pinType, const std::string& oldPin, const std::string& newPin)
{
    std::array<uint8_t, 16> challenge{};
    Pkey key;
    if (const uint16_t status = Challenge(0x16, m_button ? pinType : 0, challenge, key); status != 0x9000)
        return status;
    std::vector<uint8_t> input = Md5(Bytes(oldPin));
    Append(input, challenge);
    std::vector<uint8_t> block = Md5(input);
    Append(block, Md5(Bytes(newPin)));
    std::vector<uint8_t> data{0, 0};
    Append(data, RsaEncrypt(key.get(), block));
    m_code = {};
    return Secure(0x16, 1, m_button ? 0 : pinType, data, 0).sw;
}

std::vector<uint8_t> TestHost::Authorised(uint16_t id) const
{
    std::vector<uint8_t> prefix(m_code.begin(), m_code.end());
    AppendBE16(prefix, 0);
    AppendBE16(prefix, id);
    return prefix;
}

}  // namespace yent::sim::test
