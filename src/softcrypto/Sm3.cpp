// SM3 of GM/T 0004-2012. The 64 rounds are unrolled; instead of moving the eight registers every
// round, each round names them in the order the previous round left them (a four-round cycle).
// The round steps are forced inline: left to itself the compiler keeps a few of them out of line,
// and every such call sends the eight registers through memory.
#include "softcrypto/Sm3.h"

#include <array>
#include <cstring>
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

template <size_t J>
constexpr uint32_t FF(uint32_t x, uint32_t y, uint32_t z)
{
    if constexpr (J < 16) {
        return x ^ y ^ z;
    } else {
        return (x & y) | ((x | y) & z);  // majority
    }
}

template <size_t J>
constexpr uint32_t GG(uint32_t x, uint32_t y, uint32_t z)
{
    if constexpr (J < 16) {
        return x ^ y ^ z;
    } else {
        return ((y ^ z) & x) ^ z;  // choice
    }
}

// W[j] of the message expansion, for j from 16, in a ring of the last sixteen words.
template <size_t J>
[[gnu::always_inline]] inline uint32_t Expand(uint32_t (&w)[16])
{
    uint32_t& slot = w[J % 16];
    slot = P1(slot ^ w[(J - 9) % 16] ^ Rotl32(w[(J - 3) % 16], 15)) ^ Rotl32(w[(J - 13) % 16], 7) ^
           w[(J - 6) % 16];
    return slot;
}

// Round J. It needs W[J] and W[J + 4]; W[J + 4] is expanded here, once the ring no longer needs
// the word it replaces (W[J - 12]).
template <size_t J>
[[gnu::always_inline]] inline void Round(uint32_t a, uint32_t& b, uint32_t c, uint32_t& d, uint32_t e,
                                         uint32_t& f, uint32_t g, uint32_t& h, uint32_t (&w)[16])
{
    const uint32_t wj = w[J % 16];
    uint32_t wj4;
    if constexpr (J + 4 < 16) {
        wj4 = w[J + 4];
    } else {
        wj4 = Expand<J + 4>(w);
    }
    const uint32_t a12 = Rotl32(a, 12);
    const uint32_t ss1 = Rotl32(a12 + e + kRoundConstants[J], 7);
    const uint32_t ss2 = ss1 ^ a12;
    const uint32_t tt1 = FF<J>(a, b, c) + d + ss2 + (wj ^ wj4);
    const uint32_t tt2 = GG<J>(e, f, g) + h + ss1 + wj;
    b = Rotl32(b, 9);
    f = Rotl32(f, 19);
    d = tt1;      // the new A
    h = P0(tt2);  // the new E
}

// Round J on the registers as round J - 1 left them: A..D and E..H each turned by J mod 4.
template <size_t J>
[[gnu::always_inline]] inline void Step(uint32_t (&v)[8], uint32_t (&w)[16])
{
    constexpr size_t s = (4 - J % 4) % 4;
    Round<J>(v[s % 4], v[(s + 1) % 4], v[(s + 2) % 4], v[(s + 3) % 4], v[4 + s % 4], v[4 + (s + 1) % 4],
             v[4 + (s + 2) % 4], v[4 + (s + 3) % 4], w);
}

// One 64-byte block into V. The rounds are expanded here, beside the registers and the ring
// they work on, so that the compiler sees both as this function's own.
template <size_t... J>
void CompressRounds(uint32_t* V, const uint8_t* block, std::index_sequence<J...>)
{
    uint32_t w[16];
    for (size_t j = 0; j < 16; ++j) w[j] = LoadBE32(block + 4 * j);
    uint32_t v[8];
    std::memcpy(v, V, sizeof v);
    (Step<J>(v, w), ...);
    for (size_t i = 0; i < 8; ++i) V[i] ^= v[i];
}

void Compress(uint32_t* V, const uint8_t* block)
{
    CompressRounds(V, block, std::make_index_sequence<kRounds>{});
}

void CompressBlocks(SM3_CTX* ctx, const uint8_t* data, size_t blocks)
{
    for (size_t i = 0; i < blocks; ++i) Compress(ctx->V, data + i * SM3_BLOCK_SIZE);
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
    CompressBlocks(ctx, data, blocks);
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
    for (size_t offset = 0; offset < tailSize; offset += SM3_BLOCK_SIZE) Compress(V, tail + offset);
    for (size_t i = 0; i < 8; ++i) StoreBE32(digest + 4 * i, V[i]);
    SecureWipe(tail, sizeof tail);
    SecureWipe(V, sizeof V);
    return ALG_OPENSSL_OK;
}
