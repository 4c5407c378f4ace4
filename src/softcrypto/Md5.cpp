// MD5 of RFC 1321, its four rounds unrolled.
#include "softcrypto/Md5.h"

#include <array>
#include <cstring>
#include <iterator>
#include <utility>

#include "common/SecretBuffer.h"
#include "softcrypto/WordIo.h"

namespace {

constexpr uint32_t kInitialState[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
constexpr size_t kSteps = 64;
constexpr size_t kLengthOffset = 56;
constexpr uint8_t kPadStart = 0x80;

// T[i] = floor(2^32 * |sin(i + 1)|).
constexpr uint32_t kT[kSteps] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

constexpr unsigned kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// The message word of step i: rounds take the words in orders i, 5i+1, 3i+5 and 7i (mod 16).
constexpr size_t WordIndex(size_t i)
{
    switch (i / 16) {
        case 0:
            return i % 16;
        case 1:
            return (5 * i + 1) % 16;
        case 2:
            return (3 * i + 5) % 16;
        default:
            return (7 * i) % 16;
    }
}

template <size_t I>
constexpr uint32_t Mix(uint32_t x, uint32_t y, uint32_t z)
{
    if constexpr (I < 16) {
        return z ^ (x & (y ^ z));  // F: x ? y : z
    } else if constexpr (I < 32) {
        return y ^ (z & (x ^ y));  // G: z ? x : y
    } else if constexpr (I < 48) {
        return x ^ y ^ z;  // H
    } else {
        return y ^ (x | ~z);  // I
    }
}

// Step I: a = b + ((a + Mix(b, c, d) + X[k] + T[I]) <<< s), with a, b, c, d turned by I mod 4.
template <size_t I>
inline void Step(uint32_t (&v)[4], const uint32_t* x)
{
    constexpr size_t a = (4 - I % 4) % 4, b = (a + 1) % 4, c = (a + 2) % 4, d = (a + 3) % 4;
    v[a] = v[b] + Rotl32(v[a] + Mix<I>(v[b], v[c], v[d]) + x[WordIndex(I)] + kT[I], kShift[I / 16][I % 4]);
}

template <size_t... I>
inline void AllSteps(uint32_t (&v)[4], const uint32_t* x, std::index_sequence<I...>)
{
    (Step<I>(v, x), ...);
}

// x receives the block's message words; the caller wipes it once after its last block.
void Transform(uint32_t* state, const uint8_t* block, uint32_t (&x)[16])
{
    for (size_t i = 0; i < 16; ++i) x[i] = LoadLE32(block + 4 * i);
    uint32_t v[4] = {state[0], state[1], state[2], state[3]};
    AllSteps(v, x, std::make_index_sequence<kSteps>{});
    for (size_t i = 0; i < 4; ++i) state[i] += v[i];
}

}  // namespace

int MD5Init(KV_MD5_CTX* ctx)
{
    if (!ctx) return ALG_FAILED;
    std::memcpy(ctx->state, kInitialState, sizeof kInitialState);
    ctx->count[0] = ctx->count[1] = 0;
    std::memset(ctx->buffer, 0, sizeof ctx->buffer);
    return ALG_OPENSSL_OK;
}

int MD5Update(KV_MD5_CTX* ctx, const uint8_t* data, uint32_t length)
{
    if (!ctx || (!data && length > 0)) return ALG_FAILED;
    const size_t used = (ctx->count[0] >> 3) % MD5_BLOCK_SIZE;
    const uint32_t bits = length << 3;
    ctx->count[0] += bits;
    ctx->count[1] += (length >> 29) + (ctx->count[0] < bits ? 1 : 0);

    size_t rest = length;
    if (used > 0) {
        const size_t fill = MD5_BLOCK_SIZE - used;
        if (rest < fill) {
            std::memcpy(ctx->buffer + used, data, rest);
            return ALG_OPENSSL_OK;
        }
        std::memcpy(ctx->buffer + used, data, fill);
        data += fill;
        rest -= fill;
    }
    // The message words may be secret (a PIN, the data a token key is derived from).
    uint32_t x[16];
    if (used > 0) Transform(ctx->state, ctx->buffer, x);
    for (; rest >= MD5_BLOCK_SIZE; rest -= MD5_BLOCK_SIZE, data += MD5_BLOCK_SIZE)
        Transform(ctx->state, data, x);
    WipeWords(x, std::size(x));
    if (rest > 0) std::memcpy(ctx->buffer, data, rest);
    return ALG_OPENSSL_OK;
}

int MD5Final(KV_MD5_CTX* ctx, uint8_t* digest)
{
    if (!ctx || !digest) return ALG_FAILED;
    uint8_t length[8];
    StoreLE32(length, ctx->count[0]);
    StoreLE32(length + 4, ctx->count[1]);
    // 0x80, then zeros up to 56 bytes modulo 64, then the bit count.
    const size_t used = (ctx->count[0] >> 3) % MD5_BLOCK_SIZE;
    const size_t padLength =
        used < kLengthOffset ? kLengthOffset - used : MD5_BLOCK_SIZE + kLengthOffset - used;
    uint8_t padding[MD5_BLOCK_SIZE] = {kPadStart};
    MD5Update(ctx, padding, static_cast<uint32_t>(padLength));
    MD5Update(ctx, length, sizeof length);
    for (size_t i = 0; i < 4; ++i) StoreLE32(digest + 4 * i, ctx->state[i]);
    SecureWipe(ctx, sizeof *ctx);
    return ALG_OPENSSL_OK;
}

int MD5Digest(const uint8_t* data, uint32_t length, uint8_t* digest)
{
    KV_MD5_CTX ctx;
    if (MD5Init(&ctx) != ALG_OPENSSL_OK || MD5Update(&ctx, data, length) != ALG_OPENSSL_OK) return ALG_FAILED;
    return MD5Final(&ctx, digest);
}
