// The host symmetric ciphers: the standards' vectors, agreement with OpenSSL on random data fed in
// random pieces, the buffering and padding rules, and the software key handle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "Witness.h"
#include "softcrypto/Des.h"
#include "softcrypto/Sm4.h"
#include "softcrypto/SoftCrypto.h"
#include "softcrypto/SymKeyHandle.h"

namespace {

// Drives the symmetric cipher calls through init, update and final, and compares the bytes with
// published vectors, with OpenSSL's EVP ciphers or with a second run of the same code. Stream
// feeds an input in a list of pieces, StreamInPlace does so with input and output in one buffer,
// and OneUpdate is Stream with a single piece. A context lives from its init to SymKeyFinal, or to
// SymKeyRelease when the stream is given up earlier. The later tests turn to GenRand and to
// CSymKeyHandle, whose one-shot and streaming calls must give equal bytes.
struct CipherCase {
    const char* name;
    uint8_t algId;
    uint32_t mode;
    const EVP_CIPHER* (*evp)();
};

// Walked by the random-data tests, so a new row is checked against OpenSSL and, unless it is RC4,
// in place as well. RC4 has no mode; the value in its row merely fills the field.
const CipherCase kCiphers[] = {
    {"des-ecb", KV_ALG_DES, KV_MODE_ECB, EVP_des_ecb},
    {"des-cbc", KV_ALG_DES, KV_MODE_CBC, EVP_des_cbc},
    {"3des2-ecb", KV_ALG_3DES_2KEY, KV_MODE_ECB, EVP_des_ede_ecb},
    {"3des2-cbc", KV_ALG_3DES_2KEY, KV_MODE_CBC, EVP_des_ede_cbc},
    {"3des3-ecb", KV_ALG_3DES_3KEY, KV_MODE_ECB, EVP_des_ede3_ecb},
    {"3des3-cbc", KV_ALG_3DES_3KEY, KV_MODE_CBC, EVP_des_ede3_cbc},
    {"sm4-ecb", KV_ALG_SM4, KV_MODE_ECB, EVP_sm4_ecb},
    {"sm4-cbc", KV_ALG_SM4, KV_MODE_CBC, EVP_sm4_cbc},
    {"rc4", KV_ALG_RC4, KV_MODE_CBC, EVP_rc4},
};

// Runs one stream over in, cut into the given pieces; false when any step fails.
bool Stream(bool encrypt, uint8_t algId, uint32_t mode, const Bytes& key, const uint8_t* iv, const Bytes& in,
            const std::vector<size_t>& cuts, Bytes& out, HRESULT* finalResult = nullptr)
{
    SYMKEY_CTX* ctx = nullptr;
    const HRESULT init = encrypt ? SymEncryptInit(iv, key.data(), &ctx, algId, mode)
                                 : SymDecryptInit(iv, key.data(), &ctx, algId, mode);
    if (init != KV_ERR_OK) return false;
    // Encryption may add up to one block of padding, at most 16 bytes here, so 64 spare bytes
    // leave room for whatever the final step writes.
    out.assign(in.size() + 64, 0);
    // data() of an empty vector may be null, and a null input could be refused as a missing
    // argument. Pointing at a real byte keeps a zero-length update a test of the length alone.
    static const uint8_t kNothing[1] = {};
    const uint8_t* base = in.empty() ? kNothing : in.data();  // an empty input is still given
    size_t at = 0, written = 0;
    for (size_t piece : cuts) {
        uint32_t n = 0;
        if (SymKeyUpdate(ctx, base + at, static_cast<uint32_t>(piece), out.data() + written, &n) !=
            KV_ERR_OK) {
            // A failed update leaves the context with the caller, so it is released here. After
            // SymKeyFinal nothing is released, whether it succeeds or fails: that call ends the
            // context.
            SymKeyRelease(ctx);
            return false;
        }
        at += piece;
        written += n;
    }
    uint32_t n = 0;
    const HRESULT fin = SymKeyFinal(ctx, out.data() + written, &n);
    // Written only once the final step has run. A caller that presets KV_ERR_OK and then finds an
    // error here knows that init and every update succeeded.
    if (finalResult) *finalResult = fin;
    // n starts at 0, so a final step that fails without setting it leaves just the bytes the
    // updates gave.
    out.resize(written + n);
    return fin == KV_ERR_OK;
}

// The same stream with each update's output written over its own input, in a buffer with room
// for the bytes held from earlier updates that come out ahead of it.
bool StreamInPlace(bool encrypt, uint8_t algId, uint32_t mode, const Bytes& key, const uint8_t* iv,
                   const Bytes& in, const std::vector<size_t>& cuts, Bytes& out)
{
    SYMKEY_CTX* ctx = nullptr;
    const HRESULT init = encrypt ? SymEncryptInit(iv, key.data(), &ctx, algId, mode)
                                 : SymDecryptInit(iv, key.data(), &ctx, algId, mode);
    if (init != KV_ERR_OK) return false;
    out.clear();
    size_t at = 0;
    for (size_t piece : cuts) {
        const auto from = in.begin() + static_cast<std::ptrdiff_t>(at);
        Bytes work(from, from + static_cast<std::ptrdiff_t>(piece));
        // An update can give more bytes than it takes: with 15 bytes held by a 16-byte block
        // cipher, a piece of 1 byte yields 16. At most one block is held, so 32 spare bytes are
        // enough. The 0xEE filling would show up in the result if n counted bytes that were not
        // written.
        work.resize(piece + 32, 0xEE);
        uint32_t n = 0;
        if (SymKeyUpdate(ctx, work.data(), static_cast<uint32_t>(piece), work.data(), &n) != KV_ERR_OK) {
            SymKeyRelease(ctx);
            return false;
        }
        // Only the first n bytes are output; what follows them in work is leftover input or
        // filling.
        out.insert(out.end(), work.begin(), work.begin() + n);
        at += piece;
    }
    // The final step gives at most one block, 16 bytes for SM4, so it needs no share of the
    // working buffer.
    uint8_t last[32];
    uint32_t n = 0;
    if (SymKeyFinal(ctx, last, &n) != KV_ERR_OK) return false;
    out.insert(out.end(), last, last + n);
    return true;
}

// Braces around in.size() make a list of one piece, not a vector of that length. An empty input
// therefore still makes one update of length 0, whereas the empty list RandomCuts returns for a
// total of 0 makes none.
bool OneUpdate(bool encrypt, uint8_t algId, uint32_t mode, const Bytes& key, const uint8_t* iv,
               const Bytes& in, Bytes& out, HRESULT* finalResult = nullptr)
{
    return Stream(encrypt, algId, mode, key, iv, in, {in.size()}, out, finalResult);
}

class SymCipher : public ::testing::Test {
protected:
    // Single DES and RC4 come from OpenSSL's legacy provider, so the providers must be loaded
    // before the first EVP call. They sit in static locals, and calling this again loads nothing
    // twice.
    static void SetUpTestSuite() { LoadWitnessProviders(); }
};

TEST_F(SymCipher, Sm4MatchesTheStandardsExample)
{
    // GM/T 0002-2012, appendix A: key and plaintext 0123456789abcdeffedcba9876543210.
    const Bytes key = FromHex("0123456789abcdeffedcba9876543210");
    uint32_t rk[SM4_ROUNDS];
    sm4key(key.data(), rk);
    uint8_t block[16];
    // The example uses the same 16 bytes as key and as plaintext, hence key.data() as the input.
    sm4crypt(key.data(), block, rk);
    EXPECT_EQ(ToHex(block, 16), "681edf34d206965e86b3e94f536e4246");

    uint32_t reversed[SM4_ROUNDS];
    // SM4 deciphers with the same rounds as it enciphers, taking the round keys from last to
    // first. No separate decryption schedule is needed.
    for (size_t i = 0; i < SM4_ROUNDS; ++i) reversed[i] = rk[SM4_ROUNDS - 1 - i];
    uint8_t back[16];
    sm4crypt(block, back, reversed);
    EXPECT_EQ(ToHex(back, 16), ToHex(key));

    // The second example: the same block enciphered 1 000 000 times.
    std::memcpy(block, key.data(), 16);
    // Each result is the next input, in the same buffer, so this also requires sm4crypt to work
    // when input and output are one block.
    for (int i = 0; i < 1000000; ++i) sm4crypt(block, block, rk);
    EXPECT_EQ(ToHex(block, 16), "595298c7c6fd271f0402f804c33d3f66");
}

TEST_F(SymCipher, DesMatchesKnownAnswers)
{
    struct Vector {
        // All four texts are hexadecimal. An empty iv stands for no vector and is passed on as a
        // null pointer.
        uint8_t algId;
        uint32_t mode;
        const char *key, *iv, *plain, *cipher;
    };
    const Vector vectors[] = {
        // FIPS 46-3 worked example.
        {KV_ALG_DES, KV_MODE_ECB, "133457799bbcdff1", "", "0123456789abcdef", "85e813540f0ab405"},
        // FIPS 81 examples: "Now is the time for all " in ECB and in CBC.
        {KV_ALG_DES, KV_MODE_ECB, "0123456789abcdef", "", "4e6f77206973207468652074696d6520666f7220616c6c20",
         "3fa40e8a984d48156a271787ab8883f9893d51ec4b563b53"},
        {KV_ALG_DES, KV_MODE_CBC, "0123456789abcdef", "1234567890abcdef",
         "4e6f77206973207468652074696d6520666f7220616c6c20",
         "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"},
        // NBS variable-plaintext and variable-key known answers (key parity bits set).
        {KV_ALG_DES, KV_MODE_ECB, "0101010101010101", "", "8000000000000000", "95f8a5e5dd31d900"},
        {KV_ALG_DES, KV_MODE_ECB, "8001010101010101", "", "0000000000000000", "95a8d72813daa94d"},
        // Triple DES with three equal keys is single DES.
        {KV_ALG_3DES_3KEY, KV_MODE_ECB, "133457799bbcdff1133457799bbcdff1133457799bbcdff1", "",
         "0123456789abcdef", "85e813540f0ab405"},
        {KV_ALG_3DES_2KEY, KV_MODE_ECB, "133457799bbcdff1133457799bbcdff1", "", "0123456789abcdef",
         "85e813540f0ab405"},
    };
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.cipher);
        const Bytes iv = FromHex(v.iv);
        Bytes out;
        ASSERT_TRUE(OneUpdate(true, v.algId, v.mode, FromHex(v.key), iv.empty() ? nullptr : iv.data(),
                              FromHex(v.plain), out));
        // The standards' data is whole blocks: the padding block follows it.
        ASSERT_EQ(out.size(), FromHex(v.plain).size() + DES_BLOCK_SIZE);
        // Only the padding block goes: the 24 bytes of the FIPS 81 text come out as 32, and the
        // first 24 are compared with the standard.
        out.resize(out.size() - DES_BLOCK_SIZE);
        EXPECT_EQ(ToHex(out), v.cipher);
    }
}

