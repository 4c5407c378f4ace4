// The streaming state shared by the host block ciphers: ECB or CBC chaining, the buffering of
// partial blocks between updates and the PKCS#7 padding of the final step. SM4 and DES differ
// only in the block transform (Core) and in how they code the direction.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/SecretBuffer.h"
#include "softcrypto/AlgorithmIds.h"

// XOR of two blocks of N bytes, a word at a time.
template <size_t N>
inline void XorBlock(uint8_t* dst, const uint8_t* a, const uint8_t* b)
{
    static_assert(N % sizeof(uint32_t) == 0);
    for (size_t i = 0; i < N; i += sizeof(uint32_t)) {
        uint32_t x, y;
        std::memcpy(&x, a + i, sizeof x);
        std::memcpy(&y, b + i, sizeof y);
        x ^= y;
        std::memcpy(dst + i, &x, sizeof x);
    }
}

// CBC over count whole blocks with the chaining value chain (read and updated); input and output
// may be the same storage.
template <class Core>
inline void CbcBlocks(const Core& core, uint8_t* chain, const uint8_t* in, uint8_t* out, size_t count,
                      bool encrypt)
{
    constexpr size_t kBlock = Core::kBlockSize;
    uint8_t work[kBlock];
    for (size_t i = 0; i < count; ++i, in += kBlock, out += kBlock) {
        if (encrypt) {
            XorBlock<kBlock>(work, in, chain);
            core.Crypt(work, out);
            std::memcpy(chain, out, kBlock);
        } else {
            std::memcpy(work, in, kBlock);
            core.Crypt(in, out);
            XorBlock<kBlock>(out, out, chain);
            std::memcpy(chain, work, kBlock);
        }
    }
    SecureWipe(work, kBlock);
}

// Core provides kBlockSize, kDirectionEncrypt (the value of `direction` that means encryption)
// and Crypt(in, out), the keyed block transform of the state's direction.
template <class Core>
struct BlockStream {
    static constexpr size_t kBlock = Core::kBlockSize;

    Core core;
    uint8_t chain[kBlock];  // CBC vector, updated after every CBC block
    uint32_t mode;
    uint32_t direction;
    uint8_t pending[kBlock];  // input not yet processed
    uint32_t pendingCount;

    bool Encrypting() const { return direction == Core::kDirectionEncrypt; }

    // Mode, direction and vector (absent: all zero); the caller keys the core.
    void Start(uint32_t modeIn, uint32_t directionIn, const uint8_t* iv)
    {
        mode = modeIn;
        direction = directionIn;
        pendingCount = 0;
        std::memset(pending, 0, kBlock);
        if (iv) {
            std::memcpy(chain, iv, kBlock);
        } else {
            std::memset(chain, 0, kBlock);
        }
    }

    // count whole blocks from in to out, by mode and direction.
    void ProcessBlocks(const uint8_t* in, uint8_t* out, size_t count)
    {
        if (mode == KV_MODE_ECB) {
            for (size_t i = 0; i < count; ++i) core.Crypt(in + i * kBlock, out + i * kBlock);
            return;
        }
        CbcBlocks(core, chain, in, out, count, Encrypting());
    }

    // Processes every whole block of the stream: the pending bytes, then the input. A decrypting
    // state holds back the last whole block seen so far, because that block carries the padding the
    // final step checks. The output may be the input itself, or begin before it: no output block is
    // written over input that has not been read.
    int Update(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* outLength)
    {
        if (!in || !out || !outLength) return ALG_FAILED;
        const uint32_t held = pendingCount;
        // A stream that passes 32 bits would count as a few bytes and carry the input past the
        // pending block.
        if (length > UINT32_MAX - held) return ALG_FAILED;
        const uint32_t stream = held + length;
        uint32_t keep = stream % kBlock;
        if (!Encrypting() && stream != 0 && keep == 0) keep = kBlock;
        const uint32_t send = stream - keep;
        if (held == 0) {
            // Block for block: each output block lands on the input block just read.
            ProcessBlocks(in, out, send / kBlock);
            std::memcpy(pending, in + send, keep);
        } else {
            // The stream is the held bytes followed by the input, gathered in the buffer behind
            // them block by block. The held bytes put the output ahead of the input, so before a
            // block is processed the input under it is gathered too.
            uint8_t buffer[2 * kBlock];
            std::memcpy(buffer, pending, held);
            uint32_t gathered = held;
            uint32_t read = 0;
            const auto gather = [&](uint32_t upTo) {
                std::copy_n(in + read, upTo - read, buffer + gathered);
                gathered += upTo - read;
                read = upTo;
            };
            uint32_t written = 0;
            while (written < send) {
                gather(std::min<uint32_t>(length, written + kBlock));
                ProcessBlocks(buffer, out + written, 1);
                gathered -= kBlock;
                std::memmove(buffer, buffer + kBlock, gathered);
                written += kBlock;
            }
            gather(length);
            std::memcpy(pending, buffer, keep);
            SecureWipe(buffer, sizeof buffer);
        }
        pendingCount = keep;
        *outLength = send;
        return ALG_OPENSSL_OK;
    }

    int Final(uint8_t* out, uint32_t* outLength)
    {
        if (!out || !outLength || pendingCount > kBlock) return ALG_FAILED;
        return Encrypting() ? FinalEncrypt(out, outLength) : FinalDecrypt(out, outLength);
    }

private:
    // PKCS#7: the last block is filled with bytes whose value is the number of bytes added.
    int FinalEncrypt(uint8_t* out, uint32_t* outLength)
    {
        size_t written = 0;
        if (pendingCount == kBlock) {
            ProcessBlocks(pending, out, 1);
            written = kBlock;
            pendingCount = 0;
        }
        const auto pad = static_cast<uint8_t>(kBlock - pendingCount);
        std::memset(pending + pendingCount, pad, pad);
        ProcessBlocks(pending, out + written, 1);
        pendingCount = 0;
        *outLength = static_cast<uint32_t>(written + kBlock);
        return ALG_OPENSSL_OK;
    }

    int FinalDecrypt(uint8_t* out, uint32_t* outLength)
    {
        if (pendingCount == 0) {
            *outLength = 0;
            return ALG_OPENSSL_OK;
        }
        if (pendingCount != kBlock) return ALG_FAILED;
        uint8_t work[kBlock];
        ProcessBlocks(pending, work, 1);
        const size_t pad = work[kBlock - 1];
        bool padOk = pad >= 1 && pad <= kBlock;
        for (size_t i = kBlock - (padOk ? pad : 0); i < kBlock; ++i) padOk = padOk && work[i] == pad;
        if (padOk) {
            std::memcpy(out, work, kBlock - pad);
            *outLength = static_cast<uint32_t>(kBlock - pad);
            pendingCount = 0;
        }
        SecureWipe(work, kBlock);
        return padOk ? ALG_OPENSSL_OK : ALG_FAILED;
    }
};
