// The host public-key functions against OpenSSL: RSA-1024 and RSA-2048 padding both ways, SM2
// signatures made by OpenSSL, our SM2 ciphertexts opened by OpenSSL, and the refusals of broken
// keys, paddings and signatures.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "Witness.h"
#include "softcrypto/Sm2.h"
#include "softcrypto/SoftCrypto.h"

namespace {

// ---- RSA ----

struct RsaKey {
    // Owned by the struct and freed in the destructor. A copy would free the key twice, so
    // instances are passed by pointer or reference.
    EVP_PKEY* pkey = nullptr;
    KV_RSA_PUBKEY record{};
    ~RsaKey() { EVP_PKEY_free(pkey); }
};

// Generates a key pair with OpenSSL and copies its public half into the library's record, so both
// sides work with the same key.
std::unique_ptr<RsaKey> MakeRsa(unsigned bits)
{
    auto key = std::make_unique<RsaKey>();
    key->pkey = EVP_RSA_gen(bits);
    // OpenSSL allocates the numbers because the pointers start as null; they are freed below once
    // their bytes are copied.
    BIGNUM *n = nullptr, *e = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key->pkey, OSSL_PKEY_PARAM_RSA_N, &n), 1);
    EXPECT_EQ(EVP_PKEY_get_bn_param(key->pkey, OSSL_PKEY_PARAM_RSA_E, &e), 1);
    // BN_bn2bin writes no leading zeros and returns the byte count. The top bit of a generated
    // modulus is set, so nLen is exactly 128 or 256.
    key->record.nLen = static_cast<uint32_t>(BN_bn2bin(n, key->record.Modulus));
    // The exponent as a blob carries it: four bytes, big-endian.
    key->record.eLen = 4;
    // Padding keeps the leading zero that BN_bn2bin would drop: 65537 becomes 00 01 00 01.
    BN_bn2binpad(e, key->record.Exponent, 4);
    BN_free(n);
    BN_free(e);
    return key;
}

// OpenSSL's private-key operation: a PKCS#1 v1.5 signature of digest under md, or with md absent
// the raw operation on a whole block.
Bytes PrivateSign(EVP_PKEY* pkey, const EVP_MD* md, const Bytes& input)
{
    // EVP_PKEY_sign does not hash, so with md the input must already be a digest of that hash's
    // length. Without md it must be as long as the modulus and, as a number, smaller than it.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    Bytes out(512);
    size_t length = out.size();
    const bool ok = EVP_PKEY_sign_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, md ? RSA_PKCS1_PADDING : RSA_NO_PADDING) == 1 &&
                    (!md || EVP_PKEY_CTX_set_signature_md(ctx, md) == 1) &&
                    EVP_PKEY_sign(ctx, out.data(), &length, input.data(), input.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    // A failure gives an empty result, which the callers notice through their size checks or
    // comparisons.
    out.resize(ok ? length : 0);
    return out;
}

Bytes PrivateDecrypt(EVP_PKEY* pkey, int padding, const uint8_t* in, size_t length)
{
    // With RSA_PKCS1_PADDING this returns the message alone; with RSA_NO_PADDING it returns the
    // whole block, leading zeros included, so a test can look at the padding.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    Bytes out(512);
    size_t outLength = out.size();
    const bool ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1 &&
                    EVP_PKEY_decrypt(ctx, out.data(), &outLength, in, length) == 1;
    EVP_PKEY_CTX_free(ctx);
    out.resize(ok ? outLength : 0);
    return out;
}

