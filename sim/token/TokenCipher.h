// The simulated token's symmetric cryptography and digests, on OpenSSL's EVP layer: the one-shot
// ciphers of secure messaging and authentication, and the streaming cipher and hash states that
// the token keeps between commands.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <openssl/evp.h>

namespace yent::sim {

// The token's one-byte algorithm identifiers.
inline constexpr uint8_t kAlgRsa1024 = 1;
inline constexpr uint8_t kAlg3Des2Key = 3;
inline constexpr uint8_t kAlg3Des3Key = 4;
inline constexpr uint8_t kAlgRsa2048 = 7;
inline constexpr uint8_t kAlgMd5 = 10;
inline constexpr uint8_t kAlgSha1 = 11;
inline constexpr uint8_t kAlgSha256 = 12;
inline constexpr uint8_t kAlgSha512 = 13;
inline constexpr uint8_t kAlgSm1 = 16;
inline constexpr uint8_t kAlgSm2 = 17;
inline constexpr uint8_t kAlgSm3 = 18;
inline constexpr uint8_t kAlgSm4 = 19;

inline constexpr uint8_t kModeEcb = 1;
inline constexpr uint8_t kModeCbc = 2;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

class TokenCipher {
public:
    // The cipher for a token algorithm and mode, or nullptr. SM1 is not published: the token
    // runs AES-128 (the same key and block size) under that identifier.
    static const EVP_CIPHER* Find(uint8_t alg, uint8_t mode);
    static size_t BlockSize(uint8_t alg);

    // CBC with an all-zero IV and PKCS #7 padding: secure messaging, external authentication
    // and the session key's own encipherment.
    static std::optional<std::vector<uint8_t>> CbcEncrypt(uint8_t alg, std::span<const uint8_t> key,
                                                          std::span<const uint8_t> data);
    static std::optional<std::vector<uint8_t>> CbcDecrypt(uint8_t alg, std::span<const uint8_t> key,
                                                          std::span<const uint8_t> data);

    // ECB without padding (the private-key envelopes of key-pair import).
    static std::optional<std::vector<uint8_t>> EcbDecrypt(uint8_t alg, std::span<const uint8_t> key,
                                                          std::span<const uint8_t> data);

    // A streaming cipher without padding; the host keeps the block bookkeeping.
    static CipherCtx Start(uint8_t alg, uint8_t mode, bool encrypt, std::span<const uint8_t> key,
                           std::span<const uint8_t> iv);
    static std::optional<std::vector<uint8_t>> Run(EVP_CIPHER_CTX* ctx, std::span<const uint8_t> data);

private:
    static std::optional<std::vector<uint8_t>> OneShot(const EVP_CIPHER* cipher, bool encrypt, bool pad,
                                                       std::span<const uint8_t> key,
                                                       std::span<const uint8_t> iv,
                                                       std::span<const uint8_t> data);
};

class TokenDigest {
public:
    static const EVP_MD* Find(uint8_t alg);
    static std::vector<uint8_t> Of(const EVP_MD* md, std::span<const uint8_t> data);
    static std::vector<uint8_t> Md5(std::span<const uint8_t> data) { return Of(EVP_md5(), data); }
};

}  // namespace yent::sim