TEST_F(SymCipher, AgreesWithOpenSslOnRandomDataInRandomPieces)
{
    // A fixed seed gives the same keys, data and cuts on every run, so a failure can be repeated.
    // Adding or moving a draw changes everything drawn after it.
    std::mt19937 rng(20260101);
    for (const CipherCase& c : kCiphers) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 24; ++round) {
            const Bytes key = RandomBytes(rng, SymKeyLength(c.algId));
            const Bytes iv = RandomBytes(rng, c.algId == KV_ALG_SM4 ? SM4_BLOCK_SIZE : DES_BLOCK_SIZE);
            // Lengths run from 0 to 299. For length 0 there are no cuts, so the stream goes from
            // init straight to final and must still give a padding block with a block cipher.
            const Bytes plain = RandomBytes(rng, rng() % 300);
            // True for RC4 too: it means that OpenSSL gets no vector. Our side is still handed iv
            // in these cases and has to ignore it for the results to agree.
            const bool ecb = c.mode == KV_MODE_ECB || c.algId == KV_ALG_RC4;
            const Bytes evpIv = ecb ? Bytes{} : iv;

            Bytes ours;
            // Pieces of 0 to 40 bytes end inside blocks, on their edges and beyond several of
            // them, and include empty updates.
            ASSERT_TRUE(Stream(true, c.algId, c.mode, key, iv.data(), plain,
                               RandomCuts(rng, plain.size(), 40), ours));
            bool ok = false;
            const Bytes theirs = EvpCipher(c.evp(), key, evpIv, plain, true, &ok);
            ASSERT_TRUE(ok);
            ASSERT_EQ(ToHex(ours), ToHex(theirs)) << "length " << plain.size();

            Bytes back;
            ASSERT_TRUE(Stream(false, c.algId, c.mode, key, iv.data(), theirs,
                               RandomCuts(rng, theirs.size(), 40), back));
            ASSERT_EQ(ToHex(back), ToHex(plain));
        }
    }
}