// Runs each test once per modulus size. The keys are made once for the suite and shared, so the
// tests get them as const.
class Rsa : public ::testing::TestWithParam<unsigned> {
protected:
    static void SetUpTestSuite()
    {
        LoadWitnessProviders();
        // release passes ownership to the static array; TearDownTestSuite deletes the keys and
        // clears the slots, leaving no dangling pointers.
        keys_[0] = MakeRsa(1024).release();
        keys_[1] = MakeRsa(2048).release();
    }
    static void TearDownTestSuite()
    {
        for (RsaKey*& key : keys_) {
            delete key;
            key = nullptr;
        }
    }
    // Any parameter other than 1024 selects the second key. A size added to the list at
    // INSTANTIATE_TEST_SUITE_P needs its own slot here, or it would quietly test the 2048-bit key
    // again.
    const RsaKey& Key() const { return *keys_[GetParam() == 1024 ? 0 : 1]; }
    static RsaKey* keys_[2];
};
RsaKey* Rsa::keys_[2] = {};

TEST_P(Rsa, Pkcs1EncryptionOpensWithOpenSsl)
{
    const RsaKey& key = Key();
    // The 11 bytes are 00 02, at least eight of padding, and the 00 separator. That leaves 117
    // bytes for RSA-1024 and 245 for RSA-2048.
    const uint32_t maxInput = key.record.nLen - 11;
    std::mt19937 rng(GetParam());
    for (uint32_t length : {1u, 16u, maxInput}) {
        const Bytes message = RandomBytes(rng, length);
        uint8_t sealed[256];
        uint32_t sealedLength = 0;
        ASSERT_EQ(RSA_Encrypt(message.data(), length, sealed, &sealedLength, &key.record, RSA_PADDING_PKCS1),
                  KV_ERR_OK);
        ASSERT_EQ(sealedLength, key.record.nLen);
        EXPECT_EQ(ToHex(PrivateDecrypt(key.pkey, RSA_PKCS1_PADDING, sealed, sealedLength)), ToHex(message));

        // The block itself: 00 02, non-zero padding (at least eight bytes), 00, the message.
        const Bytes block = PrivateDecrypt(key.pkey, RSA_NO_PADDING, sealed, sealedLength);
        ASSERT_EQ(block.size(), key.record.nLen);
        EXPECT_EQ(block[0], 0);
        EXPECT_EQ(block[1], 2);
        // Index of the separator. With a 128-byte modulus and the longest message of 117 bytes it
        // is 10, so the padding fills indexes 2 to 9, the minimum of eight.
        const size_t padEnd = key.record.nLen - length - 1;
        EXPECT_GE(padEnd - 2, 8u);
        // A zero inside the padding would be taken for the separator, and the message would seem
        // to start too early.
        EXPECT_EQ(std::count(block.begin() + 2, block.begin() + padEnd, 0), 0);
        EXPECT_EQ(block[padEnd], 0);
    }
    const Bytes tooLong(maxInput + 1, 0x55);
    uint8_t sealed[256];
    // The odd starting value shows that a refusal writes 0 rather than leaving the length alone.
    uint32_t sealedLength = 99;
    EXPECT_EQ(
        RSA_Encrypt(tooLong.data(), maxInput + 1, sealed, &sealedLength, &key.record, RSA_PADDING_PKCS1),
        SOFT_ERR_BAD_LENGTH);
    EXPECT_EQ(sealedLength, 0u);
}

TEST_P(Rsa, RawOperationMatchesOpenSsl)
{
    const RsaKey& key = Key();
    // A small input comes out left-padded with zeros to the modulus size.
    const uint8_t two = 2;
    uint8_t out[256];
    uint32_t outLength = 0;
    ASSERT_EQ(RSA_PublicEncrypt(out, &outLength, &two, 1, &key.record), KV_ERR_OK);
    ASSERT_EQ(outLength, key.record.nLen);
    Bytes padded(key.record.nLen, 0);
    padded.back() = 2;
    EXPECT_EQ(ToHex(PrivateDecrypt(key.pkey, RSA_NO_PADDING, out, outLength)), ToHex(padded));

    // The raw form of RSA_Encrypt is the same operation; the modulus itself is out of range.
    uint8_t raw[256];
    // Without padding the result depends on key and input alone, so both functions must give
    // identical bytes. The input is already filled up to the modulus size here.
    ASSERT_EQ(RSA_Encrypt(padded.data(), key.record.nLen, raw, &outLength, &key.record, 0), KV_ERR_OK);
    EXPECT_EQ(ToHex(raw, outLength), ToHex(out, key.record.nLen));
    // Input must be smaller than the modulus as a number; n itself is the first value that is not.
    EXPECT_EQ(RSA_PublicEncrypt(out, &outLength, key.record.Modulus, key.record.nLen, &key.record),
              SOFT_ERR_RSA_RAW);
}

