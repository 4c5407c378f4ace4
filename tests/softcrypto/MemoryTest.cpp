// Allocation in the host cryptography: every failed allocation is reported as a failure, objects
// destroyed unfinished give back what they hold, and nothing allocates per call that need not.
// This program counts the library's allocations by replacing the global operators new and delete.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>

#include "common/HandleObject.h"
#include "softcrypto/HashObject.h"
#include "softcrypto/SoftCrypto.h"
#include "softcrypto/SymKeyHandle.h"

namespace {

long g_live = 0;       // blocks allocated and not yet freed
int g_failAfter = -1;  // the allocation (counted from 0) that fails; -1 for none

void* Allocate(size_t size, bool mayFail)
{
    if (mayFail && g_failAfter >= 0 && g_failAfter-- == 0) return nullptr;
    void* p = std::malloc(size ? size : 1);
    if (p) ++g_live;
    return p;
}

void Free(void* p)
{
    if (!p) return;
    --g_live;
    std::free(p);
}

// Fails the allocation number n (from 0) of what follows, and no other.
struct FailAllocation {
    explicit FailAllocation(int n) { g_failAfter = n; }
    ~FailAllocation() { g_failAfter = -1; }
};

}  // namespace

void* operator new(size_t size)
{
    if (void* p = Allocate(size, false)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size, true); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size, true); }
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, size_t) noexcept { Free(p); }
void operator delete[](void* p, size_t) noexcept { Free(p); }

namespace {

const uint8_t kKey[24] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                          13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
const uint8_t kData[40] = {0x61};

TEST(Allocation, FailuresAreReportedAndLeaveNothingBehind)
{
    const long before = g_live;
    {
        HASH_CTX* ctx = nullptr;
        FailAllocation fail(0);  // the hash context
        EXPECT_EQ(Hash_Init(&ctx, KV_ALG_SM3), SOFT_ERR_OUT_OF_MEMORY);
        EXPECT_EQ(ctx, nullptr);
    }
    {
        HASH_CTX* ctx = nullptr;
        FailAllocation fail(2);  // SHA-1 with MD5: the MD5 context after the SHA-1 one
        EXPECT_EQ(Hash_Init(&ctx, KV_ALG_SHA1_MD5), SOFT_ERR_SETUP);
        EXPECT_EQ(ctx, nullptr);
    }
    for (int n : {0, 1}) {  // the symmetric context, then the cipher state
        SYMKEY_CTX* ctx = nullptr;
        FailAllocation fail(n);
        EXPECT_EQ(SymEncryptInit(nullptr, kKey, &ctx, KV_ALG_SM4, KV_MODE_CBC), SOFT_ERR_NO_MEMORY);
        EXPECT_EQ(ctx, nullptr);
    }
    {
        CHashObject* object = nullptr;
        FailAllocation fail(2);  // the object, after its hash context and algorithm context
        EXPECT_EQ(CHashObject::Initialize(KV_ALG_SM3, &object), KV_ERR_NEW_OBJECT);
        EXPECT_EQ(object, nullptr);
    }
    {
        uint8_t out[64];
        uint32_t length = 7;
        FailAllocation fail(0);  // the work buffer
        EXPECT_EQ(CSymKeyHandle::Encrypt(KV_ALG_SM4, kKey, kData, 16, out, &length), E_OUTOFMEMORY);
        EXPECT_EQ(length, 0u);
    }
    EXPECT_EQ(g_live, before);
}

TEST(Allocation, Md5DigestNeedsNoAllocation)
{
    const long before = g_live;
    uint8_t digest[16];
    uint32_t length = 0;
    FailAllocation fail(0);
    ASSERT_EQ(Hash_Digest(reinterpret_cast<const uint8_t*>("abc"), 3, digest, &length), KV_ERR_OK);
    EXPECT_EQ(g_failAfter, 0);  // the failure was never reached
    EXPECT_EQ(digest[0], 0x90);
    EXPECT_EQ(digest[15], 0x72);
    EXPECT_EQ(g_live, before);
}

TEST(Allocation, ObjectsDestroyedUnfinishedReleaseTheirContexts)
{
    const long before = g_live;
    for (uint8_t hashId : {KV_ALG_SM3, KV_ALG_SHA1_MD5, KV_ALG_SHA512}) {
        CHashObject* hash = nullptr;
        ASSERT_EQ(CHashObject::Initialize(hashId, &hash), KV_ERR_OK);
        ASSERT_EQ(hash->Update(sizeof kData, kData), KV_ERR_OK);
        EXPECT_GT(g_live, before);
        // Closing a handle deletes through the common base.
        delete static_cast<CHandleObject*>(hash);
        EXPECT_EQ(g_live, before);
    }

    CSymKeyHandle* key = nullptr;
    ASSERT_EQ(CSymKeyHandle::Initialize(kKey, nullptr, KV_ALG_3DES_3KEY, KV_CRYPT_DECRYPT, KV_MODE_CBC, &key),
              KV_ERR_OK);
    uint8_t out[64];
    uint32_t length = 0;
    ASSERT_EQ(key->Update(kData, 24, out, &length), KV_ERR_OK);
    delete key;
    EXPECT_EQ(g_live, before);

    // A failed final step releases the running cipher too.
    ASSERT_EQ(CSymKeyHandle::Initialize(kKey, nullptr, KV_ALG_SM4, KV_CRYPT_DECRYPT, KV_MODE_CBC, &key),
              KV_ERR_OK);
    ASSERT_EQ(key->Update(kData, 5, out, &length), KV_ERR_OK);
    EXPECT_EQ(key->Final(out, &length), SOFT_ERR_FINAL);
    delete key;
    EXPECT_EQ(g_live, before);
}

}  // namespace
