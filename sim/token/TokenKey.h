// One asymmetric key pair held by the simulated token (RSA-1024, RSA-2048 or SM2), with the
// private-key operations the token performs and the public-key form it exports.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <openssl/evp.h>

#include "TokenCipher.h"

namespace yent::sim {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline constexpr size_t kSm2CoordinateSize = 32;
inline constexpr size_t kSm2CipherOverhead = 97;  // 04 || x1 || y1 || C3 around the message
inline constexpr size_t kRsaExponentSize = 4;

class TokenKey {
public:
    static std::unique_ptr<TokenKey> GenerateRsa(uint8_t alg);
    static std::unique_ptr<TokenKey> GenerateSm2();
    static std::unique_ptr<TokenKey> FromPem(const char* pem, bool sm2);
    // An SM2 key from its private scalar d (32 bytes, big-endian).
    static std::unique_ptr<TokenKey> Sm2FromPrivate(std::span<const uint8_t> d);
    // An RSA key from its parts (big-endian); nullptr unless they form a consistent key.
    static std::unique_ptr<TokenKey> RsaFromParts(std::span<const uint8_t> n, std::span<const uint8_t> e,
                                                  std::span<const uint8_t> d, std::span<const uint8_t> p,
                                                  std::span<const uint8_t> q);

    uint8_t Alg() const { return m_alg; }
    bool IsSm2() const { return m_alg == kAlgSm2; }
    size_t ModulusSize() const;
    EVP_PKEY* Get() const { return m_key.get(); }

    // RSA: modulus || 4-byte exponent; SM2: X || Y (32 bytes each).
    std::vector<uint8_t> PublicBlob() const;

    // SM2 signature of a 32-byte digest used directly as e: r || s, 32 bytes each.
    std::optional<std::vector<uint8_t>> Sm2SignDigest(std::span<const uint8_t> digest) const;
    // SM2 decryption of 04 || x1 || y1 || C2 || C3.
    std::optional<std::vector<uint8_t>> Sm2Decrypt(std::span<const uint8_t> cipher) const;
    // The raw RSA private operation on a block of the modulus length.
    std::optional<std::vector<uint8_t>> RsaRaw(std::span<const uint8_t> block) const;
    // PKCS #1 v1.5 type 2 decryption.
    std::optional<std::vector<uint8_t>> RsaDecrypt(std::span<const uint8_t> cipher) const;
    // PKCS #1 v1.5 type 1 signature; with md the input is that digest and a DigestInfo is added.
    std::optional<std::vector<uint8_t>> RsaSign(std::span<const uint8_t> input, const EVP_MD* md) const;

private:
    TokenKey(Pkey key, uint8_t alg) : m_key(std::move(key)), m_alg(alg) {}

    Pkey m_key;
    uint8_t m_alg;
};

// SM2 ciphertext from its raw form 04 || x1 || y1 || C2 || C3 to the DER structure OpenSSL
// takes (x, y, C3, C2), and back.
std::optional<std::vector<uint8_t>> Sm2RawToDer(std::span<const uint8_t> raw);
std::optional<std::vector<uint8_t>> Sm2DerToRaw(std::span<const uint8_t> der);

}  // namespace yent::sim