TEST_P(Rsa, VerifiesOpenSslSignaturesForEveryHash)
{
    const RsaKey& key = Key();
    // md is the OpenSSL function that returns the algorithm, and length is the digest size that
    // algorithm signs.
    struct Case {
        uint8_t hashId;
        const EVP_MD* (*md)();
        size_t length;
    };
    const Case cases[] = {{KV_ALG_MD5, EVP_md5, 16},
                          {KV_ALG_SHA1, EVP_sha1, 20},
                          {KV_ALG_SHA256, EVP_sha256, 32},
                          {KV_ALG_SHA512, EVP_sha512, 64},
                          {KV_ALG_SHA1_MD5, EVP_md5_sha1, 36}};
    std::mt19937 rng(GetParam() + 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.hashId));
        // Random bytes can serve as the digest because neither side hashes here. For the combined
        // hash this also means that the order of its two halves is not tested.
        Bytes digest = RandomBytes(rng, c.length);
        const Bytes signature = PrivateSign(key.pkey, c.md(), digest);
        ASSERT_EQ(signature.size(), key.record.nLen);
        const auto length = static_cast<uint32_t>(signature.size());
        EXPECT_EQ(RSA_Verify(&key.record, digest.data(), c.hashId, signature.data(), length), KV_ERR_OK);
        // A single changed bit in the digest must be enough to fail the same signature.
        digest[c.length / 2] ^= 1;
        EXPECT_EQ(RSA_Verify(&key.record, digest.data(), c.hashId, signature.data(), length),
                  SOFT_ERR_BAD_SIGNATURE);
    }
    // A SHA-256 signature does not pass as SHA-1; an unknown identifier is refused.
    const Bytes digest = RandomBytes(rng, 32);
    // The digest has 32 bytes, so a check that takes it as a 20-byte SHA-1 value still reads
    // inside the buffer.
    const Bytes signature = PrivateSign(key.pkey, EVP_sha256(), digest);
    const auto length = static_cast<uint32_t>(signature.size());
    EXPECT_EQ(RSA_Verify(&key.record, digest.data(), KV_ALG_SHA1, signature.data(), length),
              SOFT_ERR_BAD_SIGNATURE);
    EXPECT_EQ(RSA_Verify(&key.record, digest.data(), KV_ALG_SM3, signature.data(), length),
              SOFT_ERR_BAD_ALGORITHM);
}

