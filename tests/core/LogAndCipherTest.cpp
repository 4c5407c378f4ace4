// The operation log's ring and the on-token cipher handle.
#include "CoreRig.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/GMSymKeyHandle.h"
#include "softcrypto/SymKeyHandle.h"
#include "tests/common/CipherStreams.h"

namespace yent::test {
namespace {

// Exercises the operation log that RecordKurvLog keeps in a token file, and the cipher handle that
// streams SM4 and SM1 through the token, both on the simulated token of a TokenRig. The log tests
// let the operator create the file or lay one down with WriteLog, then look at the token's own
// copy through Seq and Tag. The cipher tests set a key once and then go Init, Update, Final for
// each run, comparing with the host's cipher or with the way back. A mark taken before a call
// shows whether that call sent a command.
constexpr WORD kLogFile = 0xA000;
// 64 slots of 16 bytes make a log file of 1024 bytes.
constexpr size_t kSlots = 64;
// Within a record, byte 0 is the sequence number, the tag text starts at byte 1 and bytes 12 to 15
// hold the time.
constexpr size_t kRecord = 16;
// 0xFF in the sequence byte marks a free slot, so sequence numbers run from 0 to 254 and then
// start again at 0.
constexpr uint8_t kEmpty = 0xFF;

// GoogleTest builds a new fixture for each test, so a test starts with a fresh token and no log
// file on it.
class LogRing : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running on a token that did not open.
    void SetUp() override { ASSERT_EQ(rig.Open(), KV_ERR_OK); }

    // Lays down a log whose slots hold the given sequence numbers (the rest empty).
    void WriteLog(const std::vector<uint8_t>& sequences)
    {
        // Only the sequence bytes are set afterwards. Tags and times stay zero, so a tag that is
        // found later can only come from the record under test.
        Bytes log(kSlots * kRecord, 0);
        for (size_t slot = 0; slot < kSlots; ++slot)
            log[slot * kRecord] = slot < sequences.size() ? sequences[slot] : kEmpty;
        // The file must exist at its full size before the write at offset 0 fills it.
        ASSERT_EQ(rig.op->CreateCosFile(kLogFile, static_cast<ULONG>(log.size())), KV_ERR_OK);
        ASSERT_EQ(rig.op->WriteCosFile(0, kLogFile, log.data(), static_cast<ULONG>(log.size())), KV_ERR_OK);
    }
    // Reads the simulated token's file directly, which adds no command to the exchange. The file
    // must exist, because the result is dereferenced unchecked.
    uint8_t Seq(size_t slot) const { return (*rig.token->File(kLogFile))[slot * kRecord]; }
    // The tag ends at its first zero byte, so a seven-letter tag such as CreCtnr takes bytes 1 to
    // 8 of the record with its terminator.
    std::string Tag(size_t slot) const
    {
        return reinterpret_cast<const char*>(rig.token->File(kLogFile)->data() + slot * kRecord + 1);
    }

