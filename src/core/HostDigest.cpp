#include "core/HostDigest.h"

#include "common/Steps.h"
#include "softcrypto/SoftCrypto.h"

HRESULT DigestOfParts(uint8_t hashId, std::initializer_list<std::span<const uint8_t>> parts, uint8_t* digest)
{
    HASH_CTX* ctx = nullptr;
    KV_STEP("Hash_Init", Hash_Init(&ctx, hashId));
    for (std::span<const uint8_t> part : parts) {
        const HRESULT updated = Hash_Update(ctx, static_cast<uint32_t>(part.size()), part.data());
        if (updated != KV_ERR_OK) {
            Hash_Release(ctx);
            KV_STEP("Hash_Update", updated);
        }
    }
    uint32_t digestLength = 0;
    KV_STEP("Hash_Final", Hash_Final(ctx, &digestLength, digest));
    return KV_ERR_OK;
}
