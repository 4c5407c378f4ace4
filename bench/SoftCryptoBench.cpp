// Speed of the host cryptography against OpenSSL's, both in this one process: for each
// algorithm the two run in turns, round after round, and the median of the per-round ratios is
// printed as "ratio NAME VALUE" (above 1: ours is faster).
#include <windows.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "softcrypto/SoftCrypto.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Work = std::function<bool()>;

// An odd count, so that the median is one measured value: of 31 sorted ratios, index 15 has
// fifteen on either side.
constexpr int kRounds = 31;
constexpr size_t kBulkBytes = 1 << 20;

// Seconds on the performance counter. Only the difference between two calls means anything.
double Now()
{
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(count.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Seconds for repeats runs of work; negative when a run failed.
double Time(const Work& work, int repeats)
{
    const double start = Now();
    for (int i = 0; i < repeats; ++i) {
        // The first failed run ends the timing, so that no time is reported for work that was only
        // partly done.
        if (!work()) return -1;
    }
    return Now() - start;
}

// Ours and theirs take turns (the one that starts changes every round), so that what else the
// machine does weighs on both alike; the ratio of each pair of runs counts, their median is shown.
void Compare(const char* name, const Work& ours, const Work& theirs, int repeats, double unitsPerRun,
             const char* unit)
{
    // The results are dropped here: a failure that lasts comes up again in the first round and is
    // reported there.
    Time(ours, 1);  // warm caches and tables
    Time(theirs, 1);
    std::vector<double> ratios, oursTimes, theirsTimes;
    for (int round = 0; round < kRounds; ++round) {
        double a = 0, b = 0;
        if (round % 2 == 0) {
            a = Time(ours, repeats);
            b = Time(theirs, repeats);
        } else {
            b = Time(theirs, repeats);
            a = Time(ours, repeats);
        }
        // Zero counts as a failure too, since a is the divisor below. One bad round gives up the
        // whole comparison: the "failed" line then takes the place of both the speed and the ratio
        // line.
        if (a <= 0 || b <= 0) {
            std::printf("failed %s\n", name);
            return;
        }
        // Their time over ours: 3 ms against our 2 ms gives 1.5.
        ratios.push_back(b / a);
        oursTimes.push_back(a);
        theirsTimes.push_back(b);
    }
    // Takes its vector by value, so that sorting leaves the caller's rounds in their order.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    // The units done in one timed stretch: 8 repeats of one operation make 8, one pass over 1 MiB
    // makes 1.
    const double perRun = repeats * unitsPerRun;
    std::printf("speed %s ours %.1f %s/s openssl %.1f %s/s\n", name, perRun / median(oursTimes), unit,
                perRun / median(theirsTimes), unit);
    // This is the median of the ratios, not the ratio of the two medians, so it can differ
    // slightly from the quotient of the speeds printed above.
    std::printf("ratio %s %.2f\n", name, median(ratios));
    std::fflush(stdout);
}

// Keeps the low byte of each generator output. The generator is passed by reference and moves on,
// so the order of the calls decides which bytes each caller gets.
Bytes Random(std::mt19937& rng, size_t n)
{
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// Setting up the context belongs to the measured work, as it does in TheirHash, so both sides pay
// for it.
bool OurHash(uint8_t hashId, const Bytes& data)
{
    HASH_CTX* ctx = nullptr;
    uint8_t digest[KV_MAX_DIGEST_LENGTH];
    uint32_t length = 0;
    return Hash_Init(&ctx, hashId) == KV_ERR_OK &&
           Hash_Update(ctx, static_cast<uint32_t>(data.size()), data.data()) == KV_ERR_OK &&
           Hash_Final(ctx, &length, digest) == KV_ERR_OK;
}

bool TheirHash(const EVP_MD* md, const Bytes& data)
{
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The outcome is collected first, so that the context is freed on success and on failure
    // alike.
    const bool ok = EVP_DigestInit_ex(ctx, md, nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, data.data(), data.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx, digest, &length) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// The final call writes right behind the a bytes that the update produced, so out needs room for
// the data and for what the final call adds.
bool OurCipher(uint8_t algId, uint32_t mode, const Bytes& key, const Bytes& iv, const Bytes& data, Bytes& out)
{
    SYMKEY_CTX* ctx = nullptr;
    uint32_t a = 0, b = 0;
    return SymEncryptInit(iv.data(), key.data(), &ctx, algId, mode) == KV_ERR_OK &&
           SymKeyUpdate(ctx, data.data(), static_cast<uint32_t>(data.size()), out.data(), &a) == KV_ERR_OK &&
           SymKeyFinal(ctx, out.data() + a, &b) == KV_ERR_OK;
}

// OpenSSL pads by default, so data that fills its last block gains a whole further one: 1048576
// bytes become 1048592 with SM4 and 1048584 with DES.
bool TheirCipher(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& data, Bytes& out)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int a = 0, b = 0;
    const bool ok = EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data()) == 1 &&
                    EVP_EncryptUpdate(ctx, out.data(), &a, data.data(), static_cast<int>(data.size())) == 1 &&
                    EVP_EncryptFinal_ex(ctx, out.data() + a, &b) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

void BenchHashes(const Bytes& data)
{
    const double mib = static_cast<double>(data.size()) / (1 << 20);
    Compare(
        "sm3", [&] { return OurHash(KV_ALG_SM3, data); }, [&] { return TheirHash(EVP_sm3(), data); }, 1, mib,
        "MiB");
    Compare(
        "md5", [&] { return OurHash(KV_ALG_MD5, data); }, [&] { return TheirHash(EVP_md5(), data); }, 1, mib,
        "MiB");
}

void BenchCiphers(std::mt19937& rng, const Bytes& data)
{
    struct Case {
        const char* name;
        uint8_t algId;
        uint32_t mode;
        const EVP_CIPHER* (*evp)();
        int repeats;
    };
    const Case cases[] = {
        {"sm4-cbc", KV_ALG_SM4, KV_MODE_CBC, EVP_sm4_cbc, 1},
        {"sm4-ecb", KV_ALG_SM4, KV_MODE_ECB, EVP_sm4_ecb, 1},
        {"3des-cbc", KV_ALG_3DES_3KEY, KV_MODE_CBC, EVP_des_ede3_cbc, 1},
        {"des-cbc", KV_ALG_DES, KV_MODE_CBC, EVP_des_cbc, 1},
    };
    const double mib = static_cast<double>(data.size()) / (1 << 20);
    for (const Case& c : cases) {
        // 24 bytes serve the longest key here, three-key 3DES; OpenSSL reads only the first 16 for
        // SM4 and the first 8 for DES.
        const Bytes key = Random(rng, 24);
        const Bytes iv = Random(rng, 16);
        // The 32 spare bytes take the padding block. Both buffers start out zeroed, so the bytes
        // behind the ciphertext are equal and the whole vectors can be compared.
        Bytes ours(data.size() + 32), theirs(data.size() + 32);
        // One untimed run on each side, to see that both compute the same thing. A mismatch is
        // only printed; the timing still follows.
        OurCipher(c.algId, c.mode, key, iv, data, ours);
        TheirCipher(c.evp(), key, iv, data, theirs);
        if (ours != theirs) std::printf("mismatch %s\n", c.name);
        Compare(
            c.name, [&] { return OurCipher(c.algId, c.mode, key, iv, data, ours); },
            [&] { return TheirCipher(c.evp(), key, iv, data, theirs); }, c.repeats, mib, "MiB");
    }
}

// The uncompressed public point 04 || X || Y of an SM2 key.
bool Sm2PublicKey(EVP_PKEY* pkey, KV_SM2_PUBKEY& key)
{
    // One format byte and two coordinates of 32 bytes. A compressed point would have 33 bytes and
    // is refused by the length check.
    uint8_t point[65];
    size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length) != 1 ||
        length != sizeof point) {
        return false;
    }
    std::memcpy(key.X, point + 1, 32);
    std::memcpy(key.Y, point + 33, 32);
    return true;
}

// r || s from a DER signature with two positive INTEGERs of at most 32 bytes.
bool RawSignature(const uint8_t* der, size_t length, uint8_t* rs)
{
    // The zeros become the leading bytes of an integer shorter than 32 bytes.
    std::memset(rs, 0, 64);
    // Skips the SEQUENCE tag and its one length byte; two integers of at most 35 encoded bytes
    // each stay below 128, where one length byte is enough.
    size_t at = 2;
    for (int part = 0; part < 2; ++part) {
        if (at + 2 > length || der[at] != 0x02) return false;
        size_t n = der[at + 1];
        const uint8_t* value = der + at + 2;
        at += 2 + n;
        while (n > 32 && *value == 0) ++value, --n;
        if (n > 32 || at > length) return false;
        // Aligned to the right: an s of 31 bytes goes to offset 32 + 32 - 31 = 33 and leaves
        // rs[32] zero.
        std::memcpy(rs + part * 32 + 32 - n, value, n);
    }
    return true;
}

void BenchSm2(std::mt19937& rng)
{
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    KV_SM2_PUBKEY key{};
    if (!pkey || !Sm2PublicKey(pkey, key)) {
        std::printf("failed sm2 key\n");
        return;
    }
    const Bytes e = Random(rng, 32);
    EVP_PKEY_CTX* signer = EVP_PKEY_CTX_new(pkey, nullptr);
    uint8_t der[80];
    size_t derLength = sizeof der;
    uint8_t rs[64];
    // The 32 bytes of e are signed as a finished digest, with no hashing, so SM2_Verify can be
    // given the same e. derLength goes in as the capacity and comes back as the real length.
    if (EVP_PKEY_sign_init(signer) != 1 || EVP_PKEY_sign(signer, der, &derLength, e.data(), e.size()) != 1 ||
        !RawSignature(der, derLength, rs)) {
        std::printf("failed sm2 sign\n");
        return;
    }
    EVP_PKEY_CTX* verifier = EVP_PKEY_CTX_new(pkey, nullptr);
    // Prepared once, outside the timing; the timed runs reuse this context.
    EVP_PKEY_verify_init(verifier);
    Compare(
        "sm2-verify", [&] { return SM2_Verify(&key, e.data(), rs, 64) == KV_ERR_OK; },
        [&] { return EVP_PKEY_verify(verifier, der, derLength, e.data(), e.size()) == 1; }, 8, 1, "op");

    EVP_PKEY_CTX* encrypter = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_encrypt_init(encrypter);
    const Bytes message = Random(rng, 32);
    uint8_t sealed[256];
    // The two ciphertexts are not compared: SM2 encryption draws a fresh random number each time,
    // so they differ even for the same message. Both sides can therefore share one output buffer.
    Compare(
        "sm2-encrypt",
        [&] {
            uint32_t n = 0;
            return SM2_Encrypt(&key, message.data(), 32, sealed, &n) == KV_ERR_OK;
        },
        [&] {
            // Must be set anew in every run, because OpenSSL reads it as the capacity and
            // overwrites it with the length written.
            size_t n = sizeof sealed;
            return EVP_PKEY_encrypt(encrypter, sealed, &n, message.data(), message.size()) == 1;
        },
        8, 1, "op");
    EVP_PKEY_CTX_free(encrypter);
    EVP_PKEY_CTX_free(verifier);
    EVP_PKEY_CTX_free(signer);
    EVP_PKEY_free(pkey);
}

void BenchRsa(std::mt19937& rng)
{
    EVP_PKEY* pkey = EVP_RSA_gen(2048);
    // OpenSSL allocates both numbers because the pointers are null, so they are freed below.
    BIGNUM *n = nullptr, *e = nullptr;
    if (!pkey || EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
        EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
        std::printf("failed rsa key\n");
        return;
    }
    KV_RSA_PUBKEY key{};
    // BN_bn2bin writes big-endian without leading zeros and returns the byte count: 256 for the
    // 2048-bit modulus, 3 for the exponent 65537.
    key.nLen = static_cast<uint32_t>(BN_bn2bin(n, key.Modulus));
    key.eLen = static_cast<uint32_t>(BN_bn2bin(e, key.Exponent));
    const Bytes digest = Random(rng, 32);
    EVP_PKEY_CTX* signer = EVP_PKEY_CTX_new(pkey, nullptr);
    uint8_t signature[256];
    size_t length = sizeof signature;
    EVP_PKEY_sign_init(signer);
    EVP_PKEY_CTX_set_rsa_padding(signer, RSA_PKCS1_PADDING);
    // Puts the SHA-256 identifier in front of the digest inside the padding, so the digest must
    // have 32 bytes and RSA_Verify must be told the same hash.
    EVP_PKEY_CTX_set_signature_md(signer, EVP_sha256());
    if (EVP_PKEY_sign(signer, signature, &length, digest.data(), digest.size()) != 1) {
        std::printf("failed rsa sign\n");
        return;
    }
    EVP_PKEY_CTX* verifier = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_verify_init(verifier);
    EVP_PKEY_CTX_set_rsa_padding(verifier, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(verifier, EVP_sha256());
    Compare(
        "rsa-verify",
        [&] {
            return RSA_Verify(&key, digest.data(), KV_ALG_SHA256, signature, static_cast<uint32_t>(length)) ==
                   KV_ERR_OK;
        },
        [&] { return EVP_PKEY_verify(verifier, signature, length, digest.data(), digest.size()) == 1; }, 20,
        1, "op");
    EVP_PKEY_CTX_free(verifier);
    EVP_PKEY_CTX_free(signer);
    BN_free(n);
    BN_free(e);
    EVP_PKEY_free(pkey);
}

}  // namespace

int main()
{
    // Single DES lives in the legacy provider. Loading a provider explicitly turns off the
    // automatic loading of the default one, so that has to be loaded by name as well; without it
    // the other algorithms would not be found.
    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");
    // The fixed seed gives the same data, keys and messages in every run; the SM2 and RSA key
    // pairs come from OpenSSL's own generator and differ.
    std::mt19937 rng(2026);
    const Bytes data = Random(rng, kBulkBytes);
    BenchHashes(data);
    BenchCiphers(rng, data);
    BenchSm2(rng);
    BenchRsa(rng);
    return 0;
}
