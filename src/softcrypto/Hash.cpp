// The host hash functions: MD5 and SM3 of our own, SHA-1, SHA-256 and SHA-512 of the dependency,
// and SHA-1 followed by MD5 of the same data.
#include <openssl/sha.h>

#include <memory>
#include <new>

#include "common/SecretBuffer.h"
#include "common/Steps.h"
#include "softcrypto/Md5.h"
#include "softcrypto/Sm3.h"
#include "softcrypto/SoftCrypto.h"

namespace {

template <class Context>
void ReleaseContext(void* context)
{
    if (!context) return;
    SecureWipe(context, sizeof(Context));
    delete static_cast<Context*>(context);
}

struct HashDeleter {
    void operator()(HASH_CTX* ctx) const { Hash_Release(ctx); }
};
using HashOwner = std::unique_ptr<HASH_CTX, HashDeleter>;

// A new context of type Context in slot, set up by init; false when either fails.
template <class Context, class Setup>
bool MakeContext(void*& slot, Setup init)
{
    auto* context = new (std::nothrow) Context();
    slot = context;
    return context && init(context) == ALG_OPENSSL_OK;
}

bool MakeMd5(void*& slot) { return MakeContext<KV_MD5_CTX>(slot, MD5Init); }

bool MakeContexts(HASH_CTX& hash)
{
    switch (hash.hashtype) {
        case KV_ALG_MD5:
            return MakeMd5(hash.ctx);
        case KV_ALG_SHA1:
            return MakeContext<SHA_CTX>(hash.ctx, SHA1_Init);
        case KV_ALG_SHA256:
            return MakeContext<SHA256_CTX>(hash.ctx, SHA256_Init);
        case KV_ALG_SHA512:
            return MakeContext<SHA512_CTX>(hash.ctx, SHA512_Init);
        case KV_ALG_SHA1_MD5: {
            void* md5 = nullptr;
            const bool made = MakeContext<SHA_CTX>(hash.ctx, SHA1_Init) && MakeMd5(md5);
            hash.ctx2 = static_cast<KV_MD5_CTX*>(md5);
            return made;
        }
        case KV_ALG_SM3:
            return MakeContext<SM3_CTX>(hash.ctx, SM3Init);
        default:
            return false;
    }
}

bool UpdateContexts(HASH_CTX& hash, const uint8_t* data, uint32_t length)
{
    switch (hash.hashtype) {
        case KV_ALG_MD5:
            return MD5Update(static_cast<KV_MD5_CTX*>(hash.ctx), data, length) == ALG_OPENSSL_OK;
        case KV_ALG_SHA1:
            return SHA1_Update(static_cast<SHA_CTX*>(hash.ctx), data, length) == 1;
        case KV_ALG_SHA256:
            return SHA256_Update(static_cast<SHA256_CTX*>(hash.ctx), data, length) == 1;
        case KV_ALG_SHA512:
            return SHA512_Update(static_cast<SHA512_CTX*>(hash.ctx), data, length) == 1;
        case KV_ALG_SHA1_MD5:
            return SHA1_Update(static_cast<SHA_CTX*>(hash.ctx), data, length) == 1 &&
                   MD5Update(hash.ctx2, data, length) == ALG_OPENSSL_OK;
        case KV_ALG_SM3:
            return SM3Update(static_cast<SM3_CTX*>(hash.ctx), data, length) == ALG_OPENSSL_OK;
        default:
            return false;
    }
}

bool FinishContexts(HASH_CTX& hash, uint8_t* digest)
{
    switch (hash.hashtype) {
        case KV_ALG_MD5:
            return MD5Final(static_cast<KV_MD5_CTX*>(hash.ctx), digest) == ALG_OPENSSL_OK;
        case KV_ALG_SHA1:
            return SHA1_Final(digest, static_cast<SHA_CTX*>(hash.ctx)) == 1;
        case KV_ALG_SHA256:
            return SHA256_Final(digest, static_cast<SHA256_CTX*>(hash.ctx)) == 1;
        case KV_ALG_SHA512:
            return SHA512_Final(digest, static_cast<SHA512_CTX*>(hash.ctx)) == 1;
        case KV_ALG_SHA1_MD5:
            return SHA1_Final(digest, static_cast<SHA_CTX*>(hash.ctx)) == 1 &&
                   MD5Final(hash.ctx2, digest + KV_SHA1_DIGEST_LENGTH) == ALG_OPENSSL_OK;
        case KV_ALG_SM3:
            return SM3Final(static_cast<SM3_CTX*>(hash.ctx), digest) == ALG_OPENSSL_OK;
        default:
            return false;
    }
}

}  // namespace

