// The ends of the token's cipher blocks and pieces through the built DLL, on both kinds of token:
// streams of 0 to 144 bytes (one byte either side of a block, of two blocks and of a 128-byte
// piece), padded and unpadded, ECB and CBC, SM4 and SM1, judged by OpenSSL; the room each update
// and final needs, to the byte; the one-call cipher; and MACs of 0 to 32 bytes.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "TokenRig.h"
#include "Witness.h"

namespace yent::test {
namespace {

constexpr size_t kBlock = 16;
constexpr BYTE kFill = 0xEE;

// A session-key algorithm and its witness: the simulated token runs AES-128 under the SM1
// identifier.
struct Algorithm {
    const char* name;
    ULONG id;
    const EVP_CIPHER* (*witness)();
    bool chained;
};

const Algorithm kAlgorithms[] = {
    {"SM4-ECB", SGD_SMS4_ECB, EVP_sm4_ecb, false},
    {"SM4-CBC", SGD_SMS4_CBC, EVP_sm4_cbc, true},
    {"SM1-ECB", SGD_SM1_ECB, EVP_aes_128_ecb, false},
    {"SM1-CBC", SGD_SM1_CBC, EVP_aes_128_cbc, true},
};

Bytes Pattern(size_t length, uint8_t seed)
{
    Bytes bytes(length);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 11 + seed);
    return bytes;
}

bool AllFill(const Bytes& buffer, size_t from)
{
    for (size_t i = from; i < buffer.size(); ++i)
        if (buffer[i] != kFill) return false;
    return true;
}

class BlockEnds : public ::testing::TestWithParam<TokenCase> {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(rig.Login()); }
    void TearDown() override
    {
        for (HANDLE key : keys) EXPECT_EQ(dll.CloseHandle(key), SAR_OK);
        EXPECT_EQ(dll.DisConnectDev(rig.hDev), SAR_OK);
    }

    HANDLE NewKey(ULONG algorithm)
    {
        Bytes copy = key;
        HANDLE hKey = nullptr;
        EXPECT_EQ(dll.SetSymmKey(rig.hDev, copy.data(), algorithm, &hKey), SAR_OK);
        keys.push_back(hKey);
        return hKey;
    }

    BLOCKCIPHERPARAM Param(ULONG padding) const
    {
        BLOCKCIPHERPARAM param = {};
        std::copy(iv.begin(), iv.end(), param.IV);
        param.IVLen = 16;
        param.PaddingType = padding;
        return param;
    }

    // One update of the whole input, then the final, each first with one byte too little room
    // (refused with the room needed, nothing written, nothing sent, the run intact) and then
    // with exactly the room needed. Returns the joined output, or nothing when the final fails
    // as it must for an unpadded partial block.
    std::optional<Bytes> Run(HANDLE hKey, bool encrypt, const Bytes& in, ULONG updateOut, ULONG finalRoom,
                             ULONG finalOut, bool finalFails)
    {
        const auto update = encrypt ? dll.EncryptUpdate : dll.DecryptUpdate;
        const auto final = encrypt ? dll.EncryptFinal : dll.DecryptFinal;
        Bytes input = in;
        input.push_back(0);  // a valid pointer for an empty input
        const auto inLength = static_cast<ULONG>(in.size());
        // The room an update needs is its stream rounded down to whole blocks.
        const ULONG updateRoom = static_cast<ULONG>(in.size() - in.size() % kBlock);

        ULONG length = 0;
        Bytes out(updateRoom + kBlock, kFill);
        if (updateRoom != 0) {
            length = updateRoom - 1;
            const size_t before = rig.token->ExchangeCount();
            EXPECT_EQ(update(hKey, input.data(), inLength, out.data(), &length), SAR_BUFFER_TOO_SMALL);
            EXPECT_EQ(length, updateRoom);
            EXPECT_EQ(rig.token->ExchangeCount(), before) << "a refused update reaches the token";
            EXPECT_TRUE(AllFill(out, 0)) << "a refused update writes";
        }
        length = updateRoom;
        EXPECT_EQ(update(hKey, input.data(), inLength, out.data(), &length), SAR_OK);
        EXPECT_EQ(length, updateOut) << "update length";
        EXPECT_TRUE(AllFill(out, updateOut)) << "the update writes past its output";
        Bytes joined(out.begin(), out.begin() + updateOut);

        // A final without a buffer asks its room.
        length = 99;
        EXPECT_EQ(final(hKey, nullptr, &length), finalFails ? SAR_INDATALENERR : SAR_OK);
        if (finalFails) {
            Bytes last(kBlock + 1, kFill);
            length = kBlock;
            EXPECT_EQ(final(hKey, last.data(), &length), SAR_INDATALENERR);
            EXPECT_EQ(length, 0u);
            EXPECT_TRUE(AllFill(last, 0));
            return std::nullopt;
        }
        EXPECT_EQ(length, finalRoom) << "final room";
        Bytes last(finalRoom + kBlock, kFill);
        if (finalRoom != 0) {
            length = finalRoom - 1;
            const size_t before = rig.token->ExchangeCount();
            EXPECT_EQ(final(hKey, last.data(), &length), SAR_BUFFER_TOO_SMALL);
            EXPECT_EQ(length, finalRoom);
            EXPECT_EQ(rig.token->ExchangeCount(), before) << "a refused final reaches the token";
            EXPECT_TRUE(AllFill(last, 0)) << "a refused final writes";
        }
        length = finalRoom;
        EXPECT_EQ(final(hKey, last.data(), &length), SAR_OK);
        EXPECT_EQ(length, finalOut) << "final length";
        EXPECT_TRUE(AllFill(last, finalOut)) << "the final writes past its output";
        joined.insert(joined.end(), last.begin(), last.begin() + finalOut);
        return joined;
    }

