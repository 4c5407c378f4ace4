// What a caller may rely on beyond the single calls: the size-query convention, the exports the
// token does not offer, SM2 key-pair imports in both layouts, and the faults that were mended
// (unsafe lengths, closing after a disconnect, data objects kept apart and protected).
#include <windows.h>

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TokenRig.h"
#include "Witness.h"
#include "tests/common/CipherStreams.h"

namespace yent::test {
namespace {

class Conventions : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(rig.Login()); }
    void TearDown() override
    {
        if (rig.hDev != nullptr) {
            EXPECT_EQ(dll.DisConnectDev(rig.hDev), SAR_OK);
        }
    }

    // A container with an SM2 signature key; its public key in key.
    HCONTAINER Sm2Container(const char* name, ECCPUBLICKEYBLOB& key)
    {
        HCONTAINER container = rig.NewContainer(name);
        EXPECT_EQ(dll.GenECCKeyPair(container, SGD_SM2_1, &key), SAR_OK);
        return container;
    }

    // A 260-byte certificate, as its DER header announces it, for the signature key.
    void ImportCertificate(HCONTAINER container)
    {
        Bytes certificate(260, 0x11);
        certificate[0] = 0x30;
        certificate[1] = 0x82;
        certificate[2] = 1;
        certificate[3] = 0;
        ASSERT_EQ(dll.ImportCertificate(container, TRUE, certificate.data(), 260), SAR_OK);
    }

    TokenRig rig{{.kind = sim::TokenKind::Sm2Sm4, .button = true}};
    SkfDll& dll = rig.dll;
};

// One output of variable size: the call with a buffer (NULL to ask) and the size it must report.
struct SizedOutput {
    const char* what;
    std::function<ULONG(BYTE*, ULONG*)> call;
    ULONG size;
};