void Hash_Release(HASH_CTX* ctx)
{
    if (!ctx) return;
    switch (ctx->hashtype) {
        case KV_ALG_MD5:
            ReleaseContext<KV_MD5_CTX>(ctx->ctx);
            break;
        case KV_ALG_SHA1:
        case KV_ALG_SHA1_MD5:
            ReleaseContext<SHA_CTX>(ctx->ctx);
            break;
        case KV_ALG_SHA256:
            ReleaseContext<SHA256_CTX>(ctx->ctx);
            break;
        case KV_ALG_SHA512:
            ReleaseContext<SHA512_CTX>(ctx->ctx);
            break;
        case KV_ALG_SM3:
            ReleaseContext<SM3_CTX>(ctx->ctx);
            break;
        default:
            break;
    }
    ReleaseContext<KV_MD5_CTX>(ctx->ctx2);
    delete ctx;
}

size_t HashDigestLength(uint8_t hashId)
{
    switch (hashId) {
        case KV_ALG_MD5:
            return KV_MD5_DIGEST_LENGTH;
        case KV_ALG_SHA1:
            return KV_SHA1_DIGEST_LENGTH;
        case KV_ALG_SHA256:
            return KV_SHA256_DIGEST_LENGTH;
        case KV_ALG_SHA512:
            return KV_SHA512_DIGEST_LENGTH;
        case KV_ALG_SHA1_MD5:
            return KV_SHA1_MD5_DIGEST_LENGTH;
        case KV_ALG_SM3:
            return SM3_DIGEST_LENGTH;
        default:
            return 0;
    }
}

HRESULT Hash_Init(HASH_CTX** ctx, uint8_t hashId)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(ctx, SOFT_ERR_INVALID_ARG);
    HashOwner hash(new (std::nothrow) HASH_CTX{nullptr, nullptr, 0});
    KV_FAIL_IF(!hash, "new HASH_CTX", SOFT_ERR_OUT_OF_MEMORY);
    KV_FAIL_IF(HashDigestLength(hashId) == 0, "CHECK hashId", SOFT_ERR_BAD_ALGORITHM);
    hash->hashtype = hashId;
    KV_FAIL_IF(!MakeContexts(*hash), "MakeContexts", SOFT_ERR_SETUP);
    *ctx = hash.release();
    return KV_ERR_OK;
}

HRESULT Hash_Update(HASH_CTX* ctx, uint32_t length, const uint8_t* data)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(ctx, SOFT_ERR_INVALID_ARG);
    KV_REQUIRE(data, SOFT_ERR_INVALID_ARG);
    KV_FAIL_IF(HashDigestLength(ctx->hashtype) == 0, "CHECK hashtype", SOFT_ERR_BAD_ALGORITHM);
    KV_FAIL_IF(!UpdateContexts(*ctx, data, length), "UpdateContexts", SOFT_ERR_OPERATION);
    return KV_ERR_OK;
}

HRESULT Hash_Final(HASH_CTX* ctx, uint32_t* digestLength, uint8_t* digest)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(ctx, SOFT_ERR_INVALID_ARG);
    KV_REQUIRE(digest, SOFT_ERR_INVALID_ARG);
    KV_REQUIRE(digestLength, SOFT_ERR_INVALID_ARG);
    const HashOwner hash(ctx);
    *digestLength = static_cast<uint32_t>(HashDigestLength(ctx->hashtype));
    KV_FAIL_IF(*digestLength == 0, "CHECK hashtype", SOFT_ERR_BAD_ALGORITHM);
    KV_FAIL_IF(!FinishContexts(*ctx, digest), "FinishContexts", SOFT_ERR_FINAL);
    return KV_ERR_OK;
}

HRESULT Hash_Digest(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* outLength)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(in, SOFT_ERR_INVALID_ARG);
    KV_REQUIRE(out, SOFT_ERR_INVALID_ARG);
    KV_REQUIRE(outLength, SOFT_ERR_INVALID_ARG);
    // The MD5 context lives on the stack: there is no allocation that could fail.
    KV_FAIL_IF(MD5Digest(in, length, out) != ALG_OPENSSL_OK, "MD5Digest", SOFT_ERR_FINAL);
    *outLength = KV_MD5_DIGEST_LENGTH;
    return KV_ERR_OK;
}
