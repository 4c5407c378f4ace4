// SM3 through a hash context fed more than 4 GiB: the length in the padding must not wrap.
#include <gtest/gtest.h>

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

}  // namespace