    TokenRig rig{TokenConfig{}};
};

// Two records on a token without a log must land in slots 0 and 1. Slot 2 still reading 0xFF shows
// that creation marked the unused slots as free.
TEST_F(LogRing, TheFirstRecordCreatesTheLogAndLaterOnesFollow)
{
    ASSERT_FALSE(rig.token->File(kLogFile));
    ASSERT_EQ(rig.op->RecordKurvLog("CreCtnr"), KV_ERR_OK);
    // The first record already creates the whole ring, not just one slot.
    ASSERT_EQ(rig.token->File(kLogFile)->size(), kSlots * kRecord);
    ASSERT_EQ(rig.op->RecordKurvLog("ChgPin"), KV_ERR_OK);
    EXPECT_EQ(Seq(0), 0);
    EXPECT_EQ(Tag(0), "CreCtnr");
    EXPECT_EQ(Seq(1), 1);
    EXPECT_EQ(Tag(1), "ChgPin");
    EXPECT_EQ(Seq(2), kEmpty);
    // The time is now, little-endian.
    const Bytes log = *rig.token->File(kLogFile);
    // The top byte is widened to uint32_t before its shift, since shifting a promoted int by 24
    // could reach the sign bit.
    const uint32_t time = log[12] | (log[13] << 8) | (log[14] << 16) | (uint32_t{log[15]} << 24);
    // Both times are widened to signed 64 bits so that the difference may be negative. Five
    // seconds of drift are allowed.
    EXPECT_LE(std::abs(static_cast<int64_t>(time) - static_cast<int64_t>(std::time(nullptr))), 5);
}

// A prepared ring, the slot in which the next record must land and the sequence number it must
// carry there.
struct SlotCase {
    const char* name;
    std::vector<uint8_t> sequences;
    size_t slot;
    uint8_t sequence;
};

// Counts up from first and skips 255, the mark of a free slot. Sequence(245, 21) gives 245 to 254
// and then 0 to 10.
std::vector<uint8_t> Sequence(uint8_t first, size_t count)
{
    std::vector<uint8_t> run;
    for (size_t i = 0; i < count; ++i) run.push_back(static_cast<uint8_t>((first + i) % 255));
    return run;
}

// In a full ring the oldest record is 63 numbers behind the newest, counted modulo 255, and it
// sits in the slot after the newest. The cases place that boundary at the start, in the middle and
// on both sides of the wrap.
TEST_F(LogRing, TheNextRecordGoesToTheOldestSlot)
{
    // Slots 0 to 9 hold 245 to 254, slot 10 the oldest number and slots 11 to 63 a filler that is
    // not the number looked for.
    std::vector<uint8_t> wrapAt254 = Sequence(245, 10);  // slot 9 holds 254
    wrapAt254.push_back(191);                            // 254 - 63: the oldest
    wrapAt254.resize(kSlots, 200);
    // Here the wrap lies inside the run: slots 10 to 20 hold 0 to 10. The oldest is 10 - 63 + 255
    // = 202, in slot 21.
    std::vector<uint8_t> wrapAt10 = Sequence(245, 21);  // slot 20 holds 10
    wrapAt10.push_back(202);                            // 10 + 192
    wrapAt10.resize(kSlots, 100);
    // Slot 0 has been overwritten once, so 64 is the newest and slot 1, holding 1 = 64 - 63, is
    // the next to go.
    std::vector<uint8_t> secondRound = Sequence(0, kSlots);
    secondRound[0] = 64;

    // After 254 the next number is 0 and not 255, which would make the new record read as a free
    // slot.
    const SlotCase cases[] = {
        {"full ring in order", Sequence(0, kSlots), 0, 64},
        {"second round", secondRound, 1, 65},
        {"past 254", wrapAt254, 10, 0},
        {"past 10", wrapAt10, 21, 11},
    };
    for (const SlotCase& c : cases) {
        SCOPED_TRACE(c.name);
        (void)rig.op->DeleteCosFile(kLogFile);  // none yet in the first case
        WriteLog(c.sequences);
        ASSERT_EQ(rig.op->RecordKurvLog("RstApp"), KV_ERR_OK);
        EXPECT_EQ(Seq(c.slot), c.sequence);
        EXPECT_EQ(Tag(c.slot), "RstApp");
    }
}

// Records 0 to 63 fill the ring, and 64 and 65 then replace slots 0 and 1. Slots 2 and 63 keep
// their first-round numbers, so nothing else was touched.
TEST_F(LogRing, WritingPastTheRingOverwritesTheOldest)
{
    for (int i = 0; i < 66; ++i) ASSERT_EQ(rig.op->RecordKurvLog("ImpKeyP"), KV_ERR_OK);
    EXPECT_EQ(Seq(0), 64);
    EXPECT_EQ(Seq(1), 65);
    EXPECT_EQ(Seq(2), 2);
    EXPECT_EQ(Seq(63), 63);
}

TEST_F(LogRing, ATokenThatStillDeniesTheFileAfterCreatingItIsNotAskedAgain)
{
    // The exchanges of a first log write: file information (no file), creation, file information.
    rig.token->AlterReply(2, [](Bytes& reply) { reply = {0xF1, 0x02, 0x00, 0x00}; });
    // The mark is taken after the reply is armed. Arming sends nothing, so the list below holds
    // exactly the commands of the log write.
    const size_t mark = rig.Mark();
    EXPECT_EQ(rig.op->RecordKurvLog("CreCtnr"), KV_ERR_FILE_NO_EXISTS);
    EXPECT_EQ(Instructions(rig.CommandsSince(mark)), (std::vector<uint8_t>{0x36, 0x30, 0x36}));
}

// ---- The on-token cipher handle ----

constexpr BYTE kKey[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                           0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
// The chaining vector for both the host and the token runs. The two outputs can only agree if it
// is the same on both sides.
constexpr BYTE kIv[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// SetKey takes the algorithm in the high byte and the mode in the low byte of one value, while
// Init takes them as separate arguments.
constexpr uint16_t kSm4Cbc = (KV_ALG_SM4 << 8) | KV_MODE_CBC;

// Sets one SM4-CBC key per test. Init then starts each run on that key, so a test can encrypt and
// decrypt without setting it again.
class OnTokenCipher : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(rig.Open(), KV_ERR_OK);
        ASSERT_EQ(handle.SetKey(kSm4Cbc, kKey, sizeof kKey), KV_ERR_OK);
    }

    // The host's SM4-CBC with PKCS#7 over the same key and vector.
    static Bytes HostEncrypt(const Bytes& plain)
    {
        CSymKeyHandle* host = nullptr;
        EXPECT_EQ(CSymKeyHandle::Initialize(kKey, kIv, KV_ALG_SM4, KV_CRYPT_ENCRYPT, KV_MODE_CBC, &host),
                  KV_ERR_OK);
        // Takes ownership of the object Initialize allocated, so it is freed on return.
        std::unique_ptr<CSymKeyHandle> owner(host);
        // PKCS#7 adds 1 to 16 bytes, so 32 spare bytes leave the full tail room behind whatever
        // Update wrote.
        Bytes out(plain.size() + 32);
        uint32_t n = static_cast<uint32_t>(out.size());
        EXPECT_EQ(host->Update(plain.data(), static_cast<uint32_t>(plain.size()), out.data(), &n), KV_ERR_OK);
        // Room on the way in, bytes written on the way out.
        uint32_t tail = 32;
        EXPECT_EQ(host->Final(out.data() + n, &tail), KV_ERR_OK);
        // For 300 bytes Update gives 288 and Final 16, so the result is 304 bytes long.
        out.resize(n + tail);
        return out;
    }

    // Runs data through the handle in the given update sizes, then Final.
    Bytes RunHandle(uint32_t cryptType, const Bytes& in, const std::vector<size_t>& sizes)
    {
        return RunHandle(KV_ALG_SM4, KV_MODE_CBC, KV_GMSYM_PADDING_PKCS7, cryptType, in, sizes, false);
    }

    // In place, each update's output is written over its own input, in a buffer with room for
    // the held bytes that come out ahead of it; apart, into a buffer of its own.
    Bytes RunHandle(uint16_t alg, uint32_t mode, ULONG padding, uint32_t cryptType, const Bytes& in,
                    const std::vector<size_t>& sizes, bool inPlace)
    {
        // Init begins a new run on the key already set, which lets one handle serve several runs.
        EXPECT_EQ(handle.Init(alg, cryptType, mode, kIv, padding), KV_ERR_OK);
        Bytes out =
            RunPieces(in, sizes, inPlace, [&](uint8_t* data, size_t size, uint8_t* target, size_t room) {
                // n goes in as the room at the target and comes back as the count written, which
                // RunPieces needs to join the outputs.
                uint32_t n = static_cast<uint32_t>(room);
                EXPECT_EQ(handle.Update(data, static_cast<uint32_t>(size), target, &n), KV_ERR_OK);
                return size_t{n};
            });
        // Final gives at most one block. Its length goes in as 0 and the call still succeeds, so
        // the caller must provide the 16 bytes without being asked.
        BYTE tail[16];
        uint32_t tailLength = 0;
        EXPECT_EQ(handle.Final(tail, &tailLength), KV_ERR_OK);
        out.insert(out.end(), tail, tail + tailLength);
        return out;
    }

    TokenRig rig{TokenConfig{}};
    // Declared after rig because it works through the rig's context: it is built later and
    // destroyed first.
    CGMSymKeyHandle handle{rig.context.get()};
};

// The pieces cut across block borders. 3 + 5 bytes give no block, 10 more make 18 and release one,
// and the last 282 leave 12 bytes for Final to pad.
TEST_F(OnTokenCipher, StreamsThroughTheTokenLikeTheHostCipher)
{
    Bytes plain(300);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 3);
    const Bytes expected = HostEncrypt(plain);

