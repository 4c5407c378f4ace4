#include "TokenCipher.h"

#include <openssl/crypto.h>

namespace yent::sim {

namespace {
constexpr size_t kSm4Block = 16;
constexpr size_t kDesBlock = 8;
constexpr size_t kMaxIv = 16;
}  // namespace

const EVP_CIPHER* TokenCipher::Find(uint8_t alg, uint8_t mode)
{
    const bool cbc = mode == kModeCbc;
    if (mode != kModeCbc && mode != kModeEcb) return nullptr;
    switch (alg) {
        case kAlgSm4:
            return cbc ? EVP_sm4_cbc() : EVP_sm4_ecb();
        case kAlgSm1:
            return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
        case kAlg3Des2Key:
            return cbc ? EVP_des_ede_cbc() : EVP_des_ede_ecb();
        default:
            return nullptr;
    }
}

size_t TokenCipher::BlockSize(uint8_t alg) { return alg == kAlg3Des2Key ? kDesBlock : kSm4Block; }

std::optional<std::vector<uint8_t>> TokenCipher::OneShot(const EVP_CIPHER* cipher, bool encrypt, bool pad,
                                                         std::span<const uint8_t> key,
                                                         std::span<const uint8_t> iv,
                                                         std::span<const uint8_t> data)
{
    if (!cipher || key.size() != static_cast<size_t>(EVP_CIPHER_get_key_length(cipher))) return std::nullopt;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return std::nullopt;
    uint8_t zeroIv[kMaxIv] = {};
    const uint8_t* ivBytes = iv.empty() ? zeroIv : iv.data();
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), ivBytes, encrypt ? 1 : 0) != 1)
        return std::nullopt;
    EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0);
    std::vector<uint8_t> out(data.size() + EVP_CIPHER_get_block_size(cipher));
    int written = 0;
    int tail = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &written, data.data(), static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + written, &tail) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        return std::nullopt;
    }
    out.resize(static_cast<size_t>(written + tail));
    return out;
}

std::optional<std::vector<uint8_t>> TokenCipher::CbcEncrypt(uint8_t alg, std::span<const uint8_t> key,
                                                            std::span<const uint8_t> data)
{
    return OneShot(Find(alg, kModeCbc), true, true, key, {}, data);
}

std::optional<std::vector<uint8_t>> TokenCipher::CbcDecrypt(uint8_t alg, std::span<const uint8_t> key,
                                                            std::span<const uint8_t> data)
{
    return OneShot(Find(alg, kModeCbc), false, true, key, {}, data);
}

std::optional<std::vector<uint8_t>> TokenCipher::EcbDecrypt(uint8_t alg, std::span<const uint8_t> key,
                                                            std::span<const uint8_t> data)
{
    return OneShot(Find(alg, kModeEcb), false, false, key, {}, data);
}

CipherCtx TokenCipher::Start(uint8_t alg, uint8_t mode, bool encrypt, std::span<const uint8_t> key,
                             std::span<const uint8_t> iv)
{
    const EVP_CIPHER* cipher = Find(alg, mode);
    if (!cipher || key.size() != static_cast<size_t>(EVP_CIPHER_get_key_length(cipher)) ||
        iv.size() < static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher)))
        return nullptr;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
        return nullptr;
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    return ctx;
}

std::optional<std::vector<uint8_t>> TokenCipher::Run(EVP_CIPHER_CTX* ctx, std::span<const uint8_t> data)
{
    std::vector<uint8_t> out(data.size() + kSm4Block);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out.data(), &written, data.data(), static_cast<int>(data.size())) != 1)
        return std::nullopt;
    out.resize(static_cast<size_t>(written));
    return out;
}

const EVP_MD* TokenDigest::Find(uint8_t alg)
{
    switch (alg) {
        case kAlgMd5:
            return EVP_md5();
        case kAlgSha1:
            return EVP_sha1();
        case kAlgSha256:
            return EVP_sha256();
        case kAlgSha512:
            return EVP_sha512();
        case kAlgSm3:
            return EVP_sm3();
        default:
            return nullptr;
    }
}

std::vector<uint8_t> TokenDigest::Of(const EVP_MD* md, std::span<const uint8_t> data)
{
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr) != 1) return {};
    out.resize(length);
    return out;
}

}  // namespace yent::sim