TEST_F(SymCipher, InPlaceAndApartGiveTheSameBytes)
{
    std::mt19937 rng(20260202);
    for (const CipherCase& c : kCiphers) {
        if (c.algId == KV_ALG_RC4) continue;  // a stream cipher holds nothing between updates
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 24; ++round) {
            const Bytes key = RandomBytes(rng, SymKeyLength(c.algId));
            const Bytes iv = RandomBytes(rng, SymBlockLength(c.algId));
            const Bytes plain = RandomBytes(rng, rng() % 300);
            // Both runs use the same cuts, so that the buffer layout is the one difference between
            // them.
            const std::vector<size_t> cuts = RandomCuts(rng, plain.size(), 40);
            Bytes apart, inPlace;
            ASSERT_TRUE(Stream(true, c.algId, c.mode, key, iv.data(), plain, cuts, apart));
            ASSERT_TRUE(StreamInPlace(true, c.algId, c.mode, key, iv.data(), plain, cuts, inPlace));
            ASSERT_EQ(ToHex(inPlace), ToHex(apart)) << "length " << plain.size();

            // The ciphertext is longer than the plaintext by its padding, so it needs cuts of its
            // own that add up to its length.
            const std::vector<size_t> backCuts = RandomCuts(rng, apart.size(), 40);
            Bytes back;
            ASSERT_TRUE(StreamInPlace(false, c.algId, c.mode, key, iv.data(), apart, backCuts, back));
            ASSERT_EQ(ToHex(back), ToHex(plain)) << "length " << plain.size();
        }
    }
}

