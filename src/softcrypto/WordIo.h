// Loading and storing 32-bit words in the byte orders of the block ciphers and hashes, the
// rotation they all use, and the clearing of word arrays that held secrets. Written as plain
// shifts, which the compiler turns into single instructions.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t Rotl32(uint32_t x, unsigned n) { return (x << (n & 31)) | (x >> ((32 - n) & 31)); }

inline uint32_t LoadBE32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void StoreBE32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

inline uint32_t LoadLE32(const uint8_t* p)
{
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

inline void StoreLE32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Clears n words through volatile stores, which the compiler cannot leave out. A word at a time:
// for the message words of a short hash, clearing byte by byte costs as much as the hash.
inline void WipeWords(uint32_t* words, size_t n)
{
    volatile uint32_t* p = words;
    for (size_t i = 0; i < n; ++i) p[i] = 0;
}
