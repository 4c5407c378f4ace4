// The shared send path: the secure-messaging envelope to the byte, the counter that follows the
// token, the status words, the reply buffer, and the replies that cannot be trusted.
#include <string>
#include <vector>

#include "Commands.h"
#include "common/ResultCodes.h"

namespace yent::test {
namespace {

// Whole frames, ciphertext included, for the session key of the GM/T 0002 SM4 example with counter
// 01 23. The plaintexts are those of the wire table; the ciphertexts come from another
// implementation of SM4 and triple DES (CBC, zero vector, PKCS padding).
TEST(SecureMessaging, EnvelopeToTheByte)
{
    struct Row {
        const char* name;
        uint8_t alg;
        std::function<HRESULT(Commands&)> run;
        std::string frame;
    };
    const std::vector<Row> rows = {
        {"SM4, no data: one block", KV_ALG_SM4,
         [](Commands& c) { return c.pin.GetPINStatus(1, nullptr, nullptr, nullptr, nullptr); },
         "B4 14 00 01 00 10 00 04 F0 14 21 CD 9C 7D 4B EC 41 19 BD B0 F9 9A 88 34"},
        {"SM4, 12 data bytes: a whole padding block", KV_ALG_SM4,
         [](Commands& c) {
             Bytes k = Hex("C0 C1 C2 C3");
             return c.key.ImportSymKey(0x1001, k.data(), 4);
         },
         "B4 A2 00 00 00 20 00 00 4D 5D F1 E7 C3 1E 7A 16 FF 0D F6 B7 1B F5 16 09 "
         "59 EB AF 8F F4 F3 84 77 1C 51 3D 13 D0 3A 35 95"},
        {"two-key triple DES, no data", KV_ALG_3DES_2KEY,
         [](Commands& c) { return c.pin.GetPINStatus(0, nullptr, nullptr, nullptr, nullptr); },
         "B4 14 00 00 00 08 00 04 63 E1 44 00 92 1E 21 CD"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Commands c;
        c.StartSession(row.alg);
        c.link.Queue(Reply(0x9000));
        ASSERT_EQ(row.run(c), KV_ERR_OK);
        ASSERT_EQ(c.link.Frames().size(), 1u);
        EXPECT_EQ(ToHex(c.link.Frames()[0]), ToHex(Hex(row.frame)));
    }
}

TEST(SecureMessaging, ReplyIsDecipheredAndItsCounterUsedNext)
{
    Commands c;
    // Counter 5A A5, two bytes not read, then the status bytes 0A 03 01 00, under the same key.
    c.link.Queue(Reply(0x9000, Hex("E7 05 C0 A0 AF 72 6F BE 67 57 5D DD 1C 3A 7D DB")));
    BYTE maxTries = 0, left = 0, isDefault = 0, fourth = 0xFF;
    ASSERT_EQ(c.pin.GetPINStatus(1, &maxTries, &left, &isDefault, &fourth), KV_ERR_OK);
    EXPECT_EQ(maxTries, 0x0A);
    EXPECT_EQ(left, 0x03);
    EXPECT_EQ(isDefault, 0x01);
    EXPECT_EQ(fourth, 0x00);

    ASSERT_EQ(c.pin.CheckSessionKey(), KV_ERR_OK);
    EXPECT_EQ(ToHex(c.link.PlainData(c.link.Frames()[1])), "5A A5 00 02 00 00");
}

TEST(SecureMessaging, CounterFollowsOnlySecureRepliesWithABody)
{
    Commands c;
    const Bytes key2 = Hex("77 88 99 AA BB CC DD EE FF 00 11 22 33 44 55 66");
    auto counterSent = [&c]() { return ToHex(c.link.PlainData(c.link.Frames().back())).substr(0, 5); };

    c.link.Queue(Reply(0x9000));  // status only: nothing to decipher, counter kept
    ASSERT_EQ(c.pin.CheckSessionKey(), KV_ERR_OK);
    c.link.Queue(c.link.SecureReply(0x6982, Hex("31 32"), {}));
    EXPECT_EQ(c.pin.CheckSessionKey(), KV_ERR_SECURITY_STATUS);  // renewed before the status counts
    ASSERT_EQ(c.pin.CheckSessionKey(), KV_ERR_OK);
    EXPECT_EQ(counterSent(), "31 32");
    c.link.Queue(Reply(0x9000, Hex("00 01 02 03 04 05 06 07")));  // a plain command's reply
    ASSERT_EQ(c.chip.GetChipSN(c.out, &c.outLen), KV_ERR_OK);
    ASSERT_EQ(c.pin.CheckSessionKey(), KV_ERR_OK);
    EXPECT_EQ(counterSent(), "0C 0D");  // from the default token's previous secure reply

    c.StartSession(KV_ALG_SM4, key2);  // a new key restarts the counter from its first bytes
    ASSERT_EQ(c.pin.CheckSessionKey(), KV_ERR_OK);
    EXPECT_EQ(counterSent(), "77 88");
}

TEST(SecureMessaging, NoSessionMeansNothingIsSent)
{
    Commands c;
    c.record.SetTransKey(nullptr);
    EXPECT_EQ(c.record.GetSecurityMode(), APDU_SEC_NONE);
    EXPECT_EQ(ToHex(Bytes(c.record.GetCounter().begin(), c.record.GetCounter().end())), "00 00");
    EXPECT_EQ(ToHex(Bytes(c.record.GetTransKey(), c.record.GetTransKey() + 16)), ToHex(Hex("00*16")));
    EXPECT_EQ(c.pin.CheckSessionKey(), KV_ERR_SECURITY_MODE);
    EXPECT_EQ(c.key.GenSm2KeyPair(c.code, 1), KV_ERR_SECURITY_MODE);
    EXPECT_EQ(c.link.Frames().size(), 0u);
    // Plain commands still go.
    EXPECT_EQ(c.chip.EraseFlash(), KV_ERR_OK);
    EXPECT_EQ(c.link.Frames().size(), 1u);
}

TEST(SecureMessaging, StatusWordsAndReplyRoom)
{
    Commands c;
    c.link.Queue(Reply(0x63C2));
    EXPECT_EQ(c.chip.EraseFlash(), yent::ResultCode(0x800063C2));
    c.link.Queue(Reply(0xF321));
    EXPECT_EQ(c.chip.EraseFlash(), KV_ERR_WAIT_PRESS_BUTTON);

    // 20 bytes of reply into 16 bytes of room: refused, nothing copied, the length untouched.
    const Bytes twenty = Hex("21*20");
    c.link.Queue(Reply(0x9000, twenty));
    ULONG room = 16;
    EXPECT_EQ(c.chip.GetTokenLabel(c.out, &room), KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(room, 16u);
    EXPECT_EQ(c.out[0], 0);
    c.link.Queue(Reply(0x9000, twenty));
    room = 32;
    ASSERT_EQ(c.chip.GetTokenLabel(c.out, &room), KV_ERR_OK);
    EXPECT_EQ(room, 20u);
    EXPECT_EQ(ToHex(Bytes(c.out, c.out + 20)), ToHex(twenty));

    // More than the command asked for (Le 16) is the token's fault, whatever room the buffer has:
    // no room would ever be enough to ask for.
    c.link.Queue(Reply(0x9000, twenty));
    room = sizeof c.out;
    EXPECT_EQ(c.chip.GetChipSN(c.out, &room), KV_ERR_DEVICE_FAIL);
    EXPECT_EQ(room, sizeof c.out);

    // A command that takes no reply data drops them.
    c.link.Queue(Reply(0x9000, twenty));
    EXPECT_EQ(c.chip.EraseFlash(), KV_ERR_OK);
}

TEST(SecureMessaging, LinkResultsPassWithTheCounterKept)
{
    Commands c;
    c.link.FailWith(KV_ERR_LINK_TIMEOUT);
    EXPECT_EQ(c.pin.CheckSessionKey(), KV_ERR_LINK_TIMEOUT);
    c.link.FailWith(5);  // a Windows error number is folded on its way up
    EXPECT_EQ(c.pin.CheckSessionKey(), yent::ResultCode(0x80070005));
    EXPECT_EQ(ToHex(Bytes(c.record.GetCounter().begin(), c.record.GetCounter().end())), "01 23");

    CDeviceInfo unlinked;
    CAPDUChip chip(&unlinked);
    EXPECT_EQ(chip.EraseFlash(), KV_ERR_NULL_PARAM);
}

// A token that lies about its reply: shorter than the status word, or a secure body that
// deciphers to less than the counter and its two bytes. Both fail and leave the counter alone.
TEST(SecureMessaging, RepliesThatCannotBeTrustedFail)
{
    const Bytes header = Hex("90 00 00 00");
    for (size_t length = 0; length < header.size(); ++length) {
        SCOPED_TRACE(length);
        Commands c;
        c.link.Queue(Bytes(header.begin(), header.begin() + static_cast<ptrdiff_t>(length)));
        EXPECT_EQ(c.chip.EraseFlash(), KV_ERR_DEVICE_FAIL);
    }

    Commands c;
    const Bytes key(c.record.GetTransKey(), c.record.GetTransKey() + 16);
    c.link.Queue(Reply(0x9000, TokenEncrypt(KV_ALG_SM4, key, Hex("31 32 00"))));
    EXPECT_EQ(c.pin.CheckSessionKey(), KV_ERR_DEVICE_FAIL);
    c.link.Queue(Reply(0x9000, Hex("01 02 03 04 05")));  // not a whole block: the cipher refuses it
    EXPECT_NE(c.pin.CheckSessionKey(), KV_ERR_OK);
    ASSERT_EQ(c.pin.CheckSessionKey(), KV_ERR_OK);
    EXPECT_EQ(ToHex(c.link.PlainData(c.link.Frames().back())).substr(0, 5), "01 23");
}

TEST(SecureMessaging, FramesLongerThanALinkCarriesAreRefusedUnsent)
{
    Commands c;
    const Bytes data(2072, 0x61);  // 8 + 2072 = the 2080 bytes a link carries
    EXPECT_EQ(c.crypto.HashUpdate(data.data(), 2072), KV_ERR_OK);
    EXPECT_EQ(c.crypto.HashUpdate(data.data(), 2073), KV_ERR_DATA_LENGTH);
    EXPECT_EQ(c.link.Frames().size(), 1u);
}

TEST(SecureMessaging, UnknownClassIsSentPlain)
{
    Commands c;
    CAPDU command(&c.record);
    ASSERT_EQ(command.SetAPDUHeader(0x80, 0x11, 0x22, 0x33), KV_ERR_OK);
    const Bytes data = Hex("01 02");
    ASSERT_EQ(command.SetAPDUData(data), KV_ERR_OK);
    command.SetLe(0x0105);
    ASSERT_EQ(command.SendAPDUCmd(nullptr, nullptr), KV_ERR_OK);
    EXPECT_EQ(ToHex(c.link.Frames()[0]), "B0 11 22 33 00 02 01 05 01 02");
}

TEST(DeviceInfo, AuthorisationCodeIsKeptAndForgotten)
{
    CDeviceInfo record;
    const Bytes code = Hex("01 02 03 04 05 06 07 08 09 0A");
    ASSERT_EQ(record.SetAuthCode(code.data(), 10), KV_ERR_OK);
    EXPECT_EQ(record.GetAuthCodeLen(), 10u);
    EXPECT_EQ(ToHex(Bytes(record.GetAuthCode(), record.GetAuthCode() + 16)),
              ToHex(Hex("01 02 03 04 05 06 07 08 09 0A 00*6")));
    const Bytes tooLong(17, 0x55);
    EXPECT_EQ(record.SetAuthCode(tooLong.data(), 17), KV_ERR_DATA_LENGTH);
    EXPECT_EQ(record.GetAuthCodeLen(), 10u);
    ASSERT_EQ(record.SetAuthCode(nullptr, 0), KV_ERR_OK);
    EXPECT_EQ(record.GetAuthCodeLen(), 0u);
    EXPECT_EQ(ToHex(Bytes(record.GetAuthCode(), record.GetAuthCode() + 16)), ToHex(Hex("00*16")));
    EXPECT_EQ(record.GetTransAlg(), KV_ALG_UNKNOWN);
}

}  // namespace
}  // namespace yent::test
