// The host hashes and the hash object: the standards' vectors, agreement with OpenSSL on random
// data in random pieces, the 64-bit length of SM3, and the object's life from open to finished.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "Witness.h"
#include "softcrypto/HashObject.h"
#include "softcrypto/Md5.h"
#include "softcrypto/Sm3.h"
#include "softcrypto/SoftCrypto.h"

namespace {

// strlen leaves out the closing zero, so Text("") is an empty vector, and data() on that may be
// null.
Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }

// Drives the SM3 functions directly, without the HASH_CTX layer, and feeds the data in a single
// update. The tests use it as the one-call result to set against a known digest.
Bytes Sm3Of(const Bytes& data)
{
    SM3_CTX ctx;
    SM3Init(&ctx);
    SM3UpdateBytes(&ctx, data.data(), data.size());
    Bytes digest(SM3_DIGEST_LENGTH);
    SM3Final(&ctx, digest.data());
    return digest;
}

// Our hash of data fed in the given pieces, or an empty result when a step fails.
Bytes HashInPieces(uint8_t hashId, const Bytes& data, const std::vector<size_t>& cuts)
{
    // The cuts are piece lengths, not offsets: at moves on by each one, so together they must not
    // exceed data.size(). Pieces of 3 and 5 read from offsets 0 and 3.
    HASH_CTX* ctx = nullptr;
    if (Hash_Init(&ctx, hashId) != KV_ERR_OK) return {};
    // An empty vector may return null from data(). Passing a real address keeps an empty input
    // from looking like a missing argument.
    static const uint8_t kNothing[1] = {};
    const uint8_t* base = data.empty() ? kNothing : data.data();
    size_t at = 0;
    for (size_t piece : cuts) {
        if (Hash_Update(ctx, static_cast<uint32_t>(piece), base + at) != KV_ERR_OK) {
            // The context is still open after a refused update, so it has to be given back before
            // the early return.
            Hash_Release(ctx);
            return {};
        }
        at += piece;
    }
    // The buffer has room for the longest digest and is then cut to the reported length, so a
    // caller can check the size as well as the bytes.
    Bytes digest(KV_MAX_DIGEST_LENGTH);
    uint32_t length = 0;
    if (Hash_Final(ctx, &length, digest.data()) != KV_ERR_OK) return {};
    digest.resize(length);
    return digest;
}

// Expected value for the combined hash: 20 bytes of SHA-1 followed by 16 of MD5, 36 in all. The
// order matters, because the results are compared as one string.
Bytes Sha1ThenMd5(const Bytes& data)
{
    Bytes both = EvpDigest(EVP_sha1(), data);
    const Bytes md5 = EvpDigest(EVP_md5(), data);
    both.insert(both.end(), md5.begin(), md5.end());
    return both;
}

TEST(Sm3, MatchesTheStandardsExamples)
{
    // GM/T 0004-2012, appendix A: "abc" and "abcd" sixteen times.
    EXPECT_EQ(ToHex(Sm3Of(Text("abc"))), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
    // Sixteen times four bytes is exactly one 64-byte block, so the padding has to go into a
    // second block of its own.
    Bytes sixtyFour;
    for (int i = 0; i < 16; ++i) sixtyFour.insert(sixtyFour.end(), {'a', 'b', 'c', 'd'});
    EXPECT_EQ(ToHex(Sm3Of(sixtyFour)), "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732");
}

TEST(Sm3, PaddingBoundariesAgreeWithOpenSsl)
{
    // 55 bytes close in one block, 56 to 64 need a second; 0 is the padding block alone.
    std::mt19937 rng(3);
    // Padding adds the 0x80 byte and eight length bytes: 55 + 9 = 64 just fits, while 56 + 9 = 65
    // does not. 119 and 120 meet the same edge one block later, since 119 + 9 = 128.
    for (size_t length : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128}) {
        SCOPED_TRACE(length);
        const Bytes data = RandomBytes(rng, length);
        const std::string expected = ToHex(EvpDigest(EVP_sm3(), data));
        EXPECT_EQ(ToHex(Sm3Of(data)), expected);
        SM3_CTX ctx;
        SM3Init(&ctx);
        // The same data one byte at a time has to pass through the partial-block buffer at every
        // fill level, where Sm3Of hands it over at once.
        for (uint8_t byte : data) SM3UpdateBytes(&ctx, &byte, 1);
        Bytes digest(SM3_DIGEST_LENGTH);
        SM3Final(&ctx, digest.data());
        EXPECT_EQ(ToHex(digest), expected);
    }
}

