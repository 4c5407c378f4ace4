// The wire format of every token command, worked out by hand: each row gives the frames a command
// sends, as header | data. A secure frame's data are shown as the plaintext of its envelope
// (counter, Lc, data), which the test deciphers with an independent cipher; its header carries the
// ciphertext length. Every row runs on a fresh record whose session key gives counter 01 23.
#include <functional>
#include <string>
#include <vector>

#include "Commands.h"
#include "common/ResultCodes.h"

namespace yent::test {
namespace {

const std::string C = kAuthCodeHex;
const Bytes kAnswer = Hex("DE AD BE EF");
const Bytes kName = {'c', 't', 'r', 0};

struct WireRow {
    const char* name;
    std::function<HRESULT(Commands&)> run;
    std::vector<std::string> frames;
};

// The token's cipher answers one byte for each byte sent.
Bytes CipherReply(size_t length) { return Bytes(length, 0x77); }
Bytes Iv() { return Hex("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"); }
Bytes RsaBlock(size_t length)
{
    Bytes block;
    for (size_t i = 0; i < length; i += 256)
        block.insert(block.end(), 256, static_cast<uint8_t>(0x11 * (i / 256 + 1)));
    return block;
}
const char* Name(Commands&) { return reinterpret_cast<const char*>(kName.data()); }

const std::vector<WireRow> kRows = {
    // Chip commands.
    {"SetTokenLabel",
     [](Commands& c) {
         Bytes l = Hex("59 45 4E 54 00*28");
         return c.chip.SetTokenLabel(l.data());
     },
     {"B0 02 00 00 00 20 00 00 | 59 45 4E 54 00*28"}},
    {"SetTokenSN",
     [](Commands& c) {
         Bytes s = Hex("53 4E 30 31");
         return c.chip.SetTokenSN(s.data(), 4);
     },
     {"B0 03 00 00 00 04 00 00 | 53 4E 30 31"}},
    {"SetTokenSN empty",
     [](Commands& c) { return c.chip.SetTokenSN(nullptr, 0); },
     {"B0 03 00 00 00 00 00 00 |"}},
    {"GetDevInfo",
     [](Commands& c) { return c.chip.GetDevInfo(c.out, &c.outLen); },
     {"B0 04 00 00 00 00 01 20 |"}},
    {"GetTokenLabel",
     [](Commands& c) { return c.chip.GetTokenLabel(c.out, &c.outLen); },
     {"B0 04 01 00 00 00 00 20 |"}},
    {"GetTokenSN",
     [](Commands& c) { return c.chip.GetTokenSN(c.out, &c.outLen); },
     {"B0 04 02 00 00 00 00 10 |"}},
    {"GetChipSN",
     [](Commands& c) { return c.chip.GetChipSN(c.out, &c.outLen); },
     {"B0 04 03 00 00 00 00 10 |"}},
    {"ExportAuthKey SM4",
     [](Commands& c) { return c.chip.ExportAuthKey(KV_ALG_SM4, c.out, c.out2); },
     {"B0 07 00 00 00 00 00 80 |"}},
    {"ExportAuthKey 3DES",
     [](Commands& c) { return c.chip.ExportAuthKey(KV_ALG_3DES_2KEY, c.out, c.out2); },
     {"B0 07 00 00 00 00 01 04 |"}},
    {"ExportAuthKey 3DES three keys",
     [](Commands& c) { return c.chip.ExportAuthKey(KV_ALG_3DES_3KEY, c.out, c.out2); },
     {"B0 07 00 00 00 00 01 04 |"}},
    {"EraseFlash", [](Commands& c) { return c.chip.EraseFlash(); }, {"B0 E1 00 00 00 00 00 00 |"}},
    {"WriteFlash",
     [](Commands& c) {
         Bytes p = Hex("5A*256");
         return c.chip.WriteFlash(0x00012345, p.data());
     },
     {"B0 E2 00 00 01 04 00 00 | 00 01 23 45 5A*256"}},
    {"ReadFlash",
     [](Commands& c) { return c.chip.ReadFlash(0x100, c.out); },
     {"B0 E3 00 00 00 04 01 00 | 00 00 01 00"}},
    {"button WriteFlash",
     [](Commands& c) {
         Bytes p = Hex("5A*256");
         return c.chipYent.WriteFlash(0x00012345, p.data());
     },
     {"B0 E9 00 00 01 04 00 00 | 00 01 23 45 5A*256"}},
    {"button ReadFlash",
     [](Commands& c) { return c.chipYent.ReadFlash(0x800, c.out); },
     {"B0 EA 00 00 00 04 08 00 | 00 00 08 00"}},

    // PIN and session commands.
    {"CheckSessionKey",
     [](Commands& c) { return c.pin.CheckSessionKey(); },
     {"B4 14 00 00 00 10 00 04 | 01 23 00 02 00 00"}},
    {"SetSessionKey",
     [](Commands& c) {
         Bytes b = Hex("11 22 33");
         return c.pin.SetSessionKey(b.data(), 3);
     },
     {"B0 0A 00 00 00 03 00 00 | 11 22 33"}},
    {"ExternalAuth_Request",
     [](Commands& c) { return c.pin.ExternalAuth_Request(c.out, &c.outLen); },
     {"B0 10 00 00 00 00 00 10 |"}},
    {"ExternalAuth_Response",
     [](Commands& c) {
         Bytes b = Hex("E0 E1 E2 E3 E4 E5 E6 E7");
         return c.pin.ExternalAuth_Response(b.data(), 8);
     },
     {"B0 10 01 00 00 08 00 00 | E0 E1 E2 E3 E4 E5 E6 E7"}},
    {"GetPINStatus",
     [](Commands& c) { return c.pin.GetPINStatus(1, c.out, nullptr, nullptr, nullptr); },
     {"B4 14 00 01 00 10 00 04 | 01 23 00 02 00 00"}},
    {"VerifyPIN_Request",
     [](Commands& c) { return c.pin.VerifyPIN_Request(c.out, c.out2); },
     {"B4 18 00 00 00 10 00 94 | 01 23 00 02 00 00"}},
    {"ChangePIN_Request",
     [](Commands& c) { return c.pin.ChangePIN_Request(c.out, c.out2); },
     {"B4 16 00 00 00 10 00 94 | 01 23 00 02 00 00"}},
    {"UnlockPIN_Request",
     [](Commands& c) { return c.pin.UnlockPIN_Request(c.out, c.out2); },
     {"B4 1A 00 00 00 10 00 94 | 01 23 00 02 00 00"}},
    {"ResetApplication_Request",
     [](Commands& c) { return c.pin.ResetApplication_Request(c.out, c.out2); },
     {"B4 2B 00 00 00 10 00 94 | 01 23 00 02 00 00"}},
    {"VerifyPIN_Response",
     [](Commands& c) { return c.pin.VerifyPIN_Response(1, kAnswer.data(), 4, c.out, &c.outLen); },
     {"B4 18 01 01 00 10 00 10 | 01 23 00 06 00 00 DE AD BE EF"}},
    {"ChangePIN_Response 128-byte answer",
     [](Commands& c) {
         Bytes a = Hex("77*128");
         return c.pin.ChangePIN_Response(0, a.data(), 128);
     },
     {"B4 16 01 00 00 90 00 00 | 01 23 00 82 00 00 77*128"}},
    {"UnlockPIN_Response",
     [](Commands& c) { return c.pin.UnlockPIN_Response(1, kAnswer.data(), 4); },
     {"B4 1A 01 01 00 10 00 00 | 01 23 00 06 00 00 DE AD BE EF"}},
    {"ResetApplication_Response flag 1",
     [](Commands& c) { return c.pin.ResetApplication_Response(1, kAnswer.data(), 4); },
     {"B4 2B 01 00 00 10 00 00 | 01 23 00 06 00 00 DE AD BE EF"}},
    {"ResetApplication_Response flag 2",
     [](Commands& c) { return c.pin.ResetApplication_Response(2, kAnswer.data(), 4); },
     {"B4 2B 01 01 00 10 00 00 | 01 23 00 06 00 00 DE AD BE EF"}},
    {"ClearAuthCode", [](Commands& c) { return c.pin.ClearAuthCode(); }, {"B0 1C 00 00 00 02 00 00 | 00 00"}},
    {"button GetChallengeCode",
     [](Commands& c) { return c.pinYent.GetChallengeCode(0x18, 1, c.out, c.out2); },
     {"B4 18 00 01 00 10 00 94 | 01 23 00 02 00 00"}},
    {"button VerifyPIN_Response",
     [](Commands& c) { return c.pinYent.VerifyPIN_Response(kAnswer.data(), 4, c.out, &c.outLen); },
     {"B4 18 01 00 00 10 00 10 | 01 23 00 06 00 00 DE AD BE EF"}},
    {"button ChangePIN_Response",
     [](Commands& c) { return c.pinYent.ChangePIN_Response(kAnswer.data(), 4); },
     {"B4 16 01 00 00 10 00 00 | 01 23 00 06 00 00 DE AD BE EF"}},

    // Container and file commands.
    {"EnumContainer",
     [](Commands& c) {
         c.link.Queue(Reply(0x9000, Bytes(100, 0x43)));
         return c.container.EnumContainer(c.out, &c.outLen);
     },
     {"B0 46 01 01 00 02 01 00 | 00 00"}},
    {"CreateContainer",
     [](Commands& c) { return c.container.CreateContainer(c.code, Name(c)); },
     {"B4 40 00 00 00 20 00 00 | 01 23 00 15 " + C + " 00 00 63 74 72"}},
    {"DeleteContainerByName",
     [](Commands& c) { return c.container.DeleteContainerByName(c.code, Name(c)); },
     {"B4 48 00 01 00 20 00 00 | 01 23 00 16 " + C + " 00 00 FF 63 74 72"}},
    {"OpenContainer",
     [](Commands& c) { return c.container.OpenContainer(Name(c), c.out, &c.outLen); },
     {"B0 4A 00 00 00 03 00 08 | 63 74 72"}},
    {"GetFileInfo size",
     [](Commands& c) { return c.file.GetFileInfo(0xA000, 0, c.out, &c.outLen); },
     {"B0 36 00 00 00 04 00 02 | 00 00 A0 00"}},
    {"GetFileInfo full",
     [](Commands& c) { return c.file.GetFileInfo(0xA000, 1, c.out, &c.outLen); },
     {"B0 36 01 00 00 04 00 14 | 00 00 A0 00"}},
    {"WriteFile one piece",
     [](Commands& c) {
         Bytes d = Hex("01 02 03");
         return c.file.WriteFile(0xA000, 0x10, d.data(), 3);
     },
     {"B0 3A B1 00 00 0B 00 00 | 00 00 A0 00 00 10 00 03 01 02 03"}},
    {"WriteFile 600 bytes",
     [](Commands& c) {
         Bytes d = Hex("61*256 62*256 63*88");
         return c.file.WriteFile(0xA000, 0x10, d.data(), 600);
     },
     {"B0 3A A1 00 01 08 00 00 | 00 00 A0 00 00 10 01 00 61*256",
      "B0 3A A0 00 01 08 00 00 | 00 00 A0 00 01 10 01 00 62*256",
      "B0 3A B0 00 00 60 00 00 | 00 00 A0 00 02 10 00 58 63*88"}},
    {"ReadFile 300 bytes from 16",
     [](Commands& c) {
         c.outLen = 300;
         return c.file.ReadFile(0xA000, 16, c.out, &c.outLen);
     },
     {"B0 38 00 00 00 06 01 00 | 00 00 A0 00 00 10", "B0 38 00 00 00 06 00 2C | 00 00 A0 00 01 10"}},
    {"CreateDataFile",
     [](Commands& c) { return c.file.CreateDataFile(0xA000, 0x0800); },
     {"B0 30 00 00 00 06 00 00 | 00 00 A0 00 08 00"}},
    {"DeleteDataFile",
     [](Commands& c) { return c.file.DeleteDataFile(0xA000); },
     {"B0 32 00 00 00 04 00 00 | 00 00 A0 00"}},
    {"OpenApplication",
     [](Commands& c) { return c.file.OpenApplication(c.out, &c.outLen); },
     {"B0 2A 00 00 00 02 00 48 | 00 00"}},

    // Key commands.
    {"GenRandom", [](Commands& c) { return c.key.GenRandom(32, c.out); }, {"B0 50 00 00 00 00 00 20 |"}},
    {"GenRsaKeyPair 2048",
     [](Commands& c) { return c.key.GenRsaKeyPair(c.code, KV_ALG_RSA2048, 0x1234); },
     {"B4 54 07 00 00 20 00 00 | 01 23 00 18 " + C + " 00 00 12 34 00 01 00 01"}},
    {"GenSm2KeyPair",
     [](Commands& c) { return c.key.GenSm2KeyPair(c.code, 0x1234); },
     {"B4 70 00 00 00 20 00 00 | 01 23 00 14 " + C + " 00 00 12 34"}},
    {"ExportPublicKey SM2",
     [](Commands& c) {
         KV_SM2_PUBKEY k;
         return c.key.ExportPublicKey(0x1234, KV_ALG_SM2, &k);
     },
     {"B0 88 00 00 00 04 00 40 | 00 00 12 34"}},
    {"ExportPublicKey RSA-1024",
     [](Commands& c) {
         KV_RSA_PUBKEY k;
         return c.key.ExportPublicKey(0x1234, KV_ALG_RSA1024, &k);
     },
     {"B0 88 00 00 00 04 00 84 | 00 00 12 34"}},
    {"ExportPublicKey RSA-2048",
     [](Commands& c) {
         KV_RSA_PUBKEY k;
         return c.key.ExportPublicKey(0x1234, KV_ALG_RSA2048, &k);
     },
     {"B0 88 00 00 00 04 01 04 | 00 00 12 34"}},
    {"ImportSymKey",
     [](Commands& c) {
         Bytes k = Hex("C0 C1 C2 C3");
         return c.key.ImportSymKey(0x1001, k.data(), 4);
     },
     {"B4 A2 00 00 00 20 00 00 | 01 23 00 0C 00 00 00 00 10 01 00 04 C0 C1 C2 C3"}},
    {"ImportEncSymKey",
     [](Commands& c) {
         Bytes w = Hex("99 98 97");
         return c.key.ImportEncSymKey(c.code, 0x1234, w.data(), 3);
     },
     {"B4 A0 00 00 00 20 00 00 | 01 23 00 17 " + C + " 00 00 12 34 99 98 97"}},
    {"ImportRsaKeyPair 1024",
     [](Commands& c) {
         Bytes b = RsaBlock(512);
         return c.key.ImportRsaKeyPair(c.code, KV_ALG_RSA1024, 0x1234, b.data(), 512, FALSE);
     },
     {"B4 56 00 00 01 20 00 00 | 01 23 01 14 " + C + " 00 00 12 34 11*256",
      "B4 56 00 01 01 20 00 00 | 01 23 01 14 " + C + " 00 00 12 34 22*256",
      "B4 56 01 00 00 20 00 00 | 01 23 00 15 " + C + " 00 00 12 34 01"}},
    {"ImportRsaKeyPair 2048 with the flag",
     [](Commands& c) {
         Bytes b = RsaBlock(768);
         return c.key.ImportRsaKeyPair(c.code, KV_ALG_RSA2048, 0x1234, b.data(), 768, TRUE);
     },
     {"B4 56 00 00 01 20 00 00 | 01 23 01 14 " + C + " 00 00 12 34 11*256",
      "B4 56 00 01 01 20 00 00 | 01 23 01 14 " + C + " 00 00 12 34 22*256",
      "B4 56 00 02 01 20 00 00 | 01 23 01 14 " + C + " 00 00 12 34 33*256",
      "B4 56 01 01 00 20 00 00 | 01 23 00 15 " + C + " 00 00 12 34 07"}},
    {"ImportSm2KeyPair",
     [](Commands& c) {
         Bytes b = Hex("5A*4");
         return c.key.ImportSm2KeyPair(c.code, 0x1234, b.data(), 4);
     },
     {"B4 72 00 00 00 20 00 00 | 01 23 00 18 " + C + " 00 00 12 34 5A 5A 5A 5A"}},
    {"WriteCert",
     [](Commands& c) {
         Bytes p = Hex("30 82 00 10");
         return c.key.WriteCert(0xB1, c.code, 0x1235, 0, p.data(), 4);
     },
     {"B4 4C B1 00 00 30 00 00 | 01 23 00 1C " + C + " 00 00 12 35 00 00 00 04 30 82 00 10"}},
    {"ReadCert",
     [](Commands& c) {
         c.outLen = 16;
         return c.key.ReadCert(0x1235, 0x10, c.out, &c.outLen);
     },
     {"B0 4E 00 00 00 06 00 10 | 00 00 12 35 00 10"}},

    // Cryptographic commands.
    {"SM2Decrypt",
     [](Commands& c) {
         Bytes x = Hex("33*129");
         return c.crypto.SM2Decrypt(c.code, 0x1234, x.data(), 129, c.out, &c.outLen);
     },
     {"B4 75 00 00 00 A0 00 20 | 01 23 00 95 " + C + " 00 00 12 34 33*129"}},
    {"SM2SignDigest",
     [](Commands& c) {
         Bytes d = Hex("44*32");
         return c.crypto.SM2SignDigest(c.code, 0x1234, d.data(), 32, c.out, &c.outLen);
     },
     {"B4 73 00 00 00 40 00 40 | 01 23 00 34 " + C + " 00 00 12 34 44*32"}},
    {"RSAPriKeyRaw 2048",
     [](Commands& c) {
         Bytes b = Hex("55*256");
         return c.crypto.RSAPriKeyRaw(c.code, 0x1234, KV_ALG_RSA2048, b.data(), 256, c.out, &c.outLen);
     },
     {"B4 57 00 00 01 20 01 00 | 01 23 01 14 " + C + " 00 00 12 34 55*256"}},
    {"SignWithAdminKey SM2",
     [](Commands& c) {
         Bytes d = Hex("66*4");
         return c.crypto.SignWithAdminKey(c.code, KV_ALG_SM2, d.data(), 4, c.out, &c.outLen);
     },
     {"B4 67 00 11 00 20 00 40 | 01 23 00 14 " + C + " 66 66 66 66"}},
    {"SignWithAdminKey RSA",
     [](Commands& c) {
         Bytes d = Hex("66*4");
         return c.crypto.SignWithAdminKey(c.code, KV_ALG_RSA1024, d.data(), 4, c.out, &c.outLen);
     },
     {"B4 67 00 01 00 20 00 80 | 01 23 00 14 " + C + " 66 66 66 66"}},
    {"SymEncryptInit",
     [](Commands& c) {
         Bytes iv = Iv();
         return c.crypto.SymEncryptInit(1, 0x1302, iv.data());
     },
     {"B0 A4 00 00 00 20 00 00 | 00 00 00 00 13 02 00 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F "
      "00*8"}},
    {"SymDecryptInit",
     [](Commands& c) {
         Bytes iv = Iv();
         return c.crypto.SymDecryptInit(2, 0x1001, iv.data());
     },
     {"B0 AC 00 00 00 20 00 00 | 00 00 00 00 10 01 00 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F "
      "00*8"}},
    {"SymEncryptUpdate",
     [](Commands& c) {
         Bytes d = Hex("88*16");
         c.link.Queue(Reply(0x9000, CipherReply(16)));
         return c.crypto.SymEncryptUpdate(1, d.data(), 16, c.out, &c.outLen);
     },
     {"B0 A8 00 00 00 14 00 80 | 00 00 00 00 88*16"}},
    {"SymDecryptUpdate",
     [](Commands& c) {
         Bytes d = Hex("88*16");
         c.link.Queue(Reply(0x9000, CipherReply(16)));
         return c.crypto.SymDecryptUpdate(2, d.data(), 16, c.out, &c.outLen);
     },
     {"B0 B0 00 00 00 14 00 80 | 00 00 00 00 88*16"}},
    {"SymEncryptFinal without data",
     [](Commands& c) {
         c.link.Queue(Reply(0x9000, CipherReply(0)));
         return c.crypto.SymEncryptFinal(1, nullptr, 0, c.out, &c.outLen);
     },
     {"B0 AA 00 00 00 04 00 80 | 00 00 00 00"}},
    {"SymDecryptFinal",
     [](Commands& c) {
         Bytes d = Hex("88*16");
         c.link.Queue(Reply(0x9000, CipherReply(16)));
         return c.crypto.SymDecryptFinal(2, d.data(), 16, c.out, &c.outLen);
     },
     {"B0 B2 00 00 00 14 00 80 | 00 00 00 00 88*16"}},
    {"HashInit", [](Commands& c) { return c.crypto.HashInit(KV_ALG_SM3); }, {"B0 B6 00 12 00 00 00 00 |"}},
    {"HashUpdate",
     [](Commands& c) {
         Bytes d = Hex("61 62 63");
         return c.crypto.HashUpdate(d.data(), 3);
     },
     {"B0 B6 00 00 00 03 00 00 | 61 62 63"}},
    {"HashFinal",
     [](Commands& c) { return c.crypto.HashFinal(c.out, &c.outLen); },
     {"B0 B6 00 00 00 00 00 40 |"}},
};

TEST(WireFormat, EveryCommandSendsItsRow)
{
    for (const WireRow& row : kRows) {
        SCOPED_TRACE(row.name);
        Commands c;
        ASSERT_EQ(row.run(c), KV_ERR_OK);
        const std::vector<Bytes>& frames = c.link.Frames();
        ASSERT_EQ(frames.size(), row.frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            const std::string& expected = row.frames[i];
            const size_t bar = expected.find('|');
            const Bytes header(frames[i].begin(), frames[i].begin() + APDU_SEND_HEADER_LEN);
            EXPECT_EQ(ToHex(header), ToHex(Hex(expected.substr(0, bar)))) << "frame " << i;
            EXPECT_EQ(ToHex(c.link.PlainData(frames[i])), ToHex(Hex(expected.substr(bar + 1))))
                << "frame " << i;
        }
        EXPECT_EQ(c.link.LastTimeout(), 180u);
    }
}

}  // namespace
}  // namespace yent::test
