#include "softcrypto/HashObject.h"

#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "common/SecretBuffer.h"
#include "common/Steps.h"

namespace {

struct HashDeleter {
    void operator()(HASH_CTX* ctx) const { Hash_Release(ctx); }
};
using HashOwner = std::unique_ptr<HASH_CTX, HashDeleter>;

}  // namespace

CHashObject::CHashObject(HASH_CTX* main, HASH_CTX* second, uint8_t hashId)
    : m_pHashCtx(main), m_pHashCtx2nd(second), m_byHashID(hashId)
{}

CHashObject::~CHashObject()
{
    Hash_Release(m_pHashCtx);
    Hash_Release(m_pHashCtx2nd);
    SecureWipe(m_digest, sizeof m_digest);
}

uint32_t CHashObject::GetDigestLength() const { return static_cast<uint32_t>(HashDigestLength(m_byHashID)); }

HRESULT CHashObject::Initialize(uint8_t hashId, CHashObject** object)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(object, KV_ERR_NULL_PARAM);
    // SHA-1 with MD5 runs as two hashes: SHA-1 in the main context, MD5 in the second.
    const bool combined = hashId == KV_ALG_SHA1_MD5;
    HASH_CTX* made = nullptr;
    KV_STEP("Hash_Init", Hash_Init(&made, combined ? KV_ALG_SHA1 : hashId));
    HashOwner main(made);
    HashOwner second;
    if (combined) {
        made = nullptr;
        KV_STEP("Hash_Init MD5", Hash_Init(&made, KV_ALG_MD5));
        second.reset(made);
    }
    auto* created = new (std::nothrow) KV_HASH_OBJECT(main.get(), second.get(), hashId);
    KV_FAIL_IF(!created, "new KV_HASH_OBJECT", KV_ERR_NEW_OBJECT);
    main.release();
    second.release();
    *object = created;
    return KV_ERR_OK;
}

HRESULT CHashObject::Update(uint32_t length, const uint8_t* data)
{
    const yent::trace::Operation operationScope;
    KV_FAIL_IF(!m_pHashCtx, "CHECK m_pHashCtx", KV_ERR_NO_CONTEXT);
    if (m_byHashID == KV_ALG_SHA1_MD5) {
        KV_FAIL_IF(!m_pHashCtx2nd, "CHECK m_pHashCtx2nd", KV_ERR_NO_CONTEXT);
        KV_STEP("Hash_Update MD5", Hash_Update(m_pHashCtx2nd, length, data));
    }
    KV_STEP("Hash_Update", Hash_Update(m_pHashCtx, length, data));
    return KV_ERR_OK;
}

HRESULT CHashObject::Final(uint32_t* digestLength, uint8_t* out)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(digestLength, KV_ERR_NULL_PARAM);
    const uint32_t needed = GetDigestLength();
    const bool tooSmall = out && *digestLength < needed;
    if (tooSmall) *digestLength = needed;
    KV_FAIL_IF(tooSmall, "CHECK *digestLength", KV_ERR_BUFFER_TOO_SMALL);
    if (m_pHashCtx) {
        // Hash_Final releases each context whatever its result, so both are forgotten first.
        HASH_CTX* const md5 = std::exchange(m_pHashCtx2nd, nullptr);
        HASH_CTX* const main = std::exchange(m_pHashCtx, nullptr);
        *digestLength = m_digestLength;
        uint32_t length = 0;
        const HRESULT md5Result =
            md5 ? Hash_Final(md5, &length, m_digest + KV_SHA1_DIGEST_LENGTH) : KV_ERR_OK;
        const HRESULT mainResult = Hash_Final(main, &length, m_digest);
        KV_STEP("Hash_Final MD5", md5Result);
        KV_STEP("Hash_Final", mainResult);
        m_digestLength = needed;
    }
    // A hash whose finishing failed has neither contexts nor a digest.
    KV_FAIL_IF(m_digestLength == 0, "CHECK m_digestLength", KV_ERR_NO_CONTEXT);
    if (out) std::memcpy(out, m_digest, m_digestLength);
    *digestLength = m_digestLength;
    return KV_ERR_OK;
}

HRESULT CHashObject::Digest(uint32_t* digestLength, const uint8_t* data, uint32_t dataLength, uint8_t* out)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(digestLength, KV_ERR_NULL_PARAM);
    const uint32_t needed = GetDigestLength();
    const uint32_t room = *digestLength;
    *digestLength = needed;
    KV_FAIL_IF(needed == 0, "CHECK GetDigestLength", KV_ERR_ALG_ID);
    if (!out) return KV_ERR_OK;
    KV_FAIL_IF(room < needed, "CHECK *digestLength", KV_ERR_BUFFER_TOO_SMALL);
    KV_STEP("Update", Update(dataLength, data));
    *digestLength = room;
    const HRESULT finished = Final(digestLength, out);
    // A failure reports the digest length, as every other failure of this call does.
    if (finished != KV_ERR_OK) *digestLength = needed;
    KV_STEP("Final", finished);
    return KV_ERR_OK;
}
