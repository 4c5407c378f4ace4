// The SM3 digest of GM/T 0004-2012. The message length is counted in 64 bits, so a context may be
// fed 4 GiB and more.
#pragma once

#include <cstddef>
#include <cstdint>

#include "softcrypto/AlgorithmIds.h"

inline constexpr size_t SM3_BLOCK_SIZE = 64;

struct SM3_CTX {
    uint8_t buffer[SM3_BLOCK_SIZE];  // message not yet compressed
    uint32_t count;                  // bytes in buffer, 0 to 64
    uint32_t V[8];                   // chaining value
    uint64_t total;                  // bytes already compressed, a multiple of 64
};

int SM3Init(SM3_CTX* ctx);
// A missing data pointer is a successful no-op.
int SM3Update(SM3_CTX* ctx, const uint8_t* data, uint32_t length);
int SM3UpdateBytes(SM3_CTX* ctx, const uint8_t* data, size_t length);
// Writes the 32-byte digest; the context is not reset.
int SM3Final(SM3_CTX* ctx, uint8_t* digest);

// The 8-byte big-endian bit length that closes the padding of a message of byteCount bytes.
void SM3LengthField(uint64_t byteCount, uint8_t* field);