TEST_F(SymCipher, BlockCiphersHoldBackAndPadWholeBlocks)
{
    // One cipher with 8-byte blocks and one with 16-byte blocks, so that no size is taken for
    // granted.
    for (uint8_t algId : {KV_ALG_DES, KV_ALG_SM4}) {
        const size_t block = SymBlockLength(algId);
        SCOPED_TRACE(block);
        const Bytes key(SymKeyLength(algId), 0x5a);

        // An empty input and a whole block both end in a full padding block.
        Bytes out;
        ASSERT_TRUE(OneUpdate(true, algId, KV_MODE_CBC, key, nullptr, {}, out));
        EXPECT_EQ(out.size(), block);
        const Bytes oneBlock(block, 0x33);
        ASSERT_TRUE(OneUpdate(true, algId, KV_MODE_CBC, key, nullptr, oneBlock, out));
        EXPECT_EQ(out.size(), 2 * block);

        // Decrypting: the last whole block is held back until the final step.
        SYMKEY_CTX* ctx = nullptr;
        ASSERT_EQ(SymDecryptInit(nullptr, key.data(), &ctx, algId, KV_MODE_CBC), KV_ERR_OK);
        uint8_t buffer[64];
        // Preset to a value that cannot be the answer, so the 0 checked below must have been
        // written by the update.
        uint32_t n = 99;
        // The first block could be the last one, and then it would carry the padding. Nothing can
        // be given out until more input or the final step settles that.
        ASSERT_EQ(SymKeyUpdate(ctx, out.data(), static_cast<uint32_t>(block), buffer, &n), KV_ERR_OK);
        EXPECT_EQ(n, 0u);
        // More input shows that the first block was not the last, so it comes out now and the
        // second, the padding block, is held in its place.
        ASSERT_EQ(SymKeyUpdate(ctx, out.data() + block, static_cast<uint32_t>(block), buffer, &n), KV_ERR_OK);
        EXPECT_EQ(n, block);
        // The held block is all padding, so it adds nothing. buffer + n is worked out before the
        // call overwrites n.
        ASSERT_EQ(SymKeyFinal(ctx, buffer + n, &n), KV_ERR_OK);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(ToHex(buffer, block), ToHex(oneBlock));

        // Nothing given at all decrypts to nothing.
        ASSERT_TRUE(OneUpdate(false, algId, KV_MODE_CBC, key, nullptr, {}, out));
        EXPECT_TRUE(out.empty());

        // An absent vector is the zero vector.
        Bytes withZero, withNone;
        const Bytes zeroIv(block, 0);
        ASSERT_TRUE(OneUpdate(true, algId, KV_MODE_CBC, key, zeroIv.data(), oneBlock, withZero));
        ASSERT_TRUE(OneUpdate(true, algId, KV_MODE_CBC, key, nullptr, oneBlock, withNone));
        EXPECT_EQ(withZero, withNone);
    }
}

