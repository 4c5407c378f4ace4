// The SM4 block cipher of GM/T 0002-2012 and its streaming state for the host symmetric
// functions (ECB or CBC, PKCS#7 padding).
#pragma once

#include <cstdint>

#include "softcrypto/BlockStream.h"

inline constexpr size_t SM4_ROUNDS = 32;

// The keyed block transform: encryption with the round keys in order, decryption with them
// reversed.
struct Sm4Core {
    static constexpr size_t kBlockSize = SM4_BLOCK_SIZE;
    static constexpr uint32_t kDirectionEncrypt = 1;

    uint32_t roundKeys[SM4_ROUNDS];

    void Crypt(const uint8_t* in, uint8_t* out) const;
};

// Fields in order: round keys, chaining value, mode, direction (1 encrypt, 0 decrypt), pending
// block, pending count.
using SM4_CTX = BlockStream<Sm4Core>;

// Expands a 16-byte key into 32 round keys in encryption order.
int sm4key(const uint8_t* key, uint32_t* roundKeys);
// One block with the given round keys.
void sm4crypt(const uint8_t* in, uint8_t* out, const uint32_t* roundKeys);
// One CBC block; chain is read and updated; encrypt non-zero enciphers.
void sm4cbccrypt(const uint8_t* in, uint8_t* chain, const uint32_t* roundKeys, uint8_t* out, int encrypt);

// Keys a state for direction 1 (encrypt) or 0 (decrypt) with the mode and the vector (absent:
// zero).
int sm4setup(SM4_CTX* ctx, const uint8_t* key, uint32_t direction, uint32_t mode, const uint8_t* iv);
int sm4update(SM4_CTX* ctx, const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* outLength);
int sm4final(SM4_CTX* ctx, uint8_t* out, uint32_t* outLength);