    TokenRig rig{GetParam().config};
    SkfDll& dll = rig.dll;
    const Bytes key = Pattern(16, 0x31);
    const Bytes iv = Pattern(16, 0x72);
    std::vector<HANDLE> keys;
};

TEST_P(BlockEnds, StreamsAtTheEndsOfABlockAndAPieceGiveOpenSslsBytesAndBack)
{
    const size_t lengths[] = {0, 1, 15, 16, 17, 31, 32, 128, 129, 144};
    for (const Algorithm& algorithm : kAlgorithms) {
        const HANDLE hKey = NewKey(algorithm.id);
        for (const ULONG padding : {0u, 1u}) {
            for (const size_t size : lengths) {
                SCOPED_TRACE(std::string(algorithm.name) + (padding ? " padded, " : " unpadded, ") +
                             std::to_string(size) + " bytes");
                const Bytes plain = Pattern(size, static_cast<uint8_t>(size));
                const ULONG whole = static_cast<ULONG>(size - size % kBlock);
                const bool partial = size % kBlock != 0;

                ASSERT_EQ(dll.EncryptInit(hKey, Param(padding)), SAR_OK);
                const auto cipher = Run(hKey, true, plain, whole, padding ? kBlock : 0, padding ? kBlock : 0,
                                        partial && !padding);
                if (partial && !padding) {
                    EXPECT_FALSE(cipher.has_value());
                    continue;
                }
                ASSERT_TRUE(cipher.has_value());
                // With padding, a whole-block plaintext gains a whole block of sixteen 16s.
                EXPECT_EQ(*cipher, Cipher(algorithm.witness(), true, key, iv, plain, padding != 0));
                EXPECT_EQ(cipher->size(), padding ? whole + kBlock : size);

                // A decryption keeps its last block back for the final, which strips the padding.
                ASSERT_EQ(dll.DecryptInit(hKey, Param(padding)), SAR_OK);
                const ULONG held = cipher->empty() ? 0 : kBlock;
                const auto back = Run(hKey, false, *cipher, static_cast<ULONG>(cipher->size()) - held, held,
                                      static_cast<ULONG>(size - (cipher->size() - held)), false);
                ASSERT_TRUE(back.has_value());
                EXPECT_EQ(*back, plain);
            }
        }
    }
}

TEST_P(BlockEnds, TheOneCallCipherTakesOneBlockAndPadsItWithAWholeBlock)
{
    for (const Algorithm& algorithm : kAlgorithms) {
        SCOPED_TRACE(algorithm.name);
        const HANDLE hKey = NewKey(algorithm.id);
        const Bytes plain = Pattern(kBlock, 0x05);
        const Bytes padded = Cipher(algorithm.witness(), true, key, iv, plain, true);
        ASSERT_EQ(padded.size(), 2 * kBlock);

        // Any other length than one block is refused before anything is sent.
        Bytes data = Pattern(2 * kBlock, 0x09);
        for (const ULONG length : {0u, 15u, 17u, 32u}) {
            SCOPED_TRACE(length);
            ASSERT_EQ(dll.EncryptInit(hKey, Param(1)), SAR_OK);
            Bytes out(3 * kBlock, kFill);
            ULONG outLength = static_cast<ULONG>(out.size());
            const size_t before = rig.token->ExchangeCount();
            EXPECT_EQ(dll.Encrypt(hKey, data.data(), length, out.data(), &outLength), SAR_INDATALENERR);
            EXPECT_EQ(outLength, length);
            EXPECT_EQ(rig.token->ExchangeCount(), before);
            EXPECT_TRUE(AllFill(out, 0));
        }

        struct OneCall {
            const char* what;
            bool encrypt;
            ULONG padding;
            Bytes in;
            Bytes iv;
            ULONG room;  // what a size query reports
            Bytes out;
        };
        Bytes lastIv = algorithm.chained ? Bytes(padded.begin(), padded.begin() + kBlock) : iv;
        const OneCall calls[] = {
            {"encrypting, padded: a whole block of padding follows", true, 1, plain, iv, 2 * kBlock, padded},
            {"encrypting, unpadded", true, 0, plain, iv, kBlock,
             Bytes(padded.begin(), padded.begin() + kBlock)},
            {"decrypting, unpadded", false, 0, Bytes(padded.begin(), padded.begin() + kBlock), iv, kBlock,
             plain},
            {"decrypting the whole padding block, padded: nothing",
             false,
             1,
             Bytes(padded.begin() + kBlock, padded.end()),
             lastIv,
             kBlock,
             {}},
        };
        for (const OneCall& call : calls) {
            SCOPED_TRACE(call.what);
            BLOCKCIPHERPARAM param = Param(call.padding);
            std::copy(call.iv.begin(), call.iv.end(), param.IV);
            ASSERT_EQ(call.encrypt ? dll.EncryptInit(hKey, param) : dll.DecryptInit(hKey, param), SAR_OK);
            const auto once = call.encrypt ? dll.Encrypt : dll.Decrypt;
            Bytes in = call.in;
            ULONG length = 0;
            ASSERT_EQ(once(hKey, in.data(), kBlock, nullptr, &length), SAR_OK);
            EXPECT_EQ(length, call.room);
            Bytes out(call.room + kBlock, kFill);
            length = call.room - 1;
            const size_t before = rig.token->ExchangeCount();
            EXPECT_EQ(once(hKey, in.data(), kBlock, out.data(), &length), SAR_BUFFER_TOO_SMALL);
            EXPECT_EQ(length, call.room);
            EXPECT_EQ(rig.token->ExchangeCount(), before);
            length = call.room;
            ASSERT_EQ(once(hKey, in.data(), kBlock, out.data(), &length), SAR_OK);
            EXPECT_EQ(Bytes(out.begin(), out.begin() + length), call.out);
            EXPECT_TRUE(AllFill(out, length));
        }
    }
}