// An update whose length and the held bytes together pass 32 bits is refused before anything is
// read or written, and the stream goes on from the bytes it held.
TEST_F(SymCipher, AStreamLongerThanThirtyTwoBitsIsRefused)
{
    for (uint8_t algId : {KV_ALG_DES, KV_ALG_SM4}) {
        SCOPED_TRACE(static_cast<int>(algId));
        const Bytes key(SymKeyLength(algId), 0x29);
        const Bytes held(5, 0x61);
        Bytes expected;
        // The result for the 5 held bytes alone, which the stream below must still reach after the
        // refused update.
        ASSERT_TRUE(OneUpdate(true, algId, KV_MODE_CBC, key, nullptr, held, expected));

        SYMKEY_CTX* ctx = nullptr;
        ASSERT_EQ(SymEncryptInit(nullptr, key.data(), &ctx, algId, KV_MODE_CBC), KV_ERR_OK);
        uint8_t out[32];
        uint32_t n = 99;
        ASSERT_EQ(SymKeyUpdate(ctx, held.data(), 5, out, &n), KV_ERR_OK);
        ASSERT_EQ(n, 0u);
        std::memset(out, 0xEE, sizeof out);
        // 5 + 0xFFFFFFFC is 0x100000001, which would wrap to 1 in 32 bits and pass for a tiny
        // stream. Only 5 bytes exist behind the pointer, so the refusal has to come before any of
        // the input is read.
        EXPECT_EQ(SymKeyUpdate(ctx, held.data(), 0xFFFFFFFC, out, &n), SOFT_ERR_UPDATE);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(ToHex(out, sizeof out), ToHex(Bytes(sizeof out, 0xEE)));
        // The 5 held bytes are still there: padded with 3 bytes for DES or 11 for SM4, they give
        // the one block expected.
        ASSERT_EQ(SymKeyFinal(ctx, out, &n), KV_ERR_OK);
        EXPECT_EQ(ToHex(out, n), ToHex(expected));
    }
}

TEST_F(SymCipher, WrongPaddingFailsTheFinalStep)
{
    for (uint8_t algId : {KV_ALG_3DES_3KEY, KV_ALG_SM4}) {
        const size_t block = SymBlockLength(algId);
        const Bytes key(SymKeyLength(algId), 0x17);
        // Last plaintext blocks that are not a padding.
        Bytes zeroLast(block, 0x41), tooLarge(block, 0x41), mixed(block, 0x03);
        // A padding length runs from 1 to the block size, so 0 is below the range and block + 1,
        // which is 9 or 17, is just above it.
        zeroLast[block - 1] = 0;
        tooLarge[block - 1] = static_cast<uint8_t>(block + 1);
        // The last byte claims three bytes of 3, but the one before it is 4. A check that looked
        // at the last byte alone would accept this block.
        mixed[block - 2] = 0x04;
        for (const Bytes& bad : {zeroLast, tooLarge, mixed}) {
            Bytes sealed;  // the enciphered bad block, then a padding block that is dropped
            ASSERT_TRUE(OneUpdate(true, algId, KV_MODE_ECB, key, nullptr, bad, sealed));
            // In ECB a block does not depend on its neighbours, so the first one can be kept alone
            // and now stands as the last of the stream.
            sealed.resize(block);
            Bytes out;
            HRESULT fin = KV_ERR_OK;
            EXPECT_FALSE(OneUpdate(false, algId, KV_MODE_ECB, key, nullptr, sealed, out, &fin));
            EXPECT_EQ(fin, SOFT_ERR_FINAL);
        }
        // A stream that ends inside a block.
        const Bytes ragged(block + 3, 0x11);
        Bytes out;
        HRESULT fin = KV_ERR_OK;
        // 11 bytes for triple DES and 19 for SM4: three are left over after the whole block, and
        // the final step cannot decipher them.
        EXPECT_FALSE(OneUpdate(false, algId, KV_MODE_CBC, key, nullptr, ragged, out, &fin));
        EXPECT_EQ(fin, SOFT_ERR_FINAL);
    }
}

