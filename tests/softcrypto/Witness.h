// What the host cryptography tests share: hex text, seeded random data cut into random pieces,
// and OpenSSL's EVP algorithms as the independent witness.
#pragma once

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline Bytes FromHex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string ToHex(const uint8_t* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

inline Bytes RandomBytes(std::mt19937& rng, size_t n)
{
    Bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// Piece lengths that add up to total, each from 0 to maxPiece.
inline std::vector<size_t> RandomCuts(std::mt19937& rng, size_t total, size_t maxPiece)
{
    std::vector<size_t> cuts;
    while (total > 0) {
        const size_t piece = std::min(total, static_cast<size_t>(rng() % (maxPiece + 1)));
        cuts.push_back(piece);
        total -= piece;
    }
    return cuts;
}

// The legacy provider holds single DES and RC4 in OpenSSL 3.
inline void LoadWitnessProviders()
{
    static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
    (void)legacy;
    (void)standard;
}

// One EVP cipher run over the whole input (with PKCS padding for block ciphers).
inline Bytes EvpCipher(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& in,
                       bool encrypt, bool* ok = nullptr)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 32);
    int n1 = 0, n2 = 0;
    bool good = EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                                  encrypt ? 1 : 0) == 1 &&
                EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
                EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (ok) *ok = good;
    out.resize(good ? n1 + n2 : 0);
    return out;
}

inline Bytes EvpDigest(const EVP_MD* md, const Bytes& in)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
}
