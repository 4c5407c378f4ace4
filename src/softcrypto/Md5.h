// The MD5 digest of RFC 1321.
#pragma once

#include <cstddef>
#include <cstdint>

#include "softcrypto/AlgorithmIds.h"

inline constexpr size_t MD5_BLOCK_SIZE = 64;

// The layout of RFC 1321.
struct KV_MD5_CTX {
    uint32_t state[4];
    uint32_t count[2];  // message length in bits, low word first
    uint8_t buffer[MD5_BLOCK_SIZE];
};

int MD5Init(KV_MD5_CTX* ctx);
int MD5Update(KV_MD5_CTX* ctx, const uint8_t* data, uint32_t length);
// Writes the 16-byte digest and wipes the context.
int MD5Final(KV_MD5_CTX* ctx, uint8_t* digest);
// The digest of one buffer, with a context of its own on the stack.
int MD5Digest(const uint8_t* data, uint32_t length, uint8_t* digest);