TEST_F(SymCipher, Rc4IgnoresModeAndVectorAndKeepsTheLength)
{
    std::mt19937 rng(7);
    const Bytes key = RandomBytes(rng, RC4_KEY_LENGTH);
    // 77 is a multiple of neither block size, so added padding would show in the length.
    const Bytes plain = RandomBytes(rng, 77);
    const Bytes iv(16, 0xee);
    Bytes ecb, cbc, twice;
    ASSERT_TRUE(OneUpdate(true, KV_ALG_RC4, KV_MODE_ECB, key, nullptr, plain, ecb));
    ASSERT_TRUE(OneUpdate(true, KV_ALG_RC4, KV_MODE_CBC, key, iv.data(), plain, cbc));
    EXPECT_EQ(ecb.size(), plain.size());
    EXPECT_EQ(ecb, cbc);
    // RC4 combines the data with a key stream by exclusive or. A new context starts that stream
    // from the beginning, so enciphering twice restores the plaintext.
    ASSERT_TRUE(OneUpdate(true, KV_ALG_RC4, KV_MODE_CBC, key, nullptr, ecb, twice));
    EXPECT_EQ(twice, plain);
}

TEST_F(SymCipher, RefusesUnknownAlgorithmsAndMissingArguments)
{
    const Bytes key(24, 1);
    for (uint8_t algId : {5, 9, 16}) {
        SYMKEY_CTX* ctx = nullptr;
        // Key and context pointer are valid, which leaves the identifier as the reason for the
        // refusal. The context pointer must stay null, as there is nothing to release.
        EXPECT_EQ(SymEncryptInit(nullptr, key.data(), &ctx, algId, KV_MODE_CBC), SOFT_ERR_BAD_ALGORITHM);
        EXPECT_EQ(ctx, nullptr);
    }
    SYMKEY_CTX* ctx = nullptr;
    EXPECT_EQ(SymEncryptInit(nullptr, nullptr, &ctx, KV_ALG_SM4, KV_MODE_CBC), SOFT_ERR_INVALID_ARG);
    EXPECT_EQ(SymEncryptInit(nullptr, key.data(), nullptr, KV_ALG_SM4, KV_MODE_CBC), SOFT_ERR_INVALID_ARG);
    ASSERT_EQ(SymEncryptInit(nullptr, key.data(), &ctx, KV_ALG_SM4, KV_MODE_CBC), KV_ERR_OK);
    uint8_t out[32];
    uint32_t n = 0;
    // Refused arguments do not end the stream: the same context goes through both bad updates and
    // still finishes properly below.
    EXPECT_EQ(SymKeyUpdate(ctx, nullptr, 1, out, &n), SOFT_ERR_INVALID_ARG);
    EXPECT_EQ(SymKeyUpdate(ctx, key.data(), 1, out, nullptr), SOFT_ERR_INVALID_ARG);
    EXPECT_EQ(SymKeyFinal(ctx, out, &n), KV_ERR_OK);
}

TEST_F(SymCipher, GenRandCanExcludeZeroBytes)
{
    // Filled with zeros first, so any byte that GenRand failed to write would be counted as a
    // zero.
    std::vector<uint8_t> buffer(65536, 0);
    // A last argument of 0 keeps zero bytes out; 1, used below, lets them through.
    ASSERT_EQ(GenRand(buffer.data(), static_cast<uint32_t>(buffer.size()), 0), KV_ERR_OK);
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0), 0);
    ASSERT_EQ(GenRand(buffer.data(), static_cast<uint32_t>(buffer.size()), 1), KV_ERR_OK);
    EXPECT_GT(std::count(buffer.begin(), buffer.end(), 0), 0);  // about 256 expected
    uint8_t untouched = 0xab;
    // A length of 0 succeeds and writes nothing, while a null buffer is refused when the length is
    // not 0.
    EXPECT_EQ(GenRand(&untouched, 0, 0), KV_ERR_OK);
    EXPECT_EQ(untouched, 0xab);
    EXPECT_EQ(GenRand(nullptr, 4, 1), SOFT_ERR_INVALID_ARG);
}