    size_t mark = rig.Mark();
    const Bytes cipher = RunHandle(KV_CRYPT_ENCRYPT, plain, {3, 5, 10, 282});
    EXPECT_EQ(cipher, expected);
    // At most 128 data bytes per update command after the 4-byte zero field.
    for (const DecodedCommand& c : rig.CommandsSince(mark)) EXPECT_LE(c.data.size(), 4u + 128u);

    // The single byte after 32 leaves the stream off a block border, and the remaining 271 bytes
    // bring it back to one.
    EXPECT_EQ(RunHandle(KV_CRYPT_DECRYPT, cipher, {32, 1, cipher.size() - 33}), plain);
}

TEST_F(OnTokenCipher, SizeQueriesAndShortRoomLoseNothing)
{
    ASSERT_EQ(handle.Init(KV_ALG_SM4, KV_CRYPT_ENCRYPT, KV_MODE_CBC, kIv, KV_GMSYM_PADDING_PKCS7), KV_ERR_OK);
    const Bytes plain(40, 0x5A);
    BYTE out[64] = {};
    uint32_t room = 16;
    // 40 bytes make two whole blocks, so 32 bytes of room are needed. The refusal reports that and
    // takes in no input, which is why the same call can be repeated in full.
    EXPECT_EQ(handle.Update(plain.data(), 40, out, &room), KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(room, 32u);
    EXPECT_EQ(handle.HeldBytes(), 0u);
    room = sizeof out;
    ASSERT_EQ(handle.Update(plain.data(), 40, out, &room), KV_ERR_OK);
    EXPECT_EQ(room, 32u);

    // A Final without output sends nothing and keeps the held bytes.
    const size_t mark = rig.Mark();
    uint32_t needed = 0;
    ASSERT_EQ(handle.Final(nullptr, &needed), KV_ERR_OK);
    // The 8 bytes left of 40 are padded to one block.
    EXPECT_EQ(needed, 16u);
    EXPECT_EQ(rig.Mark(), mark);
    EXPECT_EQ(handle.HeldBytes(), 8u);
    uint32_t tail = 0;
    ASSERT_EQ(handle.Final(out + 32, &tail), KV_ERR_OK);
    // 32 bytes from Update and 16 from Final must equal the host's result, so neither the refused
    // Update nor the size query disturbed the stream.
    EXPECT_EQ(Bytes(out, out + 48), HostEncrypt(plain));

    // A new run drops what an unfinished earlier one held.
    room = sizeof out;
    // There is no Init since the Final, yet the bytes are held. Without the reset in Init they
    // would head the next run's data.
    ASSERT_EQ(handle.Update(plain.data(), 5, out, &room), KV_ERR_OK);
    EXPECT_EQ(handle.HeldBytes(), 5u);
    ASSERT_EQ(handle.Init(KV_ALG_SM4, KV_CRYPT_ENCRYPT, KV_MODE_CBC, kIv, KV_GMSYM_PADDING_PKCS7), KV_ERR_OK);
    EXPECT_EQ(handle.HeldBytes(), 0u);
}

TEST_F(OnTokenCipher, AnInputLengthThatCarriesTheStreamPast32BitsIsRefused)
{
    for (uint32_t cryptType : {KV_CRYPT_ENCRYPT, KV_CRYPT_DECRYPT}) {
        SCOPED_TRACE(cryptType);
        ASSERT_EQ(handle.Init(KV_ALG_SM4, cryptType, KV_MODE_CBC, kIv, KV_GMSYM_PADDING_PKCS7), KV_ERR_OK);
        Bytes data(64, 0x2D);
        BYTE out[64];
        uint32_t room = sizeof out;
        ASSERT_EQ(handle.Update(data.data(), 10, out, &room), KV_ERR_OK);
        ASSERT_EQ(handle.HeldBytes(), 10u);
        // With the 10 held bytes the stream would count 4 bytes.
        const size_t mark = rig.Mark();
        room = sizeof out;
        // 10 + 0xFFFFFFFA is 2^32 + 4, which wraps to 4. The buffer has only 64 bytes, so the
        // refusal must come before the input is read.
        EXPECT_EQ(handle.Update(data.data(), 0xFFFFFFFA, out, &room), KV_ERR_DATA_LENGTH);
        EXPECT_EQ(rig.Mark(), mark);
        EXPECT_EQ(handle.HeldBytes(), 10u);
        // The stream goes on from the bytes it held.
        ASSERT_EQ(handle.Update(data.data() + 10, 6, out, &room), KV_ERR_OK);
        // 10 + 6 completes a block. Encryption gives it out at once, while padded decryption holds
        // it back because it may be the last one.
        EXPECT_EQ(room, cryptType == KV_CRYPT_ENCRYPT ? 16u : 0u);
    }
}

TEST_F(OnTokenCipher, DecryptingFinalRefusesWhatCannotCarryPadding)
{
    uint32_t tail = 0;
    BYTE out[16];
    ASSERT_EQ(handle.Init(KV_ALG_SM4, KV_CRYPT_DECRYPT, KV_MODE_CBC, kIv, KV_GMSYM_PADDING_PKCS7), KV_ERR_OK);
    // Padded ciphertext has at least one block, so an empty stream is refused just as the seven
    // bytes below are.
    EXPECT_EQ(handle.Final(out, &tail), KV_ERR_DATA_LENGTH);
    uint32_t room = sizeof out;
    const BYTE seven[7] = {};
    ASSERT_EQ(handle.Update(seven, 7, out, &room), KV_ERR_OK);
    EXPECT_EQ(handle.Final(out, &tail), KV_ERR_DATA_LENGTH);

    // A last block whose padding byte is 0 is refused.
    Bytes zeros(16, 0);
    // Encrypting zeros without padding gives a block that decrypts to a last byte of 0, while
    // PKCS#7 allows 1 to 16 here.
    ASSERT_EQ(handle.Init(KV_ALG_SM4, KV_CRYPT_ENCRYPT, KV_MODE_CBC, kIv, KV_GMSYM_PADDING_NONE), KV_ERR_OK);
    BYTE block[16];
    room = sizeof block;
    ASSERT_EQ(handle.Update(zeros.data(), 16, block, &room), KV_ERR_OK);
    BYTE nothing[16];
    ASSERT_EQ(handle.Final(nothing, &tail), KV_ERR_OK);
    // Without padding, a stream that ends on a block border has no tail.
    EXPECT_EQ(tail, 0u);
    ASSERT_EQ(handle.Init(KV_ALG_SM4, KV_CRYPT_DECRYPT, KV_MODE_CBC, kIv, KV_GMSYM_PADDING_PKCS7), KV_ERR_OK);
    room = sizeof out;
    ASSERT_EQ(handle.Update(block, 16, out, &room), KV_ERR_OK);
    EXPECT_EQ(handle.Final(out, &tail), KV_ERR_DECRYPT_PAD);
}

TEST_F(OnTokenCipher, InPlaceAndApartGiveTheSameBytes)
{
    for (const InPlaceCase& c : InPlaceCases()) {
        SCOPED_TRACE(c.name);
        const uint16_t alg = c.sm1 ? KV_ALG_SM1 : KV_ALG_SM4;
        const uint32_t mode = c.cbc ? KV_MODE_CBC : KV_MODE_ECB;
        const ULONG padding = c.padded ? KV_GMSYM_PADDING_PKCS7 : KV_GMSYM_PADDING_NONE;
        // The key is set anew for each case because algorithm and mode are part of what SetKey
        // takes.
        ASSERT_EQ(handle.SetKey(static_cast<uint16_t>((alg << 8) | mode), kKey, sizeof kKey), KV_ERR_OK);
        Bytes plain(c.length);
        for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + 1);
        const auto run = [&](uint32_t cryptType, const Bytes& in, const std::vector<size_t>& cuts,
                             bool inPlace) {
            return RunHandle(alg, mode, padding, cryptType, in, Pieces(cuts, in.size()), inPlace);
        };
        // The run into a separate buffer is the reference. The host cannot supply one for every
        // case, since its cipher refuses SM1.
        const Bytes cipher = run(KV_CRYPT_ENCRYPT, plain, c.encryptCuts, false);
        EXPECT_EQ(run(KV_CRYPT_ENCRYPT, plain, c.encryptCuts, true), cipher);
        EXPECT_EQ(run(KV_CRYPT_DECRYPT, cipher, c.decryptCuts, false), plain);
        EXPECT_EQ(run(KV_CRYPT_DECRYPT, cipher, c.decryptCuts, true), plain);
    }
}

