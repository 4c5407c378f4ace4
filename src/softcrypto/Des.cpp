// DES of FIPS 46-3. The round function looks its eight S-boxes up in tables that already hold
// their outputs moved by the permutation P; the expansion E is read from the right half rotated
// so that each S-box's six input bits stand in one byte. The halves are kept rotated left by one
// bit through the rounds, which makes both readings of E a plain shift.
#include "softcrypto/Des.h"

#include <array>

#include "softcrypto/WordIo.h"

namespace {

constexpr size_t kRounds = 16;

constexpr uint8_t kSboxes[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11},
};

// Bit numbers of FIPS 46-3 count from 1 at the most significant bit.
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                              35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                              46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr uint8_t kShifts[kRounds] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// kSP[j][v]: S-box j+1 on the six bits v (row from the outer bits, column from the inner four),
// placed at output bits 4j+1..4j+4, moved by P and rotated left by one like the halves.
constexpr auto kSP = [] {
    std::array<std::array<uint32_t, 64>, 8> sp{};
    for (size_t j = 0; j < 8; ++j) {
        for (uint32_t v = 0; v < 64; ++v) {
            const uint32_t row = ((v >> 4) & 2) | (v & 1);
            const uint32_t column = (v >> 1) & 15;
            const uint32_t s = uint32_t{kSboxes[j][row * 16 + column]} << (28 - 4 * j);
            uint32_t permuted = 0;
            for (size_t i = 0; i < 32; ++i) permuted |= ((s >> (32 - kP[i])) & 1) << (31 - i);
            sp[j][v] = Rotl32(permuted, 1);
        }
    }
    return sp;
}();

// f(R, K) on the rotated half r. The subkey's first word holds the six key bits of S-boxes
// 8, 6, 4 and 2 in its bytes from the lowest up, the second word those of S-boxes 7, 5, 3, 1.
inline uint32_t F(uint32_t r, uint32_t even, uint32_t odd)
{
    const uint32_t a = r ^ even;
    const uint32_t b = Rotl32(r, 28) ^ odd;
    return kSP[7][a & 63] ^ kSP[5][(a >> 8) & 63] ^ kSP[3][(a >> 16) & 63] ^ kSP[1][(a >> 24) & 63] ^
           kSP[6][b & 63] ^ kSP[4][(b >> 8) & 63] ^ kSP[2][(b >> 16) & 63] ^ kSP[0][(b >> 24) & 63];
}

inline void Rounds(uint32_t& l, uint32_t& r, const DesSchedule& ks)
{
    for (size_t i = 0; i < DES_SCHEDULE_WORDS; i += 4) {
        l ^= F(r, ks[i], ks[i + 1]);
        r ^= F(l, ks[i + 2], ks[i + 3]);
    }
}

// Exchanges the bits of a selected by mask, shifted by n, with the bits of b.
inline void SwapBits(uint32_t& a, uint32_t& b, unsigned n, uint32_t mask)
{
    const uint32_t t = ((a >> n) ^ b) & mask;
    b ^= t;
    a ^= t << n;
}

// The initial permutation IP as five bit-group exchanges; the final permutation undoes them in
// reverse order.
inline void InitialPermutation(uint32_t& l, uint32_t& r)
{
    SwapBits(l, r, 4, 0x0f0f0f0f);
    SwapBits(l, r, 16, 0x0000ffff);
    SwapBits(r, l, 2, 0x33333333);
    SwapBits(r, l, 8, 0x00ff00ff);
    SwapBits(l, r, 1, 0x55555555);
}

inline void FinalPermutation(uint32_t& l, uint32_t& r)
{
    SwapBits(l, r, 1, 0x55555555);
    SwapBits(r, l, 8, 0x00ff00ff);
    SwapBits(r, l, 2, 0x33333333);
    SwapBits(l, r, 16, 0x0000ffff);
    SwapBits(l, r, 4, 0x0f0f0f0f);
}

// Bit b (from 1 at the top) of a big-endian byte string.
inline uint32_t Bit(const uint8_t* bytes, size_t b) { return (bytes[(b - 1) / 8] >> (7 - (b - 1) % 8)) & 1; }