TEST_F(Conventions, ANullBufferAsksTheSizeAndTooLittleRoomReportsIt)
{
    ECCPUBLICKEYBLOB key = {};
    HCONTAINER container = Sm2Container("sized", key);
    char file[] = "sized file";
    Bytes content(300, 0x33);
    ASSERT_EQ(dll.CreateFile(rig.hApp, file, 300, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_OK);
    ASSERT_EQ(dll.WriteFile(rig.hApp, file, 0, content.data(), 300), SAR_OK);
    ASSERT_NO_FATAL_FAILURE(ImportCertificate(container));
    const Bytes symmetricKey(16, 0x5C);
    Bytes keyCopy = symmetricKey;
    HANDLE hKey = nullptr;
    ASSERT_EQ(dll.SetSymmKey(rig.hDev, keyCopy.data(), SGD_SMS4_ECB, &hKey), SAR_OK);
    // A MAC is a CBC chain: it runs on a CBC key.
    HANDLE hChainKey = nullptr;
    ASSERT_EQ(dll.SetSymmKey(rig.hDev, keyCopy.data(), SGD_SMS4_CBC, &hChainKey), SAR_OK);
    BYTE message[16] = {1, 2, 3};

    const std::vector<SizedOutput> outputs = {
        {"EnumDev", [&](BYTE* b, ULONG* n) { return dll.EnumDev(TRUE, reinterpret_cast<LPSTR>(b), n); },
         static_cast<ULONG>(rig.path.size() + 2)},
        {"EnumApplication",
         [&](BYTE* b, ULONG* n) { return dll.EnumApplication(rig.hDev, reinterpret_cast<LPSTR>(b), n); }, 6},
        {"EnumContainer",
         [&](BYTE* b, ULONG* n) { return dll.EnumContainer(rig.hApp, reinterpret_cast<LPSTR>(b), n); },
         static_cast<ULONG>(sizeof "sized" + 1)},
        {"EnumFiles",
         [&](BYTE* b, ULONG* n) { return dll.EnumFiles(rig.hApp, reinterpret_cast<LPSTR>(b), n); },
         static_cast<ULONG>(sizeof "sized file" + 1)},
        {"ReadFile", [&](BYTE* b, ULONG* n) { return dll.ReadFile(rig.hApp, file, 0, 300, b, n); }, 300},
        {"ExportCertificate", [&](BYTE* b, ULONG* n) { return dll.ExportCertificate(container, TRUE, b, n); },
         260},
        {"ExportPublicKey", [&](BYTE* b, ULONG* n) { return dll.ExportPublicKey(container, TRUE, b, n); },
         sizeof(ECCPUBLICKEYBLOB)},
        {"Digest",
         [&](BYTE* b, ULONG* n) {
             HANDLE hash = nullptr;
             ULONG result = dll.DigestInit(rig.hDev, SGD_SM3, nullptr, nullptr, 0, &hash);
             if (result == SAR_OK) result = dll.Digest(hash, message, sizeof message, b, n);
             dll.CloseHandle(hash);
             return result;
         },
         32},
        {"Mac",
         [&](BYTE* b, ULONG* n) {
             BLOCKCIPHERPARAM param = {};
             HANDLE hMac = nullptr;
             ULONG result = dll.MacInit(hChainKey, &param, &hMac);
             if (result == SAR_OK) result = dll.Mac(hMac, message, sizeof message, b, n);
             dll.CloseHandle(hMac);
             return result;
         },
         16},
    };
    for (const SizedOutput& output : outputs) {
        SCOPED_TRACE(output.what);
        ULONG length = 0;
        ASSERT_EQ(output.call(nullptr, &length), SAR_OK);
        EXPECT_EQ(length, output.size);
        std::vector<BYTE> buffer(output.size + 1, 0xEE);
        length = output.size - 1;
        EXPECT_EQ(output.call(buffer.data(), &length), SAR_BUFFER_TOO_SMALL);
        EXPECT_EQ(length, output.size);
        EXPECT_EQ(buffer[0], 0xEE) << "nothing is written into too little room";
        length = output.size;
        EXPECT_EQ(output.call(buffer.data(), &length), SAR_OK);
        EXPECT_EQ(length, output.size);
    }

    // A padded one-block encryption needs a second block; too little room is refused before
    // anything reaches the token, so the retry with the reported size still finds the cipher
    // as it was started.
    BLOCKCIPHERPARAM padded = {};
    padded.PaddingType = 1;
    ASSERT_EQ(dll.EncryptInit(hKey, padded), SAR_OK);
    ULONG length = 0;
    ASSERT_EQ(dll.Encrypt(hKey, message, 16, nullptr, &length), SAR_OK);
    EXPECT_EQ(length, 32u);
    BYTE out[32];
    length = 16;
    const size_t exchanges = rig.token->ExchangeCount();
    EXPECT_EQ(dll.Encrypt(hKey, message, 16, out, &length), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(rig.token->ExchangeCount(), exchanges);
    ASSERT_EQ(dll.Encrypt(hKey, message, 16, out, &length), SAR_OK);
    Bytes withPadding(message, message + 16);
    withPadding.insert(withPadding.end(), 16, 0x10);
    const Bytes withPaddingCipher = Sm4(false, true, symmetricKey, {}, withPadding);
    EXPECT_EQ(Bytes(out, out + length), withPaddingCipher);
    // A padded final writes a whole block: less room is refused with the size before anything is
    // sent, not written past.
    ASSERT_EQ(dll.EncryptInit(hKey, padded), SAR_OK);
    length = sizeof out;
    ASSERT_EQ(dll.EncryptUpdate(hKey, message, 16, out, &length), SAR_OK);
    BYTE last[17];
    std::memset(last, 0xEE, sizeof last);
    length = 4;
    const size_t beforeFinal = rig.token->ExchangeCount();
    EXPECT_EQ(dll.EncryptFinal(hKey, last, &length), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(rig.token->ExchangeCount(), beforeFinal);
    EXPECT_EQ(last[0], 0xEE);
    ASSERT_EQ(dll.EncryptFinal(hKey, last, &length), SAR_OK);
    EXPECT_EQ(Bytes(last, last + length), Bytes(withPaddingCipher.begin() + 16, withPaddingCipher.end()));
    EXPECT_EQ(last[16], 0xEE);
    // An update with no output buffer reports the input's length and takes nothing in.
    ASSERT_EQ(dll.EncryptInit(hKey, BLOCKCIPHERPARAM{}), SAR_OK);
    length = 0;
    EXPECT_EQ(dll.EncryptUpdate(hKey, message, 16, nullptr, &length), SAR_OK);
    EXPECT_EQ(length, 16u);

    // The raw RSA operation takes no size query, but reports the size with too little room.
    RSAPUBLICKEYBLOB rsa = {};
    rsa.BitLen = 1024;
    rsa.Modulus[0] = 0xC1;
    rsa.Modulus[127] = 0x01;
    rsa.PublicExponent[1] = 1;
    rsa.PublicExponent[3] = 1;
    BYTE input[128] = {}, output[128];
    length = 127;
    EXPECT_EQ(dll.ExtRSAPubKeyOperation(rig.hDev, &rsa, input, 128, output, &length), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 128u);
    EXPECT_EQ(dll.CloseHandle(hKey), SAR_OK);
    EXPECT_EQ(dll.CloseHandle(hChainKey), SAR_OK);
}

// One cipher stream on a key: each update's output written over its own input (in place) or into
// a buffer of its own, then the final.
Bytes CipherStream(SkfDll& dll, HANDLE hKey, bool encrypt, const BLOCKCIPHERPARAM& param, const Bytes& in,
                   const std::vector<size_t>& pieces, bool inPlace)
{
    EXPECT_EQ(encrypt ? dll.EncryptInit(hKey, param) : dll.DecryptInit(hKey, param), SAR_OK);
    const auto update = encrypt ? dll.EncryptUpdate : dll.DecryptUpdate;
    Bytes out = RunPieces(in, pieces, inPlace, [&](BYTE* data, size_t size, BYTE* target, size_t room) {
        ULONG length = static_cast<ULONG>(room);
        EXPECT_EQ(update(hKey, data, static_cast<ULONG>(size), target, &length), SAR_OK);
        return size_t{length};
    });
    BYTE last[16];
    ULONG lastLength = sizeof last;
    EXPECT_EQ((encrypt ? dll.EncryptFinal : dll.DecryptFinal)(hKey, last, &lastLength), SAR_OK);
    out.insert(out.end(), last, last + lastLength);
    return out;
}

TEST_F(Conventions, CiphersInPlaceGiveWhatTheyGiveApart)
{
    Bytes key(16);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
    for (const InPlaceCase& c : InPlaceCases()) {
        SCOPED_TRACE(c.name);
        const ULONG algorithm =
            c.sm1 ? (c.cbc ? SGD_SM1_CBC : SGD_SM1_ECB) : (c.cbc ? SGD_SMS4_CBC : SGD_SMS4_ECB);
        HANDLE hKey = nullptr;
        ASSERT_EQ(dll.SetSymmKey(rig.hDev, key.data(), algorithm, &hKey), SAR_OK);
        BLOCKCIPHERPARAM param = {};
        for (ULONG i = 0; i < 16; ++i) param.IV[i] = static_cast<BYTE>(3 * i);
        param.IVLen = 16;
        param.PaddingType = c.padded ? 1 : 0;
        Bytes plain(c.length);
        for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 5 + 2);

        const Bytes cipher =
            CipherStream(dll, hKey, true, param, plain, Pieces(c.encryptCuts, plain.size()), false);
        EXPECT_EQ(CipherStream(dll, hKey, true, param, plain, Pieces(c.encryptCuts, plain.size()), true),
                  cipher);
        for (bool inPlace : {false, true}) {
            EXPECT_EQ(
                CipherStream(dll, hKey, false, param, cipher, Pieces(c.decryptCuts, cipher.size()), inPlace),
                plain)
                << (inPlace ? "in place" : "apart");
        }

        // One block in one call, over itself.
        BYTE block[32] = {};
        std::copy_n(plain.begin(), 16, block);
        ULONG length = sizeof block;
        ASSERT_EQ(dll.EncryptInit(hKey, param), SAR_OK);
        ASSERT_EQ(dll.Encrypt(hKey, block, 16, block, &length), SAR_OK);
        ASSERT_EQ(length, c.padded ? 32u : 16u);
        EXPECT_EQ(Bytes(block, block + 16), Bytes(cipher.begin(), cipher.begin() + 16));
        BLOCKCIPHERPARAM unpadded = param;
        unpadded.PaddingType = 0;
        ASSERT_EQ(dll.DecryptInit(hKey, unpadded), SAR_OK);
        length = 16;
        ASSERT_EQ(dll.Decrypt(hKey, block, 16, block, &length), SAR_OK);
        EXPECT_EQ(Bytes(block, block + 16), Bytes(plain.begin(), plain.begin() + 16));
        EXPECT_EQ(dll.CloseHandle(hKey), SAR_OK);
    }
}

TEST_F(Conventions, AnUpdateWhoseOutputBeginsInsideItsInputIsRefusedAndJustOutsideItIsServed)
{
    Bytes key(16, 0x4D);
    HANDLE hKey = nullptr;
    ASSERT_EQ(dll.SetSymmKey(rig.hDev, key.data(), SGD_SMS4_ECB, &hKey), SAR_OK);
    const BLOCKCIPHERPARAM param = {};
    Bytes plain(40);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i + 1);
    BYTE out[64];
    // A stream that holds the first 3 bytes.
    const auto startHoldingThree = [&] {
        ASSERT_EQ(dll.EncryptInit(hKey, param), SAR_OK);
        ULONG held = sizeof out;
        ASSERT_EQ(dll.EncryptUpdate(hKey, plain.data(), 3, out, &held), SAR_OK);
        ASSERT_EQ(held, 0u);
    };
    // The reference: the other 37 apart.
    startHoldingThree();
    ULONG length = sizeof out;
    ASSERT_EQ(dll.EncryptUpdate(hKey, plain.data() + 3, 37, out, &length), SAR_OK);
    ASSERT_EQ(length, 32u);
    const Bytes expected(out, out + 32);

    BYTE buffer[96];
    // Inside: from one byte past its start to its last byte.
    for (size_t offset : {1u, 8u, 36u}) {
        SCOPED_TRACE(offset);
        startHoldingThree();
        std::copy(plain.begin() + 3, plain.end(), buffer);
        length = static_cast<ULONG>(sizeof buffer - offset);
        const size_t exchanges = rig.token->ExchangeCount();
        EXPECT_EQ(dll.EncryptUpdate(hKey, buffer, 37, buffer + offset, &length), SAR_INVALIDPARAMERR);
        EXPECT_EQ(rig.token->ExchangeCount(), exchanges);
        EXPECT_TRUE(std::equal(plain.begin() + 3, plain.end(), buffer)) << "the input is left as it was";
        // The stream is as it was: the same input apart gives the reference.
        length = sizeof out;
        ASSERT_EQ(dll.EncryptUpdate(hKey, plain.data() + 3, 37, out, &length), SAR_OK);
        EXPECT_EQ(Bytes(out, out + length), expected);
    }
    // An output that begins before its input (by a block or by one byte) or exactly at its end,
    // in the same buffer, is served.
    for (const ptrdiff_t offset : {-8, -1, 37}) {
        SCOPED_TRACE(offset);
        startHoldingThree();
        BYTE* const input = buffer + 8;
        std::copy(plain.begin() + 3, plain.end(), input);
        length = 48;
        ASSERT_EQ(dll.EncryptUpdate(hKey, input, 37, input + offset, &length), SAR_OK);
        EXPECT_EQ(Bytes(input + offset, input + offset + length), expected);
    }
    EXPECT_EQ(dll.CloseHandle(hKey), SAR_OK);
}

TEST_F(Conventions, AnUpdateSizeQueryCountsTheBytesHeldFromEarlierUpdates)
{
    Bytes key(16, 0x61);
    HANDLE hKey = nullptr;
    ASSERT_EQ(dll.SetSymmKey(rig.hDev, key.data(), SGD_SMS4_ECB, &hKey), SAR_OK);
    Bytes plain(32);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(0x40 + i);
    const Bytes cipher = Sm4(false, true, key, {}, plain);
    struct HeldCase {
        bool encrypt;
        size_t held;   // bytes taken in by a first update
        ULONG room;    // the size query of the other bytes
        size_t comes;  // what the exact-room update gives: a decryption keeps its last block
    };
    const HeldCase cases[] = {{true, 5, 32, 32}, {true, 13, 32, 32}, {false, 5, 32, 16}, {false, 15, 32, 16}};
    for (const HeldCase& c : cases) {
        SCOPED_TRACE(std::string(c.encrypt ? "encrypting" : "decrypting") + ", held " +
                     std::to_string(c.held));
        const Bytes& in = c.encrypt ? plain : cipher;
        const Bytes& expected = c.encrypt ? cipher : plain;
        const BLOCKCIPHERPARAM param = {};
        ASSERT_EQ(c.encrypt ? dll.EncryptInit(hKey, param) : dll.DecryptInit(hKey, param), SAR_OK);
        const auto update = c.encrypt ? dll.EncryptUpdate : dll.DecryptUpdate;
        BYTE out[48];
        ULONG length = sizeof out;
        ASSERT_EQ(update(hKey, const_cast<BYTE*>(in.data()), static_cast<ULONG>(c.held), out, &length),
                  SAR_OK);
        ASSERT_EQ(length, 0u);
        BYTE* rest = const_cast<BYTE*>(in.data()) + c.held;
        const auto restLength = static_cast<ULONG>(in.size() - c.held);
        length = 0;
        ASSERT_EQ(update(hKey, rest, restLength, nullptr, &length), SAR_OK);
        EXPECT_EQ(length, c.room);
        // The room the query reported is enough for the call itself.
        std::memset(out, 0xEE, sizeof out);
        ASSERT_EQ(update(hKey, rest, restLength, out, &length), SAR_OK);
        ASSERT_EQ(length, c.comes);
        EXPECT_EQ(Bytes(out, out + length), Bytes(expected.begin(), expected.begin() + c.comes));
        EXPECT_EQ(out[length], 0xEE);
    }
    EXPECT_EQ(dll.CloseHandle(hKey), SAR_OK);
}

TEST_F(Conventions, AFinalWritesNoMoreThanItsCommandFixesWhateverTheTokenAnswers)
{
    Bytes key(16, 0x2B);
    HANDLE hKey = nullptr;
    ASSERT_EQ(dll.SetSymmKey(rig.hDev, key.data(), SGD_SMS4_CBC, &hKey), SAR_OK);
    for (const LyingFinal& c : kLyingFinals) {
        SCOPED_TRACE(c.name);
        BLOCKCIPHERPARAM param = {};
        param.PaddingType = c.padded ? 1 : 0;
        ASSERT_EQ(c.encrypt ? dll.EncryptInit(hKey, param) : dll.DecryptInit(hKey, param), SAR_OK);
        Bytes data(c.held + 1, 0x3C);
        BYTE out[48];
        ULONG length = sizeof out;
        ASSERT_EQ((c.encrypt ? dll.EncryptUpdate : dll.DecryptUpdate)(
                      hKey, data.data(), static_cast<ULONG>(c.held), out, &length),
                  SAR_OK);
        ASSERT_EQ(length, 0u);
        rig.token->AlterReply(0, [&c](Bytes& reply) { reply = LyingFinalReply(c); });
        std::memset(out, 0xEE, sizeof out);
        length = sizeof out;
        EXPECT_NE((c.encrypt ? dll.EncryptFinal : dll.DecryptFinal)(hKey, out, &length), SAR_OK);
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(Bytes(out, out + sizeof out), Bytes(sizeof out, 0xEE));
    }
    EXPECT_EQ(dll.CloseHandle(hKey), SAR_OK);
}

// Calls whose output length is written before their last exchange: after a failure at each
// exchange in turn, the length and the bytes written are those the steps before it fix (a final
// reports none; a one-block cipher keeps the size it reported and writes nothing; a MAC and a
// certificate keep their size and hold what was read before); without the failure, the whole
// output as before.
TEST_F(Conventions, ACallThatFailsAtAnyExchangeLeavesTheOutputsItsStepsFix)
{
    ECCPUBLICKEYBLOB key = {};
    HCONTAINER container = Sm2Container("failing", key);
    ASSERT_NO_FATAL_FAILURE(ImportCertificate(container));
    Bytes keyBytes(16, 0x37);
    HANDLE hKey = nullptr, hChainKey = nullptr, hMac = nullptr;
    ASSERT_EQ(dll.SetSymmKey(rig.hDev, keyBytes.data(), SGD_SMS4_ECB, &hKey), SAR_OK);
    ASSERT_EQ(dll.SetSymmKey(rig.hDev, keyBytes.data(), SGD_SMS4_CBC, &hChainKey), SAR_OK);
    Bytes data(48);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 9 + 4);
    BLOCKCIPHERPARAM padded = {};
    padded.PaddingType = 1;
    const Bytes cipher = Sm4(false, true, keyBytes, {}, Bytes(data.begin(), data.begin() + 32));
    BYTE scratch[64];
    const auto taken = [&](ULONG result) { EXPECT_EQ(result, SAR_OK) << "the call's set-up"; };

    struct FailingCall {
        const char* what;
        std::function<void()> prepare;  // the state the call starts from, made anew each time
        std::function<ULONG(BYTE*, ULONG*)> call;
        ULONG room;
        // For each of the call's exchanges, failed in turn: the length left and the bytes of the
        // whole output already written.
        std::vector<std::pair<ULONG, size_t>> afterFailure;
    };
    const FailingCall calls[] = {
        {"EncryptFinal, padded, of 5 held bytes",
         [&] {
             taken(dll.EncryptInit(hKey, padded));
             ULONG length = sizeof scratch;
             taken(dll.EncryptUpdate(hKey, data.data(), 5, scratch, &length));
         },
         [&](BYTE* b, ULONG* n) { return dll.EncryptFinal(hKey, b, n); },
         16,
         {{0, 0}}},
        {"DecryptFinal of a held block",
         [&] {
             taken(dll.DecryptInit(hKey, BLOCKCIPHERPARAM{}));
             ULONG length = sizeof scratch;
             taken(dll.DecryptUpdate(hKey, const_cast<BYTE*>(cipher.data()), 32, scratch, &length));
         },
         [&](BYTE* b, ULONG* n) { return dll.DecryptFinal(hKey, b, n); },
         16,
         {{0, 0}}},
        {"Encrypt of one block, padded",
         [&] { taken(dll.EncryptInit(hKey, padded)); },
         [&](BYTE* b, ULONG* n) { return dll.Encrypt(hKey, data.data(), 16, b, n); },
         32,
         {{32, 0}, {32, 0}}},
        {"Decrypt of one block",
         [&] { taken(dll.DecryptInit(hKey, BLOCKCIPHERPARAM{})); },
         [&](BYTE* b, ULONG* n) { return dll.Decrypt(hKey, const_cast<BYTE*>(cipher.data()), 16, b, n); },
         16,
         {{16, 0}}},
        {"MacFinal of two blocks",
         [&] {
             if (hMac) dll.CloseHandle(hMac);
             BLOCKCIPHERPARAM param = {};
             taken(dll.MacInit(hChainKey, &param, &hMac));
             taken(dll.MacUpdate(hMac, data.data(), 32));
         },
         [&](BYTE* b, ULONG* n) { return dll.MacFinal(hMac, b, n); },
         16,
         {{16, 0}, {16, 16}}},
        {"Mac of one block",
         [&] {
             if (hMac) dll.CloseHandle(hMac);
             BLOCKCIPHERPARAM param = {};
             taken(dll.MacInit(hChainKey, &param, &hMac));
         },
         [&](BYTE* b, ULONG* n) { return dll.Mac(hMac, data.data(), 16, b, n); },
         16,
         {{16, 0}, {16, 16}}},
        {"ExportCertificate",
         [] {},
         [&](BYTE* b, ULONG* n) { return dll.ExportCertificate(container, TRUE, b, n); },
         260,
         {{0, 0}, {260, 0}, {260, 256}}},
        {"ExportPublicKey",
         [] {},
         [&](BYTE* b, ULONG* n) { return dll.ExportPublicKey(container, TRUE, b, n); },
         sizeof(ECCPUBLICKEYBLOB),
         {{sizeof(ECCPUBLICKEYBLOB), 0}}},
    };
    for (const FailingCall& c : calls) {
        SCOPED_TRACE(c.what);
        // Without a failure: the exchanges the call makes, and its output.
        c.prepare();
        Bytes whole(c.room + 1, 0xEE);
        ULONG length = c.room;
        size_t before = rig.token->ExchangeCount();
        ASSERT_EQ(c.call(whole.data(), &length), SAR_OK);
        const size_t exchanges = rig.token->ExchangeCount() - before;
        ASSERT_EQ(exchanges, c.afterFailure.size());
        ASSERT_EQ(length, c.room);
        for (unsigned failing = 0; failing < exchanges; ++failing) {
            SCOPED_TRACE("the token refuses exchange " + std::to_string(failing + 1) + " of " +
                         std::to_string(exchanges));
            c.prepare();
            rig.token->AlterReply(failing, [](Bytes& reply) { reply = {0x6A, 0x80, 0x00, 0x00}; });
            Bytes out(c.room + 1, 0xEE);
            length = c.room;
            EXPECT_NE(c.call(out.data(), &length), SAR_OK);
            const auto [left, written] = c.afterFailure[failing];
            EXPECT_EQ(length, left) << "the length a failed call leaves";
            Bytes expected(c.room + 1, 0xEE);
            std::copy_n(whole.begin(), written, expected.begin());
            EXPECT_EQ(out, expected) << "what a failed call wrote";
        }
        // And once more without: the same output.
        c.prepare();
        Bytes again(c.room + 1, 0xEE);
        length = c.room;
        ASSERT_EQ(c.call(again.data(), &length), SAR_OK);
        EXPECT_EQ(again, whole);
    }
    EXPECT_EQ(dll.CloseHandle(hMac), SAR_OK);
    EXPECT_EQ(dll.CloseHandle(hKey), SAR_OK);
    EXPECT_EQ(dll.CloseHandle(hChainKey), SAR_OK);
    EXPECT_EQ(dll.CloseContainer(container), SAR_OK);
}

