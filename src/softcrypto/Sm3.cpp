// SM3 of GM/T 0004-2012. The message expansion runs first, into one array; rounds 0 to 15 are
// unrolled, and rounds 16 to 63 are three passes over one unrolled body of sixteen rounds. With
// all 64 rounds unrolled the compression no longer fits the processor's cache of decoded
// instructions and runs about a fifth slower. Instead of moving the eight registers every round,
// each round names them in the order the previous round left them (a four-round cycle). The
// round steps are forced inline: left to itself the compiler keeps a few of them out of line,
// and every such call sends the eight registers through memory.
#include "softcrypto/Sm3.h"

#include <array>
#include <cstring>
#include <iterator>
#include <utility>

#include "common/SecretBuffer.h"
#include "softcrypto/WordIo.h"

namespace {

constexpr uint32_t kIV[8] = {0x7380166f, 0x4914b2b9, 0x172442d7, 0xda8a0600,
                             0xa96f30bc, 0x163138aa, 0xe38dee4d, 0xb0fb0e4e};
constexpr size_t kRounds = 64;
constexpr size_t kLengthFieldSize = 8;
constexpr uint8_t kPadStart = 0x80;

// T_j rotated left by j mod 32, as each round uses it.
constexpr auto kRoundConstants = [] {
    std::array<uint32_t, kRounds> t{};
    for (unsigned j = 0; j < kRounds; ++j) t[j] = Rotl32(j < 16 ? 0x79cc4519 : 0x7a879d8a, j % 32);
    return t;
}();

constexpr uint32_t P0(uint32_t x) { return x ^ Rotl32(x, 9) ^ Rotl32(x, 17); }
constexpr uint32_t P1(uint32_t x) { return x ^ Rotl32(x, 15) ^ Rotl32(x, 23); }

// Late: rounds 16 to 63.
template <bool Late>
constexpr uint32_t FF(uint32_t x, uint32_t y, uint32_t z)
{
    if constexpr (!Late) {
        return x ^ y ^ z;
    } else {
        return (x & y) | ((x | y) & z);  // majority
    }
}

template <bool Late>
constexpr uint32_t GG(uint32_t x, uint32_t y, uint32_t z)
{
    if constexpr (!Late) {
        return x ^ y ^ z;
    } else {
        return ((y ^ z) & x) ^ z;  // choice
    }
}

// One round, with t its rotated constant and w pointing at its word W[j] (W[j + 4] follows).
// B and F turn in place; D receives the new A and H the new E.
template <bool Late>
[[gnu::always_inline]] inline void Round(uint32_t t, const uint32_t* w, uint32_t a, uint32_t& b, uint32_t c,
                                         uint32_t& d, uint32_t e, uint32_t& f, uint32_t g, uint32_t& h)
{
    const uint32_t a12 = Rotl32(a, 12);
    const uint32_t ss1 = Rotl32(a12 + e + t, 7);
    const uint32_t ss2 = ss1 ^ a12;
    const uint32_t tt1 = FF<Late>(a, b, c) + d + ss2 + (w[0] ^ w[4]);
    const uint32_t tt2 = GG<Late>(e, f, g) + h + ss1 + w[0];
    b = Rotl32(b, 9);
    f = Rotl32(f, 19);
    d = tt1;
    h = P0(tt2);
}

// Four rounds, after which each register holds its own name again.
template <bool Late>
[[gnu::always_inline]] inline void FourRounds(const uint32_t* t, const uint32_t* w, uint32_t& a, uint32_t& b,
                                              uint32_t& c, uint32_t& d, uint32_t& e, uint32_t& f, uint32_t& g,
                                              uint32_t& h)
{
    Round<Late>(t[0], w, a, b, c, d, e, f, g, h);
    Round<Late>(t[1], w + 1, d, a, b, c, h, e, f, g);
    Round<Late>(t[2], w + 2, c, d, a, b, g, h, e, f);
    Round<Late>(t[3], w + 3, b, c, d, a, f, g, h, e);
}

template <bool Late>
[[gnu::always_inline]] inline void SixteenRounds(const uint32_t* t, const uint32_t* w, uint32_t& a,
                                                 uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e,
                                                 uint32_t& f, uint32_t& g, uint32_t& h)
{
    FourRounds<Late>(t, w, a, b, c, d, e, f, g, h);
    FourRounds<Late>(t + 4, w + 4, a, b, c, d, e, f, g, h);
    FourRounds<Late>(t + 8, w + 8, a, b, c, d, e, f, g, h);
    FourRounds<Late>(t + 12, w + 12, a, b, c, d, e, f, g, h);
}

// What the rounds read: W[0..67], and the round constants copied beside them, so that in the
// rounds that run as a loop one register addresses both.
struct Schedule {
    uint32_t w[kRounds + 4];
    uint32_t t[kRounds];
};

// Blocks of 64 bytes into V. The speed of this function hangs on where the compiler spills the
// registers: rewordings that compute the same thing have cost up to a fifth, so measure any change.
void Compress(uint32_t* V, const uint8_t* data, size_t blocks)
{
    Schedule s;
    std::memcpy(s.t, kRoundConstants.data(), sizeof s.t);
    uint32_t* w = s.w;
    for (size_t i = 0; i < blocks; ++i, data += SM3_BLOCK_SIZE) {
        for (size_t j = 0; j < 16; ++j) w[j] = LoadBE32(data + 4 * j);
            // Unrolled: as a loop the compiler carries words of three iterations in registers and
            // spends half as many instructions again moving them.
#pragma GCC unroll 52
        for (size_t j = 16; j < kRounds + 4; ++j)
            w[j] = P1(w[j - 16] ^ w[j - 9] ^ Rotl32(w[j - 3], 15)) ^ Rotl32(w[j - 13], 7) ^ w[j - 6];
        uint32_t a = V[0], b = V[1], c = V[2], d = V[3], e = V[4], f = V[5], g = V[6], h = V[7];
        // The first sixteen read their constants from the table, where the compiler folds them in.
        SixteenRounds<false>(kRoundConstants.data(), w, a, b, c, d, e, f, g, h);
        for (size_t j = 16; j < kRounds; j += 16) SixteenRounds<true>(s.t + j, w + j, a, b, c, d, e, f, g, h);
        V[0] ^= a;
        V[1] ^= b;
        V[2] ^= c;
        V[3] ^= d;
        V[4] ^= e;
        V[5] ^= f;
        V[6] ^= g;
        V[7] ^= h;
    }
    // The expanded words carry the message, which may be secret: the SM2 key derivation hashes
    // the coordinates of [k]P.
    WipeWords(s.w, std::size(s.w));
}

void CompressBlocks(SM3_CTX* ctx, const uint8_t* data, size_t blocks)
{
    Compress(ctx->V, data, blocks);
    ctx->total += blocks * SM3_BLOCK_SIZE;
}

}  // namespace