// Builds signature blocks by hand and signs them raw, so the verifier meets paddings that
// OpenSSL's normal signing would not produce.
TEST_P(Rsa, RejectsWrongPaddings)
{
    const RsaKey& key = Key();
    const size_t n = key.record.nLen;
    std::mt19937 rng(GetParam() + 2);
    const Bytes digest = RandomBytes(rng, 20);
    const Bytes prefix = FromHex("3021300906052b0e03021a05000414");
    // The right block, then one fault at a time.
    Bytes good(n, 0xFF);
    // For a 128-byte modulus the block is 00 01, then 0xFF at 2 to 91, the 00 separator at 92, the
    // 15-byte prefix at 93 to 107 and the digest at 108 to 127.
    good[0] = 0x00;
    good[1] = 0x01;
    good[n - 21 - prefix.size()] = 0x00;
    std::copy(prefix.begin(), prefix.end(), good.end() - 20 - prefix.size());
    std::copy(digest.begin(), digest.end(), good.end() - 20);
    Bytes typeTwo = good, brokenRun = good, noSeparator = good, shifted = good;
    typeTwo[1] = 0x02;
    brokenRun[5] = 0xFE;
    noSeparator[n - 21 - prefix.size()] = 0xFF;
    // Prefix and digest stay intact and the length is still n, but one byte follows the digest. A
    // verifier that looked for the separator without requiring the digest to end the block would
    // accept this.
    shifted.erase(shifted.begin() + 2);  // one 0xFF fewer, the digest one byte early
    shifted.push_back(0x00);

    const auto verify = [&](const Bytes& block) {
        // A null md gives the raw operation, so the public-key operation recovers exactly this
        // block. All the variants keep the leading 00, which holds them below the modulus as the
        // raw form requires.
        const Bytes signature = PrivateSign(key.pkey, nullptr, block);
        EXPECT_EQ(signature.size(), n);
        return RSA_Verify(&key.record, digest.data(), KV_ALG_SHA1, signature.data(),
                          static_cast<uint32_t>(n));
    };
    EXPECT_EQ(verify(good), KV_ERR_OK);
    for (const Bytes* bad : {&typeTwo, &brokenRun, &noSeparator, &shifted})
        EXPECT_EQ(verify(*bad), SOFT_ERR_BAD_SIGNATURE);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Rsa, ::testing::Values(1024u, 2048u));

TEST(RsaRecord, LengthsOutOfRangeAreRefusedFirst)
{
    KV_RSA_PUBKEY key{};
    // The modulus is filled and the exponent set, so that the lengths are what gets the key
    // refused.
    std::memset(key.Modulus, 0xC5, sizeof key.Modulus);
    key.Exponent[0] = 3;
    const uint8_t one = 1;
    uint8_t out[256];
    uint32_t outLength = 0;
    // Each pair breaks one length and keeps the other in range: nLen zero, one past 256 and the
    // largest 32-bit value, then eLen zero and 300.
    for (auto [nLen, eLen] : {std::pair{0u, 1u}, {257u, 1u}, {0xFFFFFFFFu, 1u}, {128u, 0u}, {128u, 300u}}) {
        key.nLen = nLen;
        key.eLen = eLen;
        EXPECT_EQ(RSA_PublicEncrypt(out, &outLength, &one, 1, &key), SOFT_ERR_BAD_KEY);
        EXPECT_EQ(RSA_Encrypt(&one, 1, out, &outLength, &key, RSA_PADDING_PKCS1), SOFT_ERR_BAD_KEY);
        // The one-byte signature is wrong as well, but the result must name the key: its lengths
        // are checked first.
        EXPECT_EQ(RSA_Verify(&key, out, KV_ALG_SHA1, &one, 1), SOFT_ERR_BAD_KEY);
    }
    // In range, but too short for the padding: refused before anything is subtracted.
    key.eLen = 1;
    // In unsigned arithmetic 10 - 11 wraps to 0xFFFFFFFF, and a limit computed that way would let
    // any message length through.
    key.nLen = 10;
    outLength = 5;
    EXPECT_EQ(RSA_Encrypt(&one, 1, out, &outLength, &key, RSA_PADDING_PKCS1), SOFT_ERR_BAD_LENGTH);
    EXPECT_EQ(outLength, 0u);
    key.nLen = 64;  // SHA-512 needs 64 + 19 + 11 bytes
    const uint8_t digest[64] = {};
    // 94 bytes are needed and the key has 64. RSA_Verify reports this as a bad key, whereas
    // RSA_Encrypt above calls its short key a bad length.
    EXPECT_EQ(RSA_Verify(&key, digest, KV_ALG_SHA512, &one, 1), SOFT_ERR_BAD_KEY);
}

// ---- SM2 ----

struct Sm2Key {
    // Freed by the destructor, under the same rule against copying as in RsaKey.
    EVP_PKEY* pkey = nullptr;
    KV_SM2_PUBKEY record{};
    ~Sm2Key() { EVP_PKEY_free(pkey); }
};