TEST_F(Conventions, TheFourteenExportsTheTokenDoesNotOfferAnswerSoWithValidArguments)
{
    ECCPUBLICKEYBLOB key = {};
    HCONTAINER container = Sm2Container("unsupported", key);
    char pin[] = "12345678", name[] = "TAMO";
    BYTE data[64] = {};
    ULONG length = sizeof data, retries = 0;
    HANDLE out = nullptr;
    RSAPUBLICKEYBLOB rsa = {};
    RSAPRIVATEKEYBLOB rsaPrivate = {};
    ECCPRIVATEKEYBLOB eccPrivate = {};
    ECCCIPHERBLOB cipher = {};
    ECCSIGNATUREBLOB signature = {};
    HAPPLICATION newApplication = nullptr;
    const size_t exchanges = rig.token->ExchangeCount();

    const std::vector<std::pair<const char*, std::function<ULONG()>>> calls = {
        {"ChangeDevAuthKey", [&] { return dll.ChangeDevAuthKey(rig.hDev, data, 16); }},
        {"DevAuth", [&] { return dll.DevAuth(rig.hDev, data, 16); }},
        {"UnblockPIN", [&] { return dll.UnblockPIN(rig.hApp, pin, pin, &retries); }},
        {"CreateApplication",
         [&] { return dll.CreateApplication(rig.hDev, name, pin, 6, pin, 6, 0, &newApplication); }},
        {"DeleteApplication", [&] { return dll.DeleteApplication(rig.hDev, name); }},
        {"GenExtRSAKey", [&] { return dll.GenExtRSAKey(rig.hDev, 1024, &rsaPrivate); }},
        {"RSAExportSessionKey",
         [&] { return dll.RSAExportSessionKey(container, SGD_SMS4_ECB, &rsa, data, &length, &out); }},
        {"ExtRSAPriKeyOperation",
         [&] { return dll.ExtRSAPriKeyOperation(rig.hDev, &rsaPrivate, data, 64, data, &length); }},
        {"ECCExportSessionKey",
         [&] { return dll.ECCExportSessionKey(container, SGD_SMS4_ECB, &key, &cipher, &out); }},
        {"ExtECCDecrypt without an output buffer",
         [&] { return dll.ExtECCDecrypt(rig.hDev, &eccPrivate, &cipher, nullptr, &length); }},
        {"ExtECCSign", [&] { return dll.ExtECCSign(rig.hDev, &eccPrivate, data, 32, &signature); }},
        {"GenerateAgreementDataWithECC with a 32-byte id",
         [&] { return dll.GenerateAgreementDataWithECC(container, SGD_SM2_3, &key, data, 32, &out); }},
        {"GenerateAgreementDataAndKeyWithECC",
         [&] {
             return dll.GenerateAgreementDataAndKeyWithECC(container, SGD_SM2_3, &key, &key, &key, data, 16,
                                                           data, 16, &out);
         }},
        {"GenerateKeyWithECC", [&] { return dll.GenerateKeyWithECC(container, &key, &key, data, 16, &out); }},
    };
    for (const auto& [what, call] : calls) EXPECT_EQ(call(), SAR_NOTSUPPORTYETERR) << what;
    EXPECT_EQ(rig.token->ExchangeCount(), exchanges) << "none of them reaches the token";
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(newApplication, nullptr);
    EXPECT_EQ(dll.CloseContainer(container), SAR_OK);
}