// PC-1, the rotations and PC-2 of FIPS 46-3, into the two words per round that F reads; the
// subkeys stand in reverse order for decryption.
void BuildSchedule(const uint8_t* key, bool decrypt, DesSchedule& schedule)
{
    uint8_t cd[56];
    for (size_t i = 0; i < 56; ++i) cd[i] = static_cast<uint8_t>(Bit(key, kPC1[i]));
    for (size_t round = 0; round < kRounds; ++round) {
        for (unsigned s = 0; s < kShifts[round]; ++s) {
            const uint8_t c0 = cd[0], d0 = cd[28];
            for (size_t i = 0; i < 27; ++i) {
                cd[i] = cd[i + 1];
                cd[28 + i] = cd[29 + i];
            }
            cd[27] = c0;
            cd[55] = d0;
        }
        uint32_t groups[8] = {};
        for (size_t i = 0; i < 48; ++i) groups[i / 6] = (groups[i / 6] << 1) | cd[kPC2[i] - 1];
        const uint32_t even = groups[7] | (groups[5] << 8) | (groups[3] << 16) | (groups[1] << 24);
        const uint32_t odd = groups[6] | (groups[4] << 8) | (groups[2] << 16) | (groups[0] << 24);
        const size_t slot = decrypt ? kRounds - 1 - round : round;
        schedule[2 * slot] = even;
        schedule[2 * slot + 1] = odd;
        SecureWipe(groups, sizeof groups);
    }
    SecureWipe(cd, sizeof cd);
}

// The schedules of one set-up: key k of keys for direction decrypt (when that key's flag is
// false) or the opposite direction.
int Setup(DES_CTX* ctx, const uint8_t* const (&keys)[3], const bool (&opposite)[3], uint32_t passes,
          uint32_t direction, uint32_t mode, const uint8_t* iv)
{
    if (!ctx) return ALG_FAILED;
    ctx->Start(mode, direction, iv);
    ctx->core.passes = passes;
    const bool decrypt = direction != DES_ENCRYPT;
    for (size_t k = 0; k < passes; ++k) {
        if (!keys[k]) return ALG_FAILED;
        BuildSchedule(keys[k], decrypt != opposite[k], ctx->core.schedules[k]);
    }
    return ALG_OPENSSL_OK;
}

}  // namespace

void DesCore::Crypt(const uint8_t* in, uint8_t* out) const
{
    uint32_t l = LoadBE32(in), r = LoadBE32(in + 4);
    InitialPermutation(l, r);
    l = Rotl32(l, 1);
    r = Rotl32(r, 1);
    Rounds(l, r, schedules[0]);
    if (passes == 3) {
        // Between passes the final and initial permutations cancel; only the halves trade
        // places.
        Rounds(r, l, schedules[1]);
        Rounds(l, r, schedules[2]);
    }
    l = Rotl32(l, 31);
    r = Rotl32(r, 31);
    FinalPermutation(r, l);
    StoreBE32(out, r);
    StoreBE32(out + 4, l);
}

int deskey(DES_CTX* ctx, const uint8_t* key, uint32_t direction, uint32_t mode, const uint8_t* iv)
{
    if (!key) return ALG_FAILED;
    return Setup(ctx, {key, nullptr, nullptr}, {false, false, false}, 1, direction, mode, iv);
}

// K1 K2 K1: E(K1, D(K2, E(K1, x))) when encrypting.
int des2key(DES_CTX* ctx, const uint8_t* key, uint32_t direction, uint32_t mode, const uint8_t* iv)
{
    if (!key) return ALG_FAILED;
    const uint8_t* k1 = key;
    const uint8_t* k2 = key + DES_KEY_LENGTH;
    return Setup(ctx, {k1, k2, k1}, {false, true, false}, 3, direction, mode, iv);
}

// Encrypting E(K3, D(K2, E(K1, x))); decrypting D(K1, E(K2, D(K3, x))).
int des3key(DES_CTX* ctx, const uint8_t* key, uint32_t direction, uint32_t mode, const uint8_t* iv)
{
    if (!key) return ALG_FAILED;
    const uint8_t* k1 = key;
    const uint8_t* k2 = key + DES_KEY_LENGTH;
    const uint8_t* k3 = key + 2 * DES_KEY_LENGTH;
    if (direction == DES_ENCRYPT)
        return Setup(ctx, {k1, k2, k3}, {false, true, false}, 3, direction, mode, iv);
    return Setup(ctx, {k3, k2, k1}, {false, true, false}, 3, direction, mode, iv);
}

int desupdate(DES_CTX* ctx, const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* outLength)
{
    return ctx ? ctx->Update(in, length, out, outLength) : ALG_FAILED;
}

int desfinal(DES_CTX* ctx, uint8_t* out, uint32_t* outLength)
{
    return ctx ? ctx->Final(out, outLength) : ALG_FAILED;
}

int des3update(DES_CTX* ctx, const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* outLength)
{
    return desupdate(ctx, in, length, out, outLength);
}

int des3final(DES_CTX* ctx, uint8_t* out, uint32_t* outLength) { return desfinal(ctx, out, outLength); }