std::unique_ptr<Sm2Key> MakeSm2()
{
    auto key = std::make_unique<Sm2Key>();
    key->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    // OpenSSL gives the point uncompressed as 04, X, Y, hence 65 bytes and the offsets 1 and 33
    // below. The length check would catch a compressed point, which has no Y.
    uint8_t point[65];
    size_t length = 0;
    EXPECT_EQ(
        EVP_PKEY_get_octet_string_param(key->pkey, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length), 1);
    EXPECT_EQ(length, sizeof point);
    std::memcpy(key->record.X, point + 1, 32);
    std::memcpy(key->record.Y, point + 33, 32);
    return key;
}

// The identity is the 16 characters without the closing zero, so its users pass the length 16
// explicitly.
const char kDefaultId[] = "1234567812345678";

// OpenSSL's SM2 signature of message with the default identity, as r || s.
Bytes OpenSslSign(EVP_PKEY* pkey, const Bytes& message)
{
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(pkey, nullptr);
    // The identity must be set before EVP_DigestSignInit, because Z, which depends on it, is
    // hashed ahead of the message. A context attached with EVP_MD_CTX_set_pkey_ctx stays the
    // caller's, so it is freed separately below.
    EVP_PKEY_CTX_set1_id(pctx, kDefaultId, 16);
    EVP_MD_CTX_set_pkey_ctx(md, pctx);
    uint8_t der[80];
    size_t derLength = sizeof der;
    const bool ok = EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, pkey) == 1 &&
                    EVP_DigestSign(md, der, &derLength, message.data(), message.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
    if (!ok) return {};
    // SEQUENCE { INTEGER r, INTEGER s }, each at most 33 bytes.
    Bytes rs(64, 0);
    // Skips the SEQUENCE tag and its length. One length byte is enough: two integers of at most 2
    // + 33 bytes make 70, below the 128 where the long form starts.
    size_t at = 2;
    for (int part = 0; part < 2; ++part) {
        size_t n = der[at + 1];
        const uint8_t* value = der + at + 2;
        at += 2 + n;
        // A 33rd byte is the zero that keeps a number with its top bit set positive, and it is
        // dropped. Shorter numbers are right-aligned: one of 31 bytes lands at offset 1 of its
        // half, behind a zero.
        if (n == 33) ++value, --n;
        std::memcpy(rs.data() + part * 32 + 32 - n, value, n);
    }
    return rs;
}

// e = SM3(Z || M) with our Z.
Bytes MessageDigest(const KV_SM2_PUBKEY& key, const Bytes& message)
{
    // Z comes from the library and the hash from OpenSSL. A signature by OpenSSL therefore
    // verifies only if our Z equals the one OpenSSL computed for itself.
    Bytes z(32);
    EXPECT_EQ(SM2_GetZVal(&key, z.data()), KV_ERR_OK);
    z.insert(z.end(), message.begin(), message.end());
    return EvpDigest(EVP_sm3(), z);
}