void SM3LengthField(uint64_t byteCount, uint8_t* field)
{
    const uint64_t bits = byteCount * 8;
    StoreBE32(field, static_cast<uint32_t>(bits >> 32));
    StoreBE32(field + 4, static_cast<uint32_t>(bits));
}

int SM3Init(SM3_CTX* ctx)
{
    if (!ctx) return ALG_FAILED;
    std::memset(ctx->buffer, 0, sizeof ctx->buffer);
    ctx->count = 0;
    ctx->total = 0;
    std::memcpy(ctx->V, kIV, sizeof kIV);
    return ALG_OPENSSL_OK;
}

int SM3UpdateBytes(SM3_CTX* ctx, const uint8_t* data, size_t length)
{
    if (!ctx || ctx->count > SM3_BLOCK_SIZE) return ALG_FAILED;
    if (!data) return ALG_OPENSSL_OK;
    // A full buffer stays uncompressed until more data or the final step arrives.
    if (length <= SM3_BLOCK_SIZE - ctx->count) {
        std::memcpy(ctx->buffer + ctx->count, data, length);
        ctx->count += static_cast<uint32_t>(length);
        return ALG_OPENSSL_OK;
    }
    const size_t fill = SM3_BLOCK_SIZE - ctx->count;
    std::memcpy(ctx->buffer + ctx->count, data, fill);
    CompressBlocks(ctx, ctx->buffer, 1);
    data += fill;
    length -= fill;
    const size_t blocks = length / SM3_BLOCK_SIZE;
    if (blocks > 0) CompressBlocks(ctx, data, blocks);
    data += blocks * SM3_BLOCK_SIZE;
    length -= blocks * SM3_BLOCK_SIZE;
    std::memcpy(ctx->buffer, data, length);
    ctx->count = static_cast<uint32_t>(length);
    return ALG_OPENSSL_OK;
}

int SM3Update(SM3_CTX* ctx, const uint8_t* data, uint32_t length)
{
    return SM3UpdateBytes(ctx, data, length);
}

int SM3Final(SM3_CTX* ctx, uint8_t* digest)
{
    if (!ctx || !digest || ctx->count > SM3_BLOCK_SIZE) return ALG_FAILED;
    // The tail: the buffered bytes, 0x80, zeros and the bit length, in one block when the
    // length field still fits behind the 0x80, else in two.
    uint8_t tail[2 * SM3_BLOCK_SIZE] = {};
    std::memcpy(tail, ctx->buffer, ctx->count);
    tail[ctx->count] = kPadStart;
    const size_t tailSize =
        ctx->count + 1 + kLengthFieldSize <= SM3_BLOCK_SIZE ? SM3_BLOCK_SIZE : 2 * SM3_BLOCK_SIZE;
    SM3LengthField(ctx->total + ctx->count, tail + tailSize - kLengthFieldSize);
    uint32_t V[8];
    std::memcpy(V, ctx->V, sizeof V);
    Compress(V, tail, tailSize / SM3_BLOCK_SIZE);
    for (size_t i = 0; i < 8; ++i) StoreBE32(digest + 4 * i, V[i]);
    SecureWipe(tail, sizeof tail);
    SecureWipe(V, sizeof V);
    return ALG_OPENSSL_OK;
}