TEST_F(SymCipher, OneShotHandleProtectsAndRestoresData)
{
    LoadWitnessProviders();
    const Bytes key = FromHex("00112233445566778899aabbccddeeff0123456789abcdef");
    const Bytes sixteen = FromHex("000102030405060708090a0b0c0d0e0f");
    struct OneShotCase {
        uint8_t algId;
        const EVP_CIPHER* (*evp)();
        // Sealed length of the 16-byte input. It is already whole blocks, so one more is added: 16
        // + 16 for SM4, 16 + 8 for triple DES.
        size_t expected;
    };
    for (const OneShotCase& c :
         {OneShotCase{KV_ALG_SM4, EVP_sm4_cbc, 32}, OneShotCase{KV_ALG_3DES_2KEY, EVP_des_ede_cbc, 24},
          OneShotCase{KV_ALG_3DES_3KEY, EVP_des_ede3_cbc, 24}}) {
        // SM4 and two-key triple DES take the first 16 of the 24 bytes, three-key triple DES takes
        // them all.
        const Bytes k(key.begin(), key.begin() + SymKeyLength(c.algId));
        uint8_t sealed[64];
        uint32_t sealedLength = 0;
        ASSERT_EQ(CSymKeyHandle::Encrypt(c.algId, k.data(), sixteen.data(), 16, sealed, &sealedLength),
                  KV_ERR_OK);
        ASSERT_EQ(sealedLength, c.expected);
        const Bytes zeroIv(SymBlockLength(c.algId), 0);
        // The one-shot call has no vector parameter; agreement with OpenSSL under zeroIv shows
        // that it is CBC from a zero vector.
        EXPECT_EQ(ToHex(sealed, sealedLength), ToHex(EvpCipher(c.evp(), k, zeroIv, sixteen, true)));
        uint8_t again[64];
        uint32_t againLength = 0;
        // The same key and data give the same bytes again: nothing random goes in, and no chaining
        // state is carried from one call to the next.
        ASSERT_EQ(CSymKeyHandle::Encrypt(c.algId, k.data(), sixteen.data(), 16, again, &againLength),
                  KV_ERR_OK);
        EXPECT_EQ(ToHex(again, againLength), ToHex(sealed, sealedLength));

        uint8_t opened[64];
        uint32_t openedLength = 0;
        ASSERT_EQ(CSymKeyHandle::Decrypt(c.algId, k.data(), sealed, sealedLength, opened, &openedLength),
                  KV_ERR_OK);
        EXPECT_EQ(ToHex(opened, openedLength), ToHex(sixteen));
    }

    uint8_t out[64];
    uint32_t length = 0;
    // No data still makes a full padding block, 16 bytes for SM4.
    ASSERT_EQ(CSymKeyHandle::Encrypt(KV_ALG_SM4, key.data(), sixteen.data(), 0, out, &length), KV_ERR_OK);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(CSymKeyHandle::Encrypt(KV_ALG_SM1, key.data(), sixteen.data(), 16, out, &length),
              SOFT_ERR_BAD_ALGORITHM);
    // The length is set to 0 on failure too, replacing the 16 left by the call before.
    EXPECT_EQ(length, 0u);
}

TEST_F(SymCipher, OneShotDecryptRefusesBrokenInput)
{
    const Bytes key(16, 0x42);
    uint8_t sealed[32];
    uint32_t sealedLength = 0;
    const Bytes data(16, 0x10);
    ASSERT_EQ(CSymKeyHandle::Encrypt(KV_ALG_SM4, key.data(), data.data(), 16, sealed, &sealedLength),
              KV_ERR_OK);
    uint8_t out[64];
    uint32_t length = 77;
    // 31 bytes end inside the second block. The preset 77 shows that the failing call itself
    // cleared the length.
    EXPECT_EQ(CSymKeyHandle::Decrypt(KV_ALG_SM4, key.data(), sealed, 31, out, &length), SOFT_ERR_FINAL);
    EXPECT_EQ(length, 0u);

    // 32 bytes whose last plaintext byte is 0: the first block enciphered in ECB is the CBC
    // encryption of a block under a zero vector.
    Bytes lastZero(32, 0);
    uint32_t n = 0;
    SYMKEY_CTX* ctx = nullptr;
    ASSERT_EQ(SymEncryptInit(nullptr, key.data(), &ctx, KV_ALG_SM4, KV_MODE_CBC), KV_ERR_OK);
    uint8_t both[64];
    ASSERT_EQ(SymKeyUpdate(ctx, lastZero.data(), 32, both, &n), KV_ERR_OK);
    // Enciphering gives out whole blocks at once, unlike deciphering, which would hold the second
    // one back.
    ASSERT_EQ(n, 32u);
    // Released instead of finished, so no padding block is made and the zero block stays the last
    // one. Its final byte of 0 is not a valid padding length.
    SymKeyRelease(ctx);
    length = 77;
    EXPECT_EQ(CSymKeyHandle::Decrypt(KV_ALG_SM4, key.data(), both, 32, out, &length), SOFT_ERR_FINAL);
    EXPECT_EQ(length, 0u);
}