// A block that has just been filled stays in the buffer until more data or the final step arrives.
// So count is 64 while total, which covers compressed blocks, is still 0. A null pointer is
// accepted with return value 1 and changes nothing, even with a length of 100.
TEST(Sm3, KeepsAFullBlockBufferedAndIgnoresMissingData)
{
    const Bytes block(SM3_BLOCK_SIZE, 0x61);
    SM3_CTX ctx;
    SM3Init(&ctx);
    ASSERT_EQ(SM3UpdateBytes(&ctx, block.data(), block.size()), 1);
    EXPECT_EQ(ctx.count, SM3_BLOCK_SIZE);
    EXPECT_EQ(ctx.total, 0u);
    ASSERT_EQ(SM3UpdateBytes(&ctx, nullptr, 100), 1);
    EXPECT_EQ(ctx.count, SM3_BLOCK_SIZE);
    Bytes digest(SM3_DIGEST_LENGTH);
    SM3Final(&ctx, digest.data());
    EXPECT_EQ(ToHex(digest), ToHex(EvpDigest(EVP_sm3(), block)));
}

TEST(Sm3, CountsTheLengthInSixtyFourBits)
{
    // The closing length field of a message of 4 GiB + 3 bytes: 2^35 + 24 bits.
    uint8_t field[8];
    // In big-endian order 2^35 is 8 in the upper word and 24 is 0x18 in the lower one. A length
    // cut to 32 bits would leave just the 0x18.
    SM3LengthField((uint64_t{1} << 32) + 3, field);
    EXPECT_EQ(ToHex(field, 8), "0000000800000018");

    // The context's own count passes 2^32 instead of wrapping to 0.
    SM3_CTX ctx;
    SM3Init(&ctx);
    // Setting total by hand avoids hashing 4 GiB. The 133 bytes below then compress two blocks,
    // from 2^32 - 64 to 2^32 + 64, and leave 5 in the buffer. The state matches no real message,
    // so no digest is compared.
    ctx.total = (uint64_t{1} << 32) - SM3_BLOCK_SIZE;
    const Bytes twoBlocks(2 * SM3_BLOCK_SIZE + 5, 0);
    ASSERT_EQ(SM3UpdateBytes(&ctx, twoBlocks.data(), twoBlocks.size()), 1);
    EXPECT_EQ(ctx.total, (uint64_t{1} << 32) + SM3_BLOCK_SIZE);
    EXPECT_EQ(ctx.count, 5u);
}

TEST(Md5, MatchesTheRfc1321Suite)
{
    const std::pair<const char*, const char*> suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [message, digest] : suite) {
        uint8_t out[16];
        uint32_t length = 0;
        const Bytes data = Text(message);
        // Hash_Digest refuses a null pointer even for length 0, as the end of this test shows. The
        // empty message therefore passes the address of its literal instead of data().
        ASSERT_EQ(Hash_Digest(data.empty() ? reinterpret_cast<const uint8_t*>(message) : data.data(),
                              static_cast<uint32_t>(data.size()), out, &length),
                  KV_ERR_OK);
        EXPECT_EQ(length, 16u);
        EXPECT_EQ(ToHex(out, 16), digest) << '"' << message << '"';
    }
    uint32_t length = 0;
    uint8_t out[16];
    EXPECT_EQ(Hash_Digest(nullptr, 0, out, &length), SOFT_ERR_INVALID_ARG);
}

TEST(HostHash, AgreesWithOpenSslOnRandomDataInRandomPieces)
{
    // Pairs an identifier with the function that computes the expected digest. The lambdas capture
    // nothing, so they convert to this plain function pointer.
    struct Case {
        uint8_t hashId;
        Bytes (*witness)(const Bytes&);
    };
    const Case cases[] = {
        {KV_ALG_MD5, [](const Bytes& d) { return EvpDigest(EVP_md5(), d); }},
        {KV_ALG_SHA1, [](const Bytes& d) { return EvpDigest(EVP_sha1(), d); }},
        {KV_ALG_SHA256, [](const Bytes& d) { return EvpDigest(EVP_sha256(), d); }},
        {KV_ALG_SHA512, [](const Bytes& d) { return EvpDigest(EVP_sha512(), d); }},
        {KV_ALG_SHA1_MD5, Sha1ThenMd5},
        {KV_ALG_SM3, [](const Bytes& d) { return EvpDigest(EVP_sm3(), d); }},
    };
    // The fixed seed repeats the same data and cuts in every run, so a reported length can be
    // reproduced.
    std::mt19937 rng(1321);
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.hashId));
        for (int round = 0; round < 20; ++round) {
            // Round 0 is the empty message; the others have 0 to 999 bytes.
            const Bytes data = RandomBytes(rng, round == 0 ? 0 : rng() % 1000);
            const Bytes ours = HashInPieces(c.hashId, data, RandomCuts(rng, data.size(), 150));
            // HashInPieces reports a failed step as an empty result, which this size check catches
            // before the bytes are compared.
            ASSERT_EQ(ours.size(), HashDigestLength(c.hashId));
            ASSERT_EQ(ToHex(ours), ToHex(c.witness(data))) << "length " << data.size();
        }
    }
}