TEST_P(BlockEnds, MacsOfWholeBlocksAreTheLastCbcBlockAndPartialOnesAreRefused)
{
    for (const Algorithm& algorithm : kAlgorithms) {
        if (!algorithm.chained) continue;
        SCOPED_TRACE(algorithm.name);
        const HANDLE hKey = NewKey(algorithm.id);
        const Bytes data = Pattern(2 * kBlock + 1, 0x44);
        // The CBC-MAC without padding: the last block of the chain; of no data, the enciphered IV.
        const auto witness = [&](size_t length) {
            const Bytes chain =
                Cipher(algorithm.witness(), true, key, iv,
                       length ? Bytes(data.begin(), data.begin() + length) : Bytes(kBlock, 0), false);
            return Bytes(chain.end() - kBlock, chain.end());
        };

        for (const ULONG length : {0u, 15u, 16u, 17u, 32u}) {
            SCOPED_TRACE(length);
            const bool whole = length != 0 && length % kBlock == 0;
            // A padding type in the caller's parameters changes nothing: a MAC is never padded.
            BLOCKCIPHERPARAM param = Param(1);
            HANDLE hMac = nullptr;
            ASSERT_EQ(dll.MacInit(hKey, &param, &hMac), SAR_OK);
            EXPECT_EQ(param.PaddingType, 1u);
            Bytes in = data;
            EXPECT_EQ(dll.MacUpdate(hMac, in.data(), length), whole ? SAR_OK : SAR_INDATALENERR);
            Bytes mac(2 * kBlock, kFill);
            ULONG macLength = kBlock - 1;
            EXPECT_EQ(dll.MacFinal(hMac, mac.data(), &macLength), SAR_BUFFER_TOO_SMALL);
            EXPECT_EQ(macLength, kBlock);
            EXPECT_TRUE(AllFill(mac, 0));
            ASSERT_EQ(dll.MacFinal(hMac, mac.data(), &macLength), SAR_OK);
            ASSERT_EQ(macLength, kBlock);
            // A refused update took nothing in: the MAC is that of no data.
            EXPECT_EQ(Bytes(mac.begin(), mac.begin() + kBlock), witness(whole ? length : 0));
            EXPECT_TRUE(AllFill(mac, kBlock));
            EXPECT_EQ(dll.CloseHandle(hMac), SAR_OK);

            // The one-call MAC takes one block only.
            ASSERT_EQ(dll.MacInit(hKey, &param, &hMac), SAR_OK);
            std::fill(mac.begin(), mac.end(), kFill);
            macLength = static_cast<ULONG>(mac.size());
            EXPECT_EQ(dll.Mac(hMac, in.data(), length, mac.data(), &macLength),
                      length == kBlock ? SAR_OK : SAR_INDATALENERR);
            EXPECT_EQ(macLength, kBlock);
            if (length == kBlock) {
                EXPECT_EQ(Bytes(mac.begin(), mac.begin() + kBlock), witness(kBlock));
                EXPECT_TRUE(AllFill(mac, kBlock));
            } else {
                EXPECT_TRUE(AllFill(mac, 0));
            }
            EXPECT_EQ(dll.CloseHandle(hMac), SAR_OK);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BothKinds, BlockEnds, ::testing::ValuesIn(BothKinds()), TokenCaseName);

}  // namespace
}  // namespace yent::test