// Wraps content in a tag and the shortest length form: 100 bytes give 64, 200 give 81 C8, 300 give
// 82 01 2C. Two length bytes are the most it writes, so content must stay below 65536 bytes.
Bytes Der(uint8_t tag, const Bytes& content)
{
    Bytes out{tag};
    if (content.size() < 128) {
        out.push_back(static_cast<uint8_t>(content.size()));
    } else if (content.size() < 256) {
        out.insert(out.end(), {0x81, static_cast<uint8_t>(content.size())});
    } else {
        out.insert(out.end(),
                   {0x82, static_cast<uint8_t>(content.size() >> 8), static_cast<uint8_t>(content.size())});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes DerInteger(const uint8_t* value)
{
    // DER wants no needless leading zeros. Stopping at 31 keeps one byte, so the value zero
    // becomes 02 01 00 instead of an empty integer.
    size_t skip = 0;
    while (skip < 31 && value[skip] == 0) ++skip;
    Bytes content(value + skip, value + 32);
    // DER integers are signed; without the extra zero a number starting with 0x80 or more would
    // read as negative.
    if (content[0] & 0x80) content.insert(content.begin(), 0);
    return Der(0x02, content);
}

// Our 04 || C1 || C2 || C3 in OpenSSL's form SEQUENCE { x1, y1, OCTET STRING C3, OCTET STRING C2 }.
Bytes ToOpenSslCipher(const uint8_t* ours, size_t mlen)
{
    // In our layout byte 0 is 04, x1 is at 1, y1 at 33, C2 at 65 and the 32-byte C3 right after
    // C2. That makes mlen + 97 bytes in total, and mlen must be the exact message length for C3 to
    // be found.
    Bytes content = DerInteger(ours + 1);
    const Bytes y = DerInteger(ours + 33), c3 = Der(0x04, Bytes(ours + 65 + mlen, ours + 97 + mlen)),
                c2 = Der(0x04, Bytes(ours + 65, ours + 65 + mlen));
    // x1 is already in content. C3 goes before C2 here, the reverse of our order.
    for (const Bytes* part : {&y, &c3, &c2}) content.insert(content.end(), part->begin(), part->end());
    return Der(0x30, content);
}

// One key pair serves the whole suite. Tests that need a damaged key alter a copy of its record,
// so the others are not affected.
class Sm2 : public ::testing::Test {
protected:
    static void SetUpTestSuite() { key_ = MakeSm2().release(); }
    static void TearDownTestSuite()
    {
        delete key_;
        key_ = nullptr;
    }
    static Sm2Key* key_;
};
Sm2Key* Sm2::key_ = nullptr;

// The first curve work of this program: several threads need the curve at once.
TEST_F(Sm2, ThreadsShareTheCurveFromTheFirstCall)
{
    const Bytes message = {'t'};
    const Bytes signature = OpenSslSign(key_->pkey, message);
    const Bytes e = MessageDigest(key_->record, message);
    // The threads count failures in an atomic, and the test checks the sum after joining them. The
    // inputs are shared but just read; each round seals into its own buffer.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int round = 0; round < 10; ++round) {
                uint8_t sealed[16 + 97];
                uint32_t sealedLength = 0;
                if (SM2_Verify(&key_->record, e.data(), signature.data(), 64) != KV_ERR_OK ||
                    SM2_Encrypt(&key_->record, e.data(), 16, sealed, &sealedLength) != KV_ERR_OK) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(Sm2, ZFollowsTheDefinitionWithOpenSslsCurve)
{
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *x = BN_new(), *y = BN_new();
    ASSERT_EQ(EC_GROUP_get_curve(group, p, a, b, nullptr), 1);
    ASSERT_EQ(EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), x, y, nullptr), 1);
    // Z starts with the identity's length in bits as two big-endian bytes: 16 characters are 128
    // bits, 0x0080.
    Bytes input = {0x00, 0x80};
    input.insert(input.end(), kDefaultId, kDefaultId + 16);
    for (const BIGNUM* number : {a, b, x, y}) {
        uint8_t bytes[32];
        // Each number enters the hash as exactly 32 bytes, so leading zeros must be kept.
        BN_bn2binpad(number, bytes, 32);
        input.insert(input.end(), bytes, bytes + 32);
    }
    // Reads X and Y as one run of 64 bytes, which relies on Y following X directly in the record.
    input.insert(input.end(), key_->record.X, key_->record.X + 64);
    uint8_t z[32];
    ASSERT_EQ(SM2_GetZVal(&key_->record, z), KV_ERR_OK);
    EXPECT_EQ(ToHex(z, 32), ToHex(EvpDigest(EVP_sm3(), input)));
    for (BIGNUM* number : {p, a, b, x, y}) BN_free(number);
    EC_GROUP_free(group);
}

TEST_F(Sm2, VerifiesOpenSslSignaturesWithTheDefaultIdentity)
{
    std::mt19937 rng(3);
    // Length 0 is a valid message for a signature: e is then the hash of Z alone.
    for (size_t length : {0, 1, 32, 200}) {
        const Bytes message = RandomBytes(rng, length);
        const Bytes signature = OpenSslSign(key_->pkey, message);
        ASSERT_EQ(signature.size(), 64u);
        Bytes e = MessageDigest(key_->record, message);
        EXPECT_EQ(SM2_Verify(&key_->record, e.data(), signature.data(), 64), KV_ERR_OK);
        e[31] ^= 1;
        EXPECT_EQ(SM2_Verify(&key_->record, e.data(), signature.data(), 64), SOFT_ERR_BAD_SIGNATURE);
    }
}

TEST_F(Sm2, RejectsSignatureNumbersOutOfRange)
{
    const Bytes message = {'m'};
    const Bytes good = OpenSslSign(key_->pkey, message);
    const Bytes e = MessageDigest(key_->record, message);
    // The order of the curve's group. Both r and s must lie between 1 and n - 1.
    const Bytes n = FromHex("fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54123");
    BIGNUM *bnN = BN_bin2bn(n.data(), 32, nullptr), *bnR = BN_bin2bn(good.data(), 32, nullptr);
    // This s is within its own range, so the bounds on r and s do not catch it. What must refuse
    // it is the separate rule that r + s may not be 0 modulo n.
    BN_sub(bnR, bnN, bnR);  // s = n - r makes r + s = n
    Bytes sumN = good;
    BN_bn2binpad(bnR, sumN.data() + 32, 32);
    BN_free(bnN);
    BN_free(bnR);

    const Bytes zero(32, 0);
    // The bounds themselves, 0 and n, one number at a time with the other left valid.
    Bytes rZero = good, sZero = good, rN = good, sN = good;
    std::copy(zero.begin(), zero.end(), rZero.begin());
    std::copy(zero.begin(), zero.end(), sZero.begin() + 32);
    std::copy(n.begin(), n.end(), rN.begin());
    std::copy(n.begin(), n.end(), sN.begin() + 32);
    for (const Bytes* bad : {&rZero, &sZero, &rN, &sN, &sumN}) {
        EXPECT_EQ(SM2_Verify(&key_->record, e.data(), bad->data(), 64), SOFT_ERR_BAD_SIGNATURE);
    }
    // The untouched signature still passes, so the refusals above come from the replaced numbers.
    // A length other than 64 is reported as a bad argument, not as a bad signature.
    EXPECT_EQ(SM2_Verify(&key_->record, e.data(), good.data(), 64), KV_ERR_OK);
    EXPECT_EQ(SM2_Verify(&key_->record, e.data(), good.data(), 65), SOFT_ERR_INVALID_ARG);
}

TEST_F(Sm2, RefusesPointsOffTheCurve)
{
    const Bytes message = {'p'};
    const Bytes signature = OpenSslSign(key_->pkey, message);
    const Bytes e = MessageDigest(key_->record, message);
    KV_SM2_PUBKEY offCurve = key_->record;
    // For a given x the curve has just the points y and p - y, so changing the last bit of Y
    // leaves the curve.
    offCurve.Y[31] ^= 1;
    KV_SM2_PUBKEY beyondPrime = key_->record;
    // All bits set is larger than the field prime, so this X is not a valid coordinate at all.
    std::memset(beyondPrime.X, 0xFF, 32);
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const KV_SM2_PUBKEY* bad : {&offCurve, &beyondPrime}) {
        // The same bad key has two results: verification reports a bad signature, while encryption
        // names the key. The output length is still set to 8 + 97 on that refusal.
        EXPECT_EQ(SM2_Verify(bad, e.data(), signature.data(), 64), SOFT_ERR_BAD_SIGNATURE);
        uint8_t out[8 + 97];
        uint32_t outLength = 0;
        EXPECT_EQ(SM2_Encrypt(bad, data, 8, out, &outLength), SOFT_ERR_BAD_PUBLIC_KEY);
        EXPECT_EQ(outLength, 8u + 97u);
    }
}