TEST(HostHash, RefusesUnknownIdentifiersAndMissingArguments)
{
    // A refused identifier must leave the caller's pointer null, so there is nothing to release
    // afterwards.
    for (uint8_t hashId : {15, 16, 17, 19}) {
        HASH_CTX* ctx = nullptr;
        EXPECT_EQ(Hash_Init(&ctx, hashId), SOFT_ERR_BAD_ALGORITHM);
        EXPECT_EQ(ctx, nullptr);
    }
    EXPECT_EQ(Hash_Init(nullptr, KV_ALG_SM3), SOFT_ERR_INVALID_ARG);
    HASH_CTX* ctx = nullptr;
    ASSERT_EQ(Hash_Init(&ctx, KV_ALG_SM3), KV_ERR_OK);
    EXPECT_EQ(Hash_Update(ctx, 1, nullptr), SOFT_ERR_INVALID_ARG);
    uint32_t length = 0;
    EXPECT_EQ(Hash_Final(ctx, &length, nullptr), SOFT_ERR_INVALID_ARG);  // releases nothing
    uint8_t digest[32];
    EXPECT_EQ(Hash_Final(ctx, &length, digest), KV_ERR_OK);
    // The refused update must not have counted its one byte: the digest is still that of the empty
    // message.
    EXPECT_EQ(ToHex(digest, 32), ToHex(EvpDigest(EVP_sm3(), {})));
}

// Initialize hands over a raw pointer that the caller must delete; the unique_ptr takes that duty.
// The check is an EXPECT because ASSERT cannot be used in a function that returns a value.
std::unique_ptr<CHashObject> MakeHash(uint8_t hashId)
{
    CHashObject* object = nullptr;
    EXPECT_EQ(CHashObject::Initialize(hashId, &object), KV_ERR_OK);
    return std::unique_ptr<CHashObject>(object);
}

TEST(HashObject, CombinesSha1AndMd5InOneCallOrMany)
{
    const Bytes data = Text("the same data through both halves");
    const std::string expected = ToHex(Sha1ThenMd5(data));

    auto whole = MakeHash(KV_ALG_SHA1_MD5);
    uint8_t out[64];
    // length works both ways: it goes in as the room in out and comes back as the digest length,
    // here from 64 to 36. That is why it is set again before the next Final.
    uint32_t length = sizeof out;
    ASSERT_EQ(whole->Digest(&length, data.data(), static_cast<uint32_t>(data.size()), out), KV_ERR_OK);
    EXPECT_EQ(length, 36u);
    EXPECT_EQ(ToHex(out, length), expected);

    auto pieces = MakeHash(KV_ALG_SHA1_MD5);
    // The 33 bytes are split into 10 and 23; both halves of the combined hash must see both
    // pieces.
    ASSERT_EQ(pieces->Update(10, data.data()), KV_ERR_OK);
    ASSERT_EQ(pieces->Update(static_cast<uint32_t>(data.size() - 10), data.data() + 10), KV_ERR_OK);
    length = sizeof out;
    ASSERT_EQ(pieces->Final(&length, out), KV_ERR_OK);
    EXPECT_EQ(ToHex(out, length), expected);
}

TEST(HashObject, KeepsTheFinishedDigest)
{
    const Bytes data = Text("abc");
    auto hash = MakeHash(KV_ALG_SM3);
    ASSERT_EQ(hash->Update(3, data.data()), KV_ERR_OK);

    // Too little room: the needed length is reported and nothing is finished.
    uint8_t out[32];
    uint32_t length = 31;
    EXPECT_EQ(hash->Final(&length, out), KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 32u);

    // Without output the hash is finished all the same; later calls return the kept digest.
    length = 0;
    ASSERT_EQ(hash->Final(&length, nullptr), KV_ERR_OK);
    EXPECT_EQ(length, 32u);
    for (int call = 0; call < 2; ++call) {
        // Clearing out first proves that each call writes the digest again, rather than leaving
        // the bytes of the call before.
        std::memset(out, 0, sizeof out);
        length = 32;
        ASSERT_EQ(hash->Final(&length, out), KV_ERR_OK);
        EXPECT_EQ(length, 32u);
        EXPECT_EQ(ToHex(out, 32), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
    }
    // Once finished, the object still answers Final but takes no new data, neither through Update
    // nor through Digest.
    EXPECT_EQ(hash->Update(3, data.data()), KV_ERR_NO_CONTEXT);
    length = 32;
    EXPECT_EQ(hash->Digest(&length, data.data(), 3, out), KV_ERR_NO_CONTEXT);
}

TEST(HashObject, DigestWithoutOutputOnlyReportsTheLength)
{
    const Bytes data = Text("abc");
    auto hash = MakeHash(KV_ALG_MD5);
    uint32_t length = 0;
    ASSERT_EQ(hash->Digest(&length, data.data(), 3, nullptr), KV_ERR_OK);
    EXPECT_EQ(length, 16u);
    uint8_t out[16];
    // length still holds the 16 reported by the query above, which is exactly the room this call
    // needs.
    ASSERT_EQ(hash->Digest(&length, data.data(), 3, out), KV_ERR_OK);  // nothing was hashed before
    EXPECT_EQ(ToHex(out, 16), "900150983cd24fb0d6963f7d28e17f72");

    CHashObject* none = nullptr;
    EXPECT_EQ(CHashObject::Initialize(17, &none), SOFT_ERR_BAD_ALGORITHM);
    EXPECT_EQ(none, nullptr);
}

}  // namespace