TEST_F(SymCipher, StreamingHandleChecksItsSetUp)
{
    const Bytes key(24, 0x24);
    CSymKeyHandle handle;
    EXPECT_EQ(handle.SetKey(KV_ALG_SM1, key.data(), 16), KV_ERR_ALG_ID);
    // The refused SetKey has stored no key, so there is nothing to start a cipher with.
    EXPECT_EQ(handle.Init(KV_ALG_SM4, KV_CRYPT_ENCRYPT, KV_MODE_CBC, nullptr), SOFT_ERR_SETUP);
    ASSERT_EQ(handle.SetKey(KV_ALG_SM4, key.data(), 16), KV_ERR_OK);
    // 3 is not a crypt type the handle accepts, although the key and the algorithm fit.
    EXPECT_EQ(handle.Init(KV_ALG_SM4, 3, KV_MODE_CBC, nullptr), KV_ERR_KEY_TYPE);
    // A 16-byte key cannot serve a 24-byte algorithm; a wrong crypt type is named first.
    EXPECT_EQ(handle.Init(KV_ALG_3DES_3KEY, KV_CRYPT_ENCRYPT, KV_MODE_CBC, nullptr), KV_ERR_ALG_ID);
    EXPECT_EQ(handle.Init(KV_ALG_3DES_3KEY, 3, KV_MODE_CBC, nullptr), KV_ERR_KEY_TYPE);
    // An identifier beyond a byte is no cipher, though its low byte names SM4.
    EXPECT_EQ(handle.Init(0x100 | KV_ALG_SM4, KV_CRYPT_ENCRYPT, KV_MODE_CBC, nullptr),
              SOFT_ERR_BAD_ALGORITHM);

    // Streaming through a made handle equals the one-shot call; after Final the key serves again.
    const Bytes data(40, 0x61);
    uint8_t oneShot[64];
    uint32_t oneShotLength = 0;
    ASSERT_EQ(CSymKeyHandle::Encrypt(KV_ALG_SM4, key.data(), data.data(), 40, oneShot, &oneShotLength),
              KV_ERR_OK);
    CSymKeyHandle* made = nullptr;
    ASSERT_EQ(
        CSymKeyHandle::Initialize(key.data(), nullptr, KV_ALG_SM4, KV_CRYPT_ENCRYPT, KV_MODE_CBC, &made),
        KV_ERR_OK);
    // Initialize hands over a handle that the caller must delete. It has its key set and its
    // cipher started, so Update can follow directly.
    std::unique_ptr<CSymKeyHandle> owner(made);
    for (int pass = 0; pass < 2; ++pass) {
        uint8_t streamed[64];
        uint32_t a = 0, b = 0;
        // 25 bytes give 16 and leave 9 held; 15 more make 24, giving 16 and leaving 8; Final pads
        // those to a last 16. The total is 48, as for the one-shot call on 40 bytes.
        ASSERT_EQ(made->Update(data.data(), 25, streamed, &a), KV_ERR_OK);
        ASSERT_EQ(made->Update(data.data() + 25, 15, streamed + a, &b), KV_ERR_OK);
        uint32_t c = 0;
        ASSERT_EQ(made->Final(streamed + a + b, &c), KV_ERR_OK);
        EXPECT_EQ(ToHex(streamed, a + b + c), ToHex(oneShot, oneShotLength));
        EXPECT_EQ(made->Update(data.data(), 1, streamed, &a), SOFT_ERR_INVALID_ARG);  // no cipher running
        // Init alone starts the next pass, because Final ends the cipher but keeps the key. It
        // must come after the refused Update above, which relies on no cipher running.
        ASSERT_EQ(made->Init(KV_ALG_SM4, KV_CRYPT_ENCRYPT, KV_MODE_CBC, nullptr), KV_ERR_OK);
    }
}

}  // namespace
