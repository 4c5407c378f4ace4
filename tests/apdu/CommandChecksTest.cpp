// What the command methods decide themselves: inputs too long for their command, unknown
// algorithms and flags (all refused before anything is sent), replies shorter than the result they
// carry, and the commands that are cut into pieces.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "Commands.h"
#include "common/ResultCodes.h"

namespace yent::test {
namespace {

struct CheckRow {
    const char* name;
    std::function<HRESULT(Commands&)> run;
    HRESULT expected;
    size_t framesSent;
};

void RunRows(const std::vector<CheckRow>& rows, const std::function<void(Commands&)>& prepare = {},
             const std::function<void(Commands&)>& check = {})
{
    for (const CheckRow& row : rows) {
        SCOPED_TRACE(row.name);
        Commands c;
        if (prepare) prepare(c);
        EXPECT_EQ(row.run(c), row.expected);
        EXPECT_EQ(c.link.Frames().size(), row.framesSent);
        if (check) check(c);
    }
}

const Bytes kBig(1024, 0x3C);
const Bytes kName40(40, 'n');
const Bytes kName41(41, 'n');

const char* Text(const Bytes& name, std::vector<char>& holder)
{
    holder.assign(name.begin(), name.end());
    holder.push_back('\0');
    return holder.data();
}

// Each limit with the longest input that still goes and the shortest that does not.
TEST(CommandChecks, InputsTooLongForTheirCommandAreRefusedUnsent)
{
    const BYTE* big = kBig.data();
    RunRows({
        {"serial number 16", [big](Commands& c) { return c.chip.SetTokenSN(big, 16); }, KV_ERR_OK, 1},
        {"serial number 17", [big](Commands& c) { return c.chip.SetTokenSN(big, 17); }, KV_ERR_DATA_LENGTH,
         0},
        {"wrapped session key 256", [big](Commands& c) { return c.pin.SetSessionKey(big, 256); }, KV_ERR_OK,
         1},
        {"wrapped session key 257", [big](Commands& c) { return c.pin.SetSessionKey(big, 257); },
         KV_ERR_DATA_LENGTH, 0},
        {"answer 254", [big](Commands& c) { return c.pin.UnlockPIN_Response(1, big, 254); }, KV_ERR_OK, 1},
        {"answer 255", [big](Commands& c) { return c.pin.UnlockPIN_Response(1, big, 255); },
         KV_ERR_DATA_LENGTH, 0},
        {"verify answer 255",
         [big](Commands& c) { return c.pin.VerifyPIN_Response(1, big, 255, c.out, &c.outLen); },
         KV_ERR_DATA_LENGTH, 0},
        {"container name 40",
         [](Commands& c) {
             std::vector<char> n;
             return c.container.CreateContainer(c.code, Text(kName40, n));
         },
         KV_ERR_OK, 1},
        {"container name 41",
         [](Commands& c) {
             std::vector<char> n;
             return c.container.CreateContainer(c.code, Text(kName41, n));
         },
         KV_ERR_DATA_LENGTH, 0},
        {"open container name 41",
         [](Commands& c) {
             std::vector<char> n;
             return c.container.OpenContainer(Text(kName41, n), c.out, &c.outLen);
         },
         KV_ERR_DATA_LENGTH, 0},
        {"random 255", [](Commands& c) { return c.key.GenRandom(255, c.out); }, KV_ERR_OK, 1},
        {"random 256", [](Commands& c) { return c.key.GenRandom(256, c.out); }, KV_ERR_DATA_LENGTH, 0},
        {"wrapped key 492", [big](Commands& c) { return c.key.ImportEncSymKey(c.code, 1, big, 492); },
         KV_ERR_OK, 1},
        {"wrapped key 493", [big](Commands& c) { return c.key.ImportEncSymKey(c.code, 1, big, 493); },
         KV_ERR_DATA_LENGTH, 0},
        {"SM2 key-pair blob 493", [big](Commands& c) { return c.key.ImportSm2KeyPair(c.code, 1, big, 493); },
         KV_ERR_DATA_LENGTH, 0},
        {"symmetric key 504", [big](Commands& c) { return c.key.ImportSymKey(1, big, 504); }, KV_ERR_OK, 1},
        {"symmetric key 505", [big](Commands& c) { return c.key.ImportSymKey(1, big, 505); },
         KV_ERR_DATA_LENGTH, 0},
        {"certificate piece 488",
         [big](Commands& c) { return c.key.WriteCert(0xB1, c.code, 1, 0, big, 488); }, KV_ERR_OK, 1},
        {"certificate piece 489",
         [big](Commands& c) { return c.key.WriteCert(0xB1, c.code, 1, 0, big, 489); }, KV_ERR_DATA_LENGTH, 0},
        {"certificate read 0x10000",
         [](Commands& c) {
             c.outLen = 0x10000;
             return c.key.ReadCert(1, 0, c.out, &c.outLen);
         },
         KV_ERR_DATA_LENGTH, 0},
        {"RSA-1024 block of 511",
         [big](Commands& c) { return c.key.ImportRsaKeyPair(c.code, KV_ALG_RSA1024, 1, big, 511, FALSE); },
         KV_ERR_DATA_LENGTH, 0},
        {"RSA-2048 block of 767",
         [big](Commands& c) { return c.key.ImportRsaKeyPair(c.code, KV_ALG_RSA2048, 1, big, 767, FALSE); },
         KV_ERR_DATA_LENGTH, 0},
        {"SM2 ciphertext 300",
         [big](Commands& c) { return c.crypto.SM2Decrypt(c.code, 1, big, 300, c.out, &c.outLen); }, KV_ERR_OK,
         1},
        {"SM2 ciphertext 301",
         [big](Commands& c) { return c.crypto.SM2Decrypt(c.code, 1, big, 301, c.out, &c.outLen); },
         KV_ERR_DATA_LENGTH, 0},
        {"SM2 ciphertext 96, shorter than its overhead",
         [big](Commands& c) { return c.crypto.SM2Decrypt(c.code, 1, big, 96, c.out, &c.outLen); },
         KV_ERR_DATA_LENGTH, 0},
        {"digest 44",
         [big](Commands& c) { return c.crypto.SM2SignDigest(c.code, 1, big, 44, c.out, &c.outLen); },
         KV_ERR_OK, 1},
        {"digest 45",
         [big](Commands& c) { return c.crypto.SM2SignDigest(c.code, 1, big, 45, c.out, &c.outLen); },
         KV_ERR_DATA_LENGTH, 0},
        {"RSA block 301",
         [big](Commands& c) {
             return c.crypto.RSAPriKeyRaw(c.code, 1, KV_ALG_RSA1024, big, 301, c.out, &c.outLen);
         },
         KV_ERR_DATA_LENGTH, 0},
        {"administration data 305",
         [big](Commands& c) {
             return c.crypto.SignWithAdminKey(c.code, KV_ALG_SM2, big, 305, c.out, &c.outLen);
         },
         KV_ERR_DATA_LENGTH, 0},
        {"cipher data 129",
         [big](Commands& c) { return c.crypto.SymEncryptUpdate(1, big, 129, c.out, &c.outLen); },
         KV_ERR_DATA_LENGTH, 0},
    });
}

// A range that would run past the 16-bit offsets of a file is refused; so is a file longer than
// any file.
TEST(CommandChecks, FileRangesStayInsideAFile)
{
    const Bytes data(0x10001, 0x42);
    RunRows({
        {"write 0x100 at FF00",
         [&data](Commands& c) { return c.file.WriteFile(1, 0xFF00, data.data(), 0x100); }, KV_ERR_OK, 1},
        {"write 0x101 at FF00",
         [&data](Commands& c) { return c.file.WriteFile(1, 0xFF00, data.data(), 0x101); }, KV_ERR_DATA_LENGTH,
         0},
        {"write 0x10001", [&data](Commands& c) { return c.file.WriteFile(1, 0, data.data(), 0x10001); },
         KV_ERR_DATA_LENGTH, 0},
        {"write nothing", [&data](Commands& c) { return c.file.WriteFile(1, 0, data.data(), 0); }, KV_ERR_OK,
         0},
        {"read 2 at FFFF",
         [](Commands& c) {
             c.outLen = 2;
             return c.file.ReadFile(1, 0xFFFF, c.out, &c.outLen);
         },
         KV_ERR_DATA_LENGTH, 0},
        {"read 0x10001",
         [](Commands& c) {
             c.outLen = 0x10001;
             return c.file.ReadFile(1, 0, c.out, &c.outLen);
         },
         KV_ERR_DATA_LENGTH, 0},
        {"read nothing",
         [](Commands& c) {
             c.outLen = 0;
             return c.file.ReadFile(1, 0, c.out, &c.outLen);
         },
         KV_ERR_OK, 0},
    });
}

TEST(CommandChecks, UnknownAlgorithmsAndFlagsAreRefusedUnsent)
{
    RunRows({
        {"auth key for algorithm 7", [](Commands& c) { return c.chip.ExportAuthKey(7, c.out, c.out2); },
         KV_ERR_ALG_ID, 0},
        {"public key of type 2",
         [](Commands& c) {
             KV_RSA_PUBKEY k;
             return c.key.ExportPublicKey(1, 2, &k);
         },
         KV_ERR_ALG_ID, 0},
        {"SM2 record for an RSA type",
         [](Commands& c) {
             KV_SM2_PUBKEY k;
             return c.key.ExportPublicKey(1, KV_ALG_RSA1024, &k);
         },
         KV_ERR_ALG_ID, 0},
        {"raw RSA with SM2",
         [](Commands& c) {
             return c.crypto.RSAPriKeyRaw(c.code, 1, KV_ALG_SM2, c.out2, 128, c.out, &c.outLen);
         },
         KV_ERR_ALG_ID, 0},
        {"administration key of type 7",
         [](Commands& c) { return c.crypto.SignWithAdminKey(c.code, 7, c.out2, 4, c.out, &c.outLen); },
         KV_ERR_ALG_ID, 0},
        {"file information kind 2", [](Commands& c) { return c.file.GetFileInfo(1, 2, c.out, &c.outLen); },
         KV_ERR_BAD_FLAG, 0},
        {"file information without an output",
         [](Commands& c) { return c.file.GetFileInfo(1, 0, nullptr, nullptr); }, KV_ERR_OK, 1},
    });
}

// Every reading command answered with Le + delta data bytes, of the pattern the default reply
// uses, and the caller's buffers filled with EE beforehand.
void AnswerWithLength(Commands& c, int delta)
{
    std::fill(std::begin(c.out), std::end(c.out), 0xEE);
    std::fill(std::begin(c.out2), std::end(c.out2), 0xEE);
    c.link.SetResponder([&c, delta](const Bytes& frame) {
        const size_t le = (frame[6] << 8) | frame[7];
        Bytes data(le + delta);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0x40 + i);
        return frame[0] == 0xB4 ? c.link.SecureReply(0x9000, {0x0C, 0x0D}, data) : Reply(0x9000, data);
    });
}

void ExpectUntouched(const Commands& c)
{
    EXPECT_EQ(std::count(std::begin(c.out), std::end(c.out), 0xEE), std::ssize(c.out));
    EXPECT_EQ(std::count(std::begin(c.out2), std::end(c.out2), 0xEE), std::ssize(c.out2));
    EXPECT_EQ(c.outLen, sizeof c.out);
}

const Bytes kInput(256, 0x10);

// The commands whose answer has a fixed length: its layout, or the size of the result it carries.
std::vector<CheckRow> FixedAnswers(HRESULT expected)
{
    const BYTE* data = kInput.data();
    return {
        {"random", [](Commands& c) { return c.key.GenRandom(32, c.out); }, expected, 1},
        {"SM2 signature",
         [data](Commands& c) { return c.crypto.SM2SignDigest(c.code, 1, data, 32, c.out, &c.outLen); },
         expected, 1},
        {"raw RSA result",
         [data](Commands& c) {
             return c.crypto.RSAPriKeyRaw(c.code, 1, KV_ALG_RSA1024, data, 128, c.out, &c.outLen);
         },
         expected, 1},
        {"administration signature",
         [data](Commands& c) {
             return c.crypto.SignWithAdminKey(c.code, KV_ALG_SM2, data, 4, c.out, &c.outLen);
         },
         expected, 1},
        {"SM2 plaintext",
         [data](Commands& c) { return c.crypto.SM2Decrypt(c.code, 1, data, 129, c.out, &c.outLen); },
         expected, 1},
        {"public key",
         [](Commands& c) {
             KV_SM2_PUBKEY k;
             return c.key.ExportPublicKey(1, KV_ALG_SM2, &k);
         },
         expected, 1},
        {"authentication key", [](Commands& c) { return c.chip.ExportAuthKey(KV_ALG_SM4, c.out, c.out2); },
         expected, 1},
        {"flash read", [](Commands& c) { return c.chip.ReadFlash(0, c.out); }, expected, 1},
        {"button flash read", [](Commands& c) { return c.chipYent.ReadFlash(0, c.out); }, expected, 1},
        {"file size", [](Commands& c) { return c.file.GetFileInfo(1, 0, c.out, &c.outLen); }, expected, 1},
        {"file information", [](Commands& c) { return c.file.GetFileInfo(1, 1, c.out, &c.outLen); }, expected,
         1},
    };
}

// The PIN status and the challenge with its key, read into outputs of fixed size.
std::vector<CheckRow> PinAnswers(HRESULT expected)
{
    return {
        {"PIN status",
         [](Commands& c) { return c.pin.GetPINStatus(1, c.out, c.out + 1, c.out + 2, c.out + 3); }, expected,
         1},
        {"challenge", [](Commands& c) { return c.pin.VerifyPIN_Request(c.out, c.out2); }, expected, 1},
        {"button challenge",
         [](Commands& c) { return c.pinYent.GetChallengeCode(APDU_INS_CHANGE_PIN, 1, c.out, c.out2); },
         expected, 1},
    };
}

// Results the token sends one byte short: a failure, never the caller's old bytes or zeros
// standing in for the missing one, and the caller's buffers and length are left as they were.
TEST(CommandChecks, ResultsCutShortFail)
{
    RunRows(
        FixedAnswers(KV_ERR_DEVICE_FAIL), [](Commands& c) { AnswerWithLength(c, -1); }, ExpectUntouched);

    const BYTE* data = kInput.data();
    // The token's cipher answers one byte for each byte sent.
    Commands c;
    c.link.Queue(Reply(0x9000, Bytes(15, 0x01)));
    EXPECT_EQ(c.crypto.SymEncryptUpdate(1, data, 16, c.out, &c.outLen), KV_ERR_DEVICE_FAIL);
    EXPECT_EQ(c.out[0], 0x00);
    // And no more, also where the caller's buffer would take it: a final sent without data has
    // nothing to answer.
    c.link.Queue(Reply(0x9000, Bytes(17, 0x01)));
    EXPECT_EQ(c.crypto.SymDecryptUpdate(2, data, 16, c.out, &c.outLen), KV_ERR_DEVICE_FAIL);
    c.link.Queue(Reply(0x9000, Bytes(16, 0x01)));
    EXPECT_EQ(c.crypto.SymEncryptFinal(1, nullptr, 0, c.out, &c.outLen), KV_ERR_DEVICE_FAIL);
    EXPECT_EQ(c.out[0], 0x00);
    EXPECT_EQ(c.outLen, sizeof c.out);
    c.link.Queue(Reply(0x9000, Bytes(16, 0x01)));
    c.outLen = sizeof c.out;
    EXPECT_EQ(c.crypto.SymDecryptFinal(2, data, 16, c.out, &c.outLen), KV_ERR_OK);
    EXPECT_EQ(c.outLen, 16u);
    // Room for less than the whole result is refused before the command is sent.
    c.outLen = 63;
    EXPECT_EQ(c.crypto.SM2SignDigest(c.code, 1, data, 32, c.out, &c.outLen), KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(c.link.Frames().size(), 4u);
}

// The commands whose answer may be shorter than Le: it is taken as it comes, up to Le bytes, and
// the caller's bytes past it stay as they were.
std::vector<CheckRow> BoundedAnswers(HRESULT expected)
{
    const BYTE* data = kInput.data();
    return {
        {"device information", [](Commands& c) { return c.chip.GetDevInfo(c.out, &c.outLen); }, expected, 1},
        {"application", [](Commands& c) { return c.file.OpenApplication(c.out, &c.outLen); }, expected, 1},
        {"container header", [](Commands& c) { return c.container.OpenContainer("c", c.out, &c.outLen); },
         expected, 1},
        {"container list", [](Commands& c) { return c.container.EnumContainer(c.out, &c.outLen); }, expected,
         1},
        {"label", [](Commands& c) { return c.chip.GetTokenLabel(c.out, &c.outLen); }, expected, 1},
        {"token serial number", [](Commands& c) { return c.chip.GetTokenSN(c.out, &c.outLen); }, expected, 1},
        {"chip serial number", [](Commands& c) { return c.chip.GetChipSN(c.out, &c.outLen); }, expected, 1},
        {"authentication challenge", [](Commands& c) { return c.pin.ExternalAuth_Request(c.out, &c.outLen); },
         expected, 1},
        {"authorisation code",
         [data](Commands& c) { return c.pin.VerifyPIN_Response(1, data, 128, c.out, &c.outLen); }, expected,
         1},
        {"button authorisation code",
         [data](Commands& c) { return c.pinYent.VerifyPIN_Response(data, 128, c.out, &c.outLen); }, expected,
         1},
        {"digest", [](Commands& c) { return c.crypto.HashFinal(c.out, &c.outLen); }, expected, 1},
    };
}

// A reply with more data than its command asked for is the token's failure whatever the command
// (a caller told its buffer was too small would ask again with the same room): nothing is copied
// and the caller's length stays as it was.
TEST(CommandChecks, RepliesLongerThanAskedFail)
{
    const auto longByOne = [](Commands& c) { AnswerWithLength(c, 1); };
    RunRows(FixedAnswers(KV_ERR_DEVICE_FAIL), longByOne, ExpectUntouched);
    RunRows(BoundedAnswers(KV_ERR_DEVICE_FAIL), longByOne, ExpectUntouched);
    RunRows(PinAnswers(KV_ERR_DEVICE_FAIL), longByOne, ExpectUntouched);

    // The piecewise reads: the piece that comes long ends the read with what came before it.
    Commands c;
    AnswerWithLength(c, 1);
    ULONG length = 16;
    EXPECT_EQ(c.key.ReadCert(1, 0, c.out, &length), KV_ERR_DEVICE_FAIL);
    EXPECT_EQ(length, 16u);
    length = 300;
    EXPECT_EQ(c.file.ReadFile(1, 0, c.out, &length), KV_ERR_DEVICE_FAIL);
    EXPECT_EQ(length, 0u);
    ExpectUntouched(c);
}

// One byte short of Le is an answer of its own for these commands: its length is what arrived.
TEST(CommandChecks, BoundedAnswersAreTakenAsTheyCome)
{
    RunRows(
        BoundedAnswers(KV_ERR_OK), [](Commands& c) { AnswerWithLength(c, -1); },
        [](Commands& c) {
            const Bytes& frame = c.link.Frames().back();
            const ULONG le = (frame[6] << 8) | frame[7];
            EXPECT_EQ(c.outLen, le - 1);
            EXPECT_EQ(c.out[le - 2], static_cast<uint8_t>(0x40 + le - 2));
            EXPECT_EQ(c.out[le - 1], 0xEE);
        });
}

// A PIN status or challenge one byte short is still an answer: its outputs are written in full,
// with 0 for the byte the token did not send.
TEST(CommandChecks, PinAnswersCutShortReadTheMissingBytesAsZero)
{
    Commands status;
    AnswerWithLength(status, -1);
    ASSERT_EQ(PinAnswers(KV_ERR_OK)[0].run(status), KV_ERR_OK);
    EXPECT_EQ(ToHex(Bytes(status.out, status.out + 5)), "40 41 42 00 EE");

    // Of the 16 challenge bytes and the 132 key bytes, the token sent all but the last.
    Bytes key(132);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x40 + 16 + i);
    key.back() = 0x00;
    key.push_back(0xEE);
    for (const CheckRow& row : {PinAnswers(KV_ERR_OK)[1], PinAnswers(KV_ERR_OK)[2]}) {
        SCOPED_TRACE(row.name);
        Commands c;
        AnswerWithLength(c, -1);
        ASSERT_EQ(row.run(c), KV_ERR_OK);
        EXPECT_EQ(ToHex(Bytes(c.out, c.out + 17)),
                  ToHex(Hex("40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F EE")));
        EXPECT_EQ(ToHex(Bytes(c.out2, c.out2 + 133)), ToHex(key));
    }

    // With nothing at all after 9000 every output reads 0.
    Commands bare;
    std::fill(std::begin(bare.out), std::end(bare.out), 0xEE);
    bare.link.Queue(bare.link.SecureReply(0x9000, {0x0C, 0x0D}, {}));
    ASSERT_EQ(bare.pin.GetPINStatus(1, bare.out, bare.out + 1, bare.out + 2, bare.out + 3), KV_ERR_OK);
    EXPECT_EQ(ToHex(Bytes(bare.out, bare.out + 5)), "00 00 00 00 EE");
}

TEST(CommandChecks, FixedRepliesAreSplitByTheirLayout)
{
    Commands c;
    Bytes reply(128);
    for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<uint8_t>(i);
    c.link.Queue(Reply(0x9000, reply));
    ASSERT_EQ(c.chip.ExportAuthKey(KV_ALG_SM4, c.out, c.out2), KV_ERR_OK);
    EXPECT_EQ(c.out[0], 0);
    EXPECT_EQ(c.out[63], 63);
    EXPECT_EQ(c.out2[0], 64);
    EXPECT_EQ(c.out2[63], 127);

    Bytes rsa(260);
    for (size_t i = 0; i < rsa.size(); ++i) rsa[i] = static_cast<uint8_t>(i + 1);
    c.link.Queue(Reply(0x9000, rsa));
    KV_RSA_PUBKEY key;
    ASSERT_EQ(c.key.ExportPublicKey(1, KV_ALG_RSA2048, &key), KV_ERR_OK);
    EXPECT_EQ(key.nLen, 256u);
    EXPECT_EQ(key.Modulus[255], rsa[255]);
    EXPECT_EQ(key.eLen, 4u);
    EXPECT_EQ(ToHex(Bytes(key.Exponent, key.Exponent + 4)), ToHex(Bytes(rsa.begin() + 256, rsa.end())));

    // A challenge reply: 16 bytes of challenge, then the 132 bytes of the key and nothing more.
    Commands p;
    std::fill(std::begin(p.out2), std::end(p.out2), 0xEE);
    p.link.Queue(p.link.SecureReply(0x9000, {0x0C, 0x0D}, Hex("C1*16 C2*132")));
    ASSERT_EQ(p.pin.VerifyPIN_Request(p.out, p.out2), KV_ERR_OK);
    EXPECT_EQ(ToHex(Bytes(p.out, p.out + 17)), ToHex(Hex("C1*16 00")));
    EXPECT_EQ(ToHex(Bytes(p.out2, p.out2 + 133)), ToHex(Hex("C2*132 EE")));
}

// A file read takes what each piece brings and asks for the rest; a piece that brings nothing ends
// the read as a failure, with the bytes read so far reported.
TEST(CommandChecks, FileReadsFollowWhatArrives)
{
    Commands c;
    c.link.Queue(Reply(0x9000, Bytes(100, 0x01)));
    c.link.Queue(Reply(0x9000, Bytes(200, 0x02)));
    c.outLen = 300;
    ASSERT_EQ(c.file.ReadFile(0xA000, 16, c.out, &c.outLen), KV_ERR_OK);
    EXPECT_EQ(c.outLen, 300u);
    ASSERT_EQ(c.link.Frames().size(), 2u);
    EXPECT_EQ(ToHex(c.link.Frames()[1]), "B0 38 00 00 00 06 00 C8 00 00 A0 00 00 74");
    EXPECT_EQ(c.out[99], 0x01);
    EXPECT_EQ(c.out[100], 0x02);

    Commands stalled;
    stalled.link.Queue(Reply(0x9000, Bytes(10, 0x01)));
    stalled.link.Queue(Reply(0x9000));
    stalled.outLen = 50;
    EXPECT_EQ(stalled.file.ReadFile(1, 0, stalled.out, &stalled.outLen), KV_ERR_DEVICE_FAIL);
    EXPECT_EQ(stalled.outLen, 10u);
    EXPECT_EQ(stalled.link.Frames().size(), 2u);

    Commands missing;
    missing.link.Queue(Reply(0x9000, Bytes(256, 0x01)));
    missing.link.Queue(Reply(0xF102));
    missing.outLen = 300;
    EXPECT_EQ(missing.file.ReadFile(1, 0, missing.out, &missing.outLen), KV_ERR_FILE_NO_EXISTS);
    EXPECT_EQ(missing.outLen, 256u);
}

TEST(CommandChecks, FileWriteStopsAtTheFirstFailingPiece)
{
    Commands c;
    const Bytes data(600, 0x61);
    c.link.Queue(Reply(0x9000));
    c.link.Queue(Reply(0xF104));
    EXPECT_EQ(c.file.WriteFile(1, 0, data.data(), 600), KV_ERR_NO_ROOM);
    EXPECT_EQ(c.link.Frames().size(), 2u);
}

// The container list comes as the token sends it, up to 256 bytes, whether or not it ends on a
// record's boundary: the records are the reader's to take.
TEST(CommandChecks, AContainerListIsTakenAsItComes)
{
    for (const size_t length : {0, 1, 49, 50, 51, 100, 249, 250, 255, 256}) {
        SCOPED_TRACE(length);
        Commands c;
        AnswerWithLength(c, static_cast<int>(length) - 256);
        ASSERT_EQ(c.container.EnumContainer(c.out, &c.outLen), KV_ERR_OK);
        EXPECT_EQ(c.outLen, length);
        for (size_t i = 0; i < length; ++i) ASSERT_EQ(c.out[i], static_cast<uint8_t>(0x40 + i)) << i;
        EXPECT_EQ(c.out[length], 0xEE);
    }
}

}  // namespace
}  // namespace yent::test