TEST_F(OnTokenCipher, AFinalReplyLongerThanItsCommandFixesIsRefused)
{
    for (const LyingFinal& c : kLyingFinals) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(handle.Init(KV_ALG_SM4, c.encrypt ? KV_CRYPT_ENCRYPT : KV_CRYPT_DECRYPT, KV_MODE_CBC, kIv,
                              c.padded ? KV_GMSYM_PADDING_PKCS7 : KV_GMSYM_PADDING_NONE),
                  KV_ERR_OK);
        const Bytes data(c.held, 0x3C);
        BYTE out[48];
        uint32_t n = sizeof out;
        ASSERT_EQ(handle.Update(data.data(), static_cast<uint32_t>(data.size()), out, &n), KV_ERR_OK);
        // Nothing may have come out yet: all the input must still be held, so that the altered
        // reply is the one to Final.
        ASSERT_EQ(n, 0u);
        rig.token->AlterReply(0, [&c](Bytes& reply) { reply = LyingFinalReply(c); });
        // Filled after Update, so any byte that Final writes before refusing the reply shows up in
        // the comparison.
        std::memset(out, 0xEE, sizeof out);
        uint32_t tail = 0;
        EXPECT_EQ(handle.Final(out, &tail), KV_ERR_DEVICE_FAIL);
        EXPECT_EQ(Bytes(out, out + sizeof out), Bytes(sizeof out, 0xEE)) << "nothing of the reply is written";
    }
}

// Neither call may reach the token: 3DES is no algorithm of this handle, and 3 is neither
// direction.
TEST_F(OnTokenCipher, InitChecksAlgorithmAndDirectionBeforeSending)
{
    const size_t mark = rig.Mark();
    EXPECT_EQ(handle.Init(KV_ALG_3DES_2KEY, KV_CRYPT_ENCRYPT, KV_MODE_CBC, nullptr, 1), KV_ERR_ALG_ID);
    EXPECT_EQ(handle.Init(KV_ALG_SM4, 3, KV_MODE_CBC, nullptr, 1), KV_ERR_KEY_TYPE);
    EXPECT_EQ(rig.Mark(), mark);
}

}  // namespace
}  // namespace yent::test
