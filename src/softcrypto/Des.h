// DES and triple DES of FIPS 46-3 and their streaming state for the host symmetric functions
// (ECB or CBC, PKCS#5 padding).
#pragma once

#include <cstdint>

#include "softcrypto/BlockStream.h"

// The 16 round subkeys of one DES key, two words each, in the order of one direction.
inline constexpr size_t DES_SCHEDULE_WORDS = 32;
using DesSchedule = uint32_t[DES_SCHEDULE_WORDS];

// The keyed block transform: one pass (single DES) or three passes (triple DES) through the
// schedules, with one initial and one final permutation.
struct DesCore {
    static constexpr size_t kBlockSize = DES_BLOCK_SIZE;
    static constexpr uint32_t kDirectionEncrypt = 0;

    DesSchedule schedules[3];
    uint32_t passes;  // 1 or 3

    void Crypt(const uint8_t* in, uint8_t* out) const;
};

// Fields in order: key schedules 1 to 3, chaining value, mode, direction (0 encrypt, 1 decrypt),
// pending block, pending count.
using DES_CTX = BlockStream<DesCore>;

inline constexpr uint32_t DES_ENCRYPT = 0;
inline constexpr uint32_t DES_DECRYPT = 1;

// Set-up for direction DES_ENCRYPT or DES_DECRYPT with the mode and the vector (absent: zero).
int deskey(DES_CTX* ctx, const uint8_t* key, uint32_t direction, uint32_t mode, const uint8_t* iv);
int des2key(DES_CTX* ctx, const uint8_t* key, uint32_t direction, uint32_t mode, const uint8_t* iv);
int des3key(DES_CTX* ctx, const uint8_t* key, uint32_t direction, uint32_t mode, const uint8_t* iv);

int desupdate(DES_CTX* ctx, const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* outLength);
int desfinal(DES_CTX* ctx, uint8_t* out, uint32_t* outLength);
int des3update(DES_CTX* ctx, const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* outLength);
int des3final(DES_CTX* ctx, uint8_t* out, uint32_t* outLength);