TEST_F(Conventions, AnSm2KeyPairImportsInBothLayoutsAsTheExchangeKey)
{
    ECCPUBLICKEYBLOB signer = {};
    HCONTAINER container = Sm2Container("importer", signer);
    // The blob's cipher text runs past the fixed 373 bytes by its length less one.
    std::vector<BYTE> room(sizeof(ENVELOPEDKEYBLOB) + 64);
    auto* blob = reinterpret_cast<ENVELOPEDKEYBLOB*>(room.data());

    struct Layout {
        const char* what;
        ULONG version;
    };
    for (const Layout& layout : {Layout{"the private scalar wrapped whole", 0x00007E51},
                                 Layout{"the scalar under a wrapped SM4 key", 1}}) {
        SCOPED_TRACE(layout.what);
        const Sm2Pair pair = NewSm2Pair();
        ASSERT_EQ(pair.d.size(), kSm2FieldLength);
        std::fill(room.begin(), room.end(), 0);
        blob->Version = layout.version;
        blob->ulSymmAlgID = SGD_SMS4_ECB;
        blob->ulBits = 256;
        blob->PubKey = pair.pub;
        Bytes wrapped = pair.d;
        if (layout.version != 0x00007E51) {
            const Bytes sm4Key = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
            const Bytes encrypted = Sm4(false, true, sm4Key, {}, pair.d);
            std::copy(encrypted.begin(), encrypted.end(), blob->cbEncryptedPriKey + 32);
            wrapped = sm4Key;
        }
        // The wrapping under the container's signature key is the library's own host SM2
        // encryption; the token's decryption is the check of it.
        ASSERT_EQ(dll.ExtECCEncrypt(rig.hDev, &signer, wrapped.data(), static_cast<ULONG>(wrapped.size()),
                                    &blob->ECCCipherBlob),
                  SAR_OK);
        ASSERT_EQ(dll.ImportECCKeyPair(container, blob), SAR_OK);
        ECCPUBLICKEYBLOB exchange = {};
        ULONG length = sizeof exchange;
        ASSERT_EQ(dll.ExportPublicKey(container, FALSE, reinterpret_cast<BYTE*>(&exchange), &length), SAR_OK);
        EXPECT_EQ(Bytes(exchange.XCoordinate + 32, exchange.XCoordinate + 64),
                  Bytes(pair.pub.XCoordinate + 32, pair.pub.XCoordinate + 64));
        EXPECT_EQ(Bytes(exchange.YCoordinate + 32, exchange.YCoordinate + 64),
                  Bytes(pair.pub.YCoordinate + 32, pair.pub.YCoordinate + 64));
    }

    // On a container with no key yet the import goes on, and the token refuses it.
    HCONTAINER empty = rig.NewContainer("empty");
    const size_t exchanges = rig.token->ExchangeCount();
    EXPECT_NE(dll.ImportECCKeyPair(empty, blob), SAR_OK);
    EXPECT_GT(rig.token->ExchangeCount(), exchanges);
    EXPECT_EQ(dll.CloseContainer(empty), SAR_OK);
    EXPECT_EQ(dll.CloseContainer(container), SAR_OK);
}