TEST_F(Sm2, OurCiphertextsOpenWithOpenSsl)
{
    std::mt19937 rng(5);
    // These lengths use part of one 32-byte key stream block, exactly one block, and ten blocks
    // for 300 bytes. The last also needs the two-byte length form in Der.
    for (size_t length : {1, 16, 32, 300}) {
        SCOPED_TRACE(length);
        const Bytes message = RandomBytes(rng, length);
        Bytes first(length + 97), second(length + 97);
        uint32_t outLength = 0;
        ASSERT_EQ(SM2_Encrypt(&key_->record, message.data(), static_cast<uint32_t>(length), first.data(),
                              &outLength),
                  KV_ERR_OK);
        EXPECT_EQ(outLength, length + 97);
        ASSERT_EQ(SM2_Encrypt(&key_->record, message.data(), static_cast<uint32_t>(length), second.data(),
                              &outLength),
                  KV_ERR_OK);
        EXPECT_EQ(first[0], 0x04);
        EXPECT_NE(first, second);  // a fresh k each time

        const Bytes der = ToOpenSslCipher(first.data(), length);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_->pkey, nullptr);
        Bytes opened(length + 16);
        size_t openedLength = opened.size();
        ASSERT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
        // OpenSSL recomputes C3 while decrypting, so success confirms our hash as well as the key
        // stream.
        ASSERT_EQ(EVP_PKEY_decrypt(ctx, opened.data(), &openedLength, der.data(), der.size()), 1);
        EVP_PKEY_CTX_free(ctx);
        opened.resize(openedLength);
        EXPECT_EQ(ToHex(opened), ToHex(message));
    }
}

