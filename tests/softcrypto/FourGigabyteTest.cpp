// Lengths that pass 32 bits: SM3 through a hash context fed more than 4 GiB, and SM2 encryption of
// a message of more than 2^32 bits. Neither length may wrap.
#include <gtest/gtest.h>

#include <cstring>

#include "Witness.h"
#include "softcrypto/SoftCrypto.h"

namespace {

TEST(Sm3, HashesMoreThanFourGigabytes)
{
    std::mt19937 rng(42);
    const Bytes chunk = RandomBytes(rng, 1 << 20);
    const uint64_t chunks = 4096;  // 4 GiB, then a short tail
    const Bytes tail = RandomBytes(rng, 100);

    HASH_CTX* ours = nullptr;
    ASSERT_EQ(Hash_Init(&ours, KV_ALG_SM3), KV_ERR_OK);
    EVP_MD_CTX* theirs = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestInit_ex(theirs, EVP_sm3(), nullptr), 1);
    for (uint64_t i = 0; i < chunks; ++i) {
        ASSERT_EQ(Hash_Update(ours, static_cast<uint32_t>(chunk.size()), chunk.data()), KV_ERR_OK);
        ASSERT_EQ(EVP_DigestUpdate(theirs, chunk.data(), chunk.size()), 1);
    }
    ASSERT_EQ(Hash_Update(ours, static_cast<uint32_t>(tail.size()), tail.data()), KV_ERR_OK);
    ASSERT_EQ(EVP_DigestUpdate(theirs, tail.data(), tail.size()), 1);

    uint8_t digest[32];
    uint32_t length = 0;
    ASSERT_EQ(Hash_Final(ours, &length, digest), KV_ERR_OK);
    uint8_t expected[32];
    unsigned int expectedLength = 0;
    ASSERT_EQ(EVP_DigestFinal_ex(theirs, expected, &expectedLength), 1);
    EVP_MD_CTX_free(theirs);
    EXPECT_EQ(ToHex(digest, length), ToHex(expected, expectedLength));
}

TEST(Sm2, KeyStreamCoversAMessageOfMoreThanTwoToTheThirtyTwoBits)
{
    // With the generator as public key (private key 1), [k]P is C1 itself, so the key stream is
    // SM3(x1 || y1 || ct) and can be checked here without decrypting.
    KV_SM2_PUBKEY generator{};
    const Bytes x = FromHex("32c4ae2c1f1981195f9904466a39c9948fe30bbff2660be1715a4589334c74c7");
    const Bytes y = FromHex("bc3736a2f4f6779c59bdcee36b692153d0a9877cc62a474002df32e52139f0a0");
    std::memcpy(generator.X, x.data(), 32);
    std::memcpy(generator.Y, y.data(), 32);

    // 2^29 bytes are 2^32 bits; a zero message makes C2 the key stream.
    const size_t length = (size_t{1} << 29) + 16;
    const Bytes message(length, 0);
    Bytes sealed(length + 97, 0);
    uint32_t sealedLength = 0;
    ASSERT_EQ(
        SM2_Encrypt(&generator, message.data(), static_cast<uint32_t>(length), sealed.data(), &sealedLength),
        KV_ERR_OK);
    ASSERT_EQ(sealedLength, length + 97);

    // The last 16 bytes of C2 are the start of the block with counter 2^24 + 1.
    Bytes input(sealed.begin() + 1, sealed.begin() + 65);
    input.insert(input.end(), {0x01, 0x00, 0x00, 0x01});
    const Bytes block = EvpDigest(EVP_sm3(), input);
    const uint8_t* c2 = sealed.data() + 65;
    EXPECT_EQ(ToHex(c2 + length - 16, 16), ToHex(block.data(), 16));
}

}  // namespace