TEST_F(Conventions, UnsafeLengthsAndKeysAreRefused)
{
    BYTE data[256] = {}, out[256];
    ULONG length = sizeof out;
    RSAPUBLICKEYBLOB rsa = {};
    rsa.PublicExponent[3] = 3;
    rsa.Modulus[0] = 0xC1;
    // Wider than the blob's modulus field, or too short for the PKCS #1 padding of a signature.
    for (ULONG bits : {4096u, 2056u, 64u}) {
        rsa.BitLen = bits;
        EXPECT_EQ(dll.RSAVerify(rig.hDev, &rsa, data, 1, data, bits / 8), SAR_MODULUSLENERR) << bits;
    }
    rsa.BitLen = 4096;
    EXPECT_EQ(dll.ExtRSAPubKeyOperation(rig.hDev, &rsa, data, 512, out, &length), SAR_MODULUSLENERR);

    // A plaintext length whose cipher blob size would overflow.
    ECCPUBLICKEYBLOB key = {};
    HCONTAINER container = Sm2Container("lengths", key);
    ECCCIPHERBLOB cipher = {};
    EXPECT_EQ(dll.ExtECCEncrypt(rig.hDev, &key, data, 0xFFFFFFF0u, &cipher), SAR_INDATALENERR);

    // An unknown algorithm makes no key and leaves the handle output alone.
    HANDLE hKey = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x77));
    EXPECT_EQ(dll.SetSymmKey(rig.hDev, data, 0x00000404, &hKey), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(hKey, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x77)));

    // A hash handle is no key handle, and the other way round.
    HANDLE hash = nullptr, key16 = nullptr;
    ASSERT_EQ(dll.DigestInit(rig.hDev, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_OK);
    ASSERT_EQ(dll.SetSymmKey(rig.hDev, data, SGD_SMS4_ECB, &key16), SAR_OK);
    length = sizeof out;
    EXPECT_EQ(dll.Encrypt(hash, data, 16, out, &length), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(dll.DigestUpdate(key16, data, 16), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(dll.CloseHandle(hash), SAR_OK);
    EXPECT_EQ(dll.CloseHandle(key16), SAR_OK);

    // A PIN that is the marker's beginning is an ordinary PIN, not the request for the dialog.
    char markerStart[] =
        "\x1b\x1d"
        "7016";
    ULONG retries = 0;
    EXPECT_EQ(dll.VerifyPIN(rig.hApp, USER_TYPE, markerStart, &retries), SAR_PIN_INCORRECT);
    EXPECT_EQ(retries, 5u);
    EXPECT_EQ(dll.CloseContainer(container), SAR_OK);
}

TEST_F(Conventions, ALockHoldsOtherThreadsUntilTheUnlockButNotTheCloseAndHashCalls)
{
    ECCPUBLICKEYBLOB key = {};
    HCONTAINER container = Sm2Container("locked", key);
    HANDLE hash = nullptr;
    ASSERT_EQ(dll.DigestInit(rig.hDev, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_OK);
    HAPPLICATION second = nullptr;
    char app[] = "TAMO";
    ASSERT_EQ(dll.OpenApplication(rig.hDev, app, &second), SAR_OK);
    HANDLE locked = CreateEventW(nullptr, TRUE, FALSE, nullptr),
           release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ULONG lockResult = 99, unlockResult = 99;
    // The lock belongs to the thread that took it; the time-out argument is not used.
    std::thread holder([&] {
        lockResult = dll.LockDev(rig.hDev, 0);
        SetEvent(locked);
        WaitForSingleObject(release, INFINITE);
        unlockResult = dll.UnlockDev(rig.hDev);
    });
    ASSERT_EQ(WaitForSingleObject(locked, 60000), WAIT_OBJECT_0);
    ASSERT_EQ(lockResult, SAR_OK);

    std::atomic<bool> started{false}, done{false};
    ULONG waitedResult = 99;
    std::thread waiter([&] {
        DEVINFO info;
        started = true;
        waitedResult = dll.GetDevInfo(rig.hDev, &info);
        done = true;
    });
    // Hash calls and closes take no lock: they return while the other thread holds it.
    BYTE data[16] = {}, digest[32];
    ULONG digestLength = sizeof digest;
    EXPECT_EQ(dll.Digest(hash, data, sizeof data, digest, &digestLength), SAR_OK);
    EXPECT_EQ(dll.CloseHandle(hash), SAR_OK);
    EXPECT_EQ(dll.CloseContainer(container), SAR_OK);
    EXPECT_EQ(dll.CloseApplication(second), SAR_OK);
    // Half a second of real time (a wait on an event that nobody sets) after the call began.
    while (!started) WaitForSingleObject(release, 1);
    WaitForSingleObject(release, 500);
    EXPECT_FALSE(done) << "a call of another thread ran while the token was locked";
    SetEvent(release);
    holder.join();
    waiter.join();
    EXPECT_EQ(unlockResult, SAR_OK);
    EXPECT_EQ(waitedResult, SAR_OK);
    CloseHandle(locked);
    CloseHandle(release);
}

TEST_F(Conventions, KeyMacAndHashHandlesCloseSafelyAfterTheDisconnect)
{
    Bytes keyBytes(16, 0x42);
    HANDLE hKey = nullptr, hMac = nullptr, hash = nullptr;
    ASSERT_EQ(dll.SetSymmKey(rig.hDev, keyBytes.data(), SGD_SMS4_CBC, &hKey), SAR_OK);
    BLOCKCIPHERPARAM param = {};
    ASSERT_EQ(dll.MacInit(hKey, &param, &hMac), SAR_OK);
    ASSERT_EQ(dll.DigestInit(rig.hDev, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_OK);
    BYTE data[16] = {};
    ASSERT_EQ(dll.DigestUpdate(hash, data, sizeof data), SAR_OK);
    // The key goes first; its MAC keeps the shared cipher handle.
    EXPECT_EQ(dll.CloseHandle(hKey), SAR_OK);
    BYTE mac[16];
    ULONG macLength = sizeof mac;
    EXPECT_EQ(dll.Mac(hMac, data, sizeof data, mac, &macLength), SAR_OK);
    ASSERT_EQ(dll.DisConnectDev(rig.hDev), SAR_OK);
    EXPECT_EQ(dll.CloseHandle(hMac), SAR_OK);
    EXPECT_EQ(dll.CloseHandle(hash), SAR_OK);
    rig.hDev = nullptr;
}

TEST_F(Conventions, DataObjectsStayApartAndProtected)
{
    // Two handles on one application keep each other's records.
    HAPPLICATION second = nullptr;
    char app[] = "TAMO", first[] = "first", other[] = "other", tiny[] = "tiny", tolm[] = "tolm",
         secret[] = "secret", huge[] = "huge";
    ASSERT_EQ(dll.OpenApplication(rig.hDev, app, &second), SAR_OK);
    ASSERT_EQ(dll.CreateFile(rig.hApp, first, 8, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_OK);
    ASSERT_EQ(dll.CreateFile(second, other, 8, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_OK);
    ULONG size = 64;
    char list[64] = {};
    ASSERT_EQ(dll.EnumFiles(rig.hApp, list, &size), SAR_OK);
    EXPECT_EQ(std::string(list, size), std::string("first\0other\0\0", 13));
    ASSERT_EQ(dll.DeleteFile(second, first), SAR_OK);
    size = sizeof list;
    ASSERT_EQ(dll.EnumFiles(rig.hApp, list, &size), SAR_OK);
    EXPECT_EQ(std::string(list, size), std::string("other\0\0", 7));

    // Contents read back as written: shorter than a stream header, and raw bytes that begin
    // like one.
    Bytes shortContent = {'T', 'O', 'L', 'M', 1};
    Bytes headerLike = {'T', 'O', 'L', 'M', 0, 0, 0x70, 0, 5, 6, 7, 8, 9, 10, 11, 12};
    for (const auto& [name, content] : {std::pair<char*, Bytes*>{tiny, &shortContent}, {tolm, &headerLike}}) {
        const auto length = static_cast<ULONG>(content->size());
        ASSERT_EQ(dll.CreateFile(rig.hApp, name, length, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT),
                  SAR_OK);
        ASSERT_EQ(dll.WriteFile(rig.hApp, name, 0, content->data(), length), SAR_OK);
        Bytes read(length);
        ULONG readLength = length;
        ASSERT_EQ(dll.ReadFile(second, name, 0, length, read.data(), &readLength), SAR_OK);
        EXPECT_EQ(read, *content) << name;
    }
    // A write that does not fit the object is refused before a byte is written.
    Bytes tooLong(40, 0xAB);
    EXPECT_NE(dll.WriteFile(rig.hApp, tiny, 0, tooLong.data(), 40), SAR_OK);
    Bytes read(5);
    ULONG readLength = 5;
    ASSERT_EQ(dll.ReadFile(rig.hApp, tiny, 0, 5, read.data(), &readLength), SAR_OK);
    EXPECT_EQ(read, shortContent);

    // Too large an object is refused before any file is made.
    EXPECT_EQ(dll.CreateFile(rig.hApp, huge, 786425, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT),
              SAR_INDATALENERR);
    FILEATTRIBUTE info;
    EXPECT_NE(dll.GetFileInfo(rig.hApp, huge, &info), SAR_OK);

    // A read-protected object wants the PIN verified on this connection; its description and
    // the list do not.
    Bytes secretContent(12, 0x5E);
    ASSERT_EQ(dll.CreateFile(rig.hApp, secret, 12, SECURE_USER_ACCOUNT, SECURE_USER_ACCOUNT), SAR_OK);
    ASSERT_EQ(dll.WriteFile(rig.hApp, secret, 0, secretContent.data(), 12), SAR_OK);
    ASSERT_EQ(dll.ClearSecureState(rig.hApp), SAR_OK);
    read.assign(12, 0);
    readLength = 12;
    EXPECT_EQ(dll.ReadFile(rig.hApp, secret, 0, 12, read.data(), &readLength), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(dll.WriteFile(rig.hApp, secret, 0, secretContent.data(), 12), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(dll.GetFileInfo(rig.hApp, secret, &info), SAR_OK);
    size = sizeof list;
    EXPECT_EQ(dll.EnumFiles(rig.hApp, list, &size), SAR_OK);
    EXPECT_EQ(dll.CloseApplication(second), SAR_OK);
}

}  // namespace
}  // namespace yent::test