TEST_F(Sm2, RefusesAnEmptyMessage)
{
    const uint8_t nothing[1] = {};
    uint8_t out[97];
    uint32_t outLength = 0;
    EXPECT_EQ(SM2_Encrypt(&key_->record, nothing, 0, out, &outLength), KV_ERR_DATA_LENGTH);
    // The length is reported even on refusal, as message length plus 97: 97 here and 113 for the
    // null message below. RSA_Encrypt differs in setting it to 0.
    EXPECT_EQ(outLength, 97u);
    EXPECT_EQ(SM2_Encrypt(&key_->record, nullptr, 16, out, &outLength), SOFT_ERR_INVALID_ARG);
    EXPECT_EQ(outLength, 16u + 97u);
}

// The key stream is a chain of SM3 blocks over z and a four-byte big-endian counter that starts at
// 1.
TEST(Sm2Kdf, IsSm3OfZAndTheCounter)
{
    std::mt19937 rng(9);
    const Bytes z = RandomBytes(rng, 64);
    Bytes withOne = z, withTwo = z;
    withOne.insert(withOne.end(), {0, 0, 0, 1});
    withTwo.insert(withTwo.end(), {0, 0, 0, 2});
    Bytes expected = EvpDigest(EVP_sm3(), withOne);
    // 33 bytes need the first block and a single byte of the second.
    expected.push_back(EvpDigest(EVP_sm3(), withTwo)[0]);

    uint8_t out[33];
    // The length is given in bits: 256 stops exactly at the end of the first block, and 264 asks
    // for one byte more, so the counter has to advance.
    ASSERT_EQ(_SM2_KDF(out, z.data(), 256), 1);
    EXPECT_EQ(ToHex(out, 32), ToHex(expected.data(), 32));
    ASSERT_EQ(_SM2_KDF(out, z.data(), 264), 1);
    EXPECT_EQ(ToHex(out, 33), ToHex(expected));
}

}  // namespace
