#include "core/HostDigest.h"

#include "common/ResultCodes.h"
#include "softcrypto/SoftCrypto.h"

// Writes no line of its own: each hash function writes the line of its failure, and the caller the
// one line of its step.
HRESULT DigestOfParts(uint8_t hashId, std::initializer_list<std::span<const uint8_t>> parts, uint8_t* digest)
{
    HASH_CTX* ctx = nullptr;
    const HRESULT started = FoldLowerResult(Hash_Init(&ctx, hashId));
    if (started != KV_ERR_OK) return started;
    for (std::span<const uint8_t> part : parts) {
        const HRESULT updated =
            FoldLowerResult(Hash_Update(ctx, static_cast<uint32_t>(part.size()), part.data()));
        if (updated != KV_ERR_OK) {
            Hash_Release(ctx);
            return updated;
        }
    }
    uint32_t digestLength = 0;
    return FoldLowerResult(Hash_Final(ctx, &digestLength, digest));
}
