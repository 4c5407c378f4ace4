// The plain commands the device core composes, as literal bytes worked out by hand: a table that
// pins what goes on the wire independently of the simulated token.
#include "CoreRig.h"

#include <cstring>
#include <functional>
#include <optional>

namespace yent::test {
namespace {

// A frame as expected: its leading bytes and, when given, its whole length.
struct ExpectedFrame {
    Bytes prefix;
    size_t length = 0;  // 0: the prefix is the whole frame
};

struct WireCase {
    const char* name;
    std::function<HRESULT(CDeviceOperator&)> action;
    std::vector<ExpectedFrame> frames;
};

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes Pattern(size_t from, size_t count)
{
    Bytes bytes;
    for (size_t i = from; i < from + count; ++i) bytes.push_back(static_cast<uint8_t>(i));
    return bytes;
}

TEST(WireFormat, PlainCommandsOfTheCoreAreExactlyTheseBytes)
{
    static const Bytes flash = Pattern(0, 300);
    const WireCase cases[] = {
        {"label padded to 32 bytes",
         [](CDeviceOperator& op) { return op.SetTokenLabel("new label", 9); },
         {{Cat({{0xB0, 0x02, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00},
                {'n', 'e', 'w', ' ', 'l', 'a', 'b', 'e', 'l'},
                Bytes(23, 0x00)})}}},
        {"serial number unpadded",
         [](CDeviceOperator& op) { return op.SetTokenSN("SN-77", 5); },
         {{{0xB0, 0x03, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 'S', 'N', '-', '7', '7'}}}},
        {"chip serial number",
         [](CDeviceOperator& op) {
             BYTE serial[16];
             ULONG length = 0;
             return op.GetChipSN(serial, &length);
         },
         {{{0xB0, 0x04, 0x03, 0x00, 0x00, 0x00, 0x00, 0x10}}}},
        {"flash: 300 bytes at page 2 in two pages of the button token, the last filled with FF",
         [](CDeviceOperator& op) { return op.WriteFlash(2, flash.data(), 300); },
         {{Cat({{0xB0, 0xE9, 0x00, 0x00, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00}, Pattern(0, 256)})},
          {Cat({{0xB0, 0xE9, 0x00, 0x00, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00},
                Pattern(256, 44),
                Bytes(212, 0xFF)})}}},
        {"flash read: pieces of the operator's 256 bytes, each asked of the button token as 2048",
         [](CDeviceOperator& op) {
             BYTE out[300];
             return op.ReadFlash(2, out, sizeof out);
         },
         {{{0xB0, 0xEA, 0x00, 0x00, 0x00, 0x04, 0x08, 0x00, 0x00, 0x00, 0x02, 0x00}},
          {{0xB0, 0xEA, 0x00, 0x00, 0x00, 0x04, 0x08, 0x00, 0x00, 0x00, 0x03, 0x00}}}},
        {"erase flash",
         [](CDeviceOperator& op) { return op.EraseFlash(); },
         {{{0xB0, 0xE1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}}},
        {"data file of 0x120 bytes",
         [](CDeviceOperator& op) { return op.CreateCosFile(0x1234, 0x0120); },
         {{{0xB0, 0x30, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x01, 0x20}}}},
        {"file size",
         [](CDeviceOperator& op) {
             BYTE size[2];
             return op.GetCosFileInfo(0x1234, 0, sizeof size, size);
         },
         {{{0xB0, 0x36, 0x00, 0x00, 0x00, 0x04, 0x00, 0x02, 0x00, 0x00, 0x12, 0x34}}}},
        {"container read by name",
         [](CDeviceOperator& op) {
             KV_CONTAINER record = {};
             std::memcpy(record.Name, "B22", 3);
             op.ReadContainer(&record, FALSE);  // the token has no such container
             return KV_ERR_OK;
         },
         {{{0xB0, 0x4A, 0x00, 0x00, 0x00, 0x03, 0x00, 0x08, 'B', '2', '2'}}}},
        {"first log record: file check, creation, check, whole read, one 16-byte piece at slot 0",
         [](CDeviceOperator& op) { return op.RecordKurvLog("CreCtnr"); },
         {{{0xB0, 0x36, 0x00, 0x00, 0x00, 0x04, 0x00, 0x02, 0x00, 0x00, 0xA0, 0x00}},
          {{0xB0, 0x30, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0xA0, 0x00, 0x04, 0x00}},
          {{0xB0, 0x36, 0x00, 0x00, 0x00, 0x04, 0x00, 0x02, 0x00, 0x00, 0xA0, 0x00}},
          {{0xB0, 0x38, 0x00, 0x00, 0x00, 0x06, 0x01, 0x00, 0x00, 0x00, 0xA0, 0x00, 0x00, 0x00}},
          {{0xB0, 0x38, 0x00, 0x00, 0x00, 0x06, 0x01, 0x00, 0x00, 0x00, 0xA0, 0x00, 0x01, 0x00}},
          {{0xB0, 0x38, 0x00, 0x00, 0x00, 0x06, 0x01, 0x00, 0x00, 0x00, 0xA0, 0x00, 0x02, 0x00}},
          {{0xB0, 0x38, 0x00, 0x00, 0x00, 0x06, 0x01, 0x00, 0x00, 0x00, 0xA0, 0x00, 0x03, 0x00}},
          {{0xB0, 0x3A, 0xB1, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00, 0xA0, 0x00, 0x00,
            0x00, 0x00, 0x10, 0x00, 'C',  'r',  'e',  'C',  't',  'n',  'r',  0x00},
           8 + 8 + 16}}},
    };

    TokenRig rig(TokenConfig{.button = true});
    ASSERT_EQ(rig.Open(), KV_ERR_OK);
    for (const WireCase& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = rig.device->Frames().size();
        EXPECT_EQ(c.action(*rig.op), KV_ERR_OK);
        const std::vector<sim::FrameRecord> frames = rig.device->Frames();
        ASSERT_EQ(frames.size() - before, c.frames.size());
        for (size_t i = 0; i < c.frames.size(); ++i) {
            const Bytes& sent = frames[before + i].command;
            const ExpectedFrame& expected = c.frames[i];
            EXPECT_EQ(sent.size(), expected.length ? expected.length : expected.prefix.size())
                << "frame " << i;
            EXPECT_EQ(Bytes(sent.begin(), sent.begin() + std::min(sent.size(), expected.prefix.size())),
                      expected.prefix)
                << "frame " << i;
        }
    }
}

TEST(WireFormat, TheDeviceInformationIsReadInHostOrder)
{
    TokenRig rig(TokenConfig{.kind = TokenKind::RsaDes, .button = true});
    ASSERT_EQ(rig.Open(), KV_ERR_OK);
    KV_DEVINFO info = {};
    ASSERT_EQ(rig.op->GetDeviceInfo(&info), KV_ERR_OK);
    EXPECT_EQ(info.DeviceMode, KV_DEVICE_MODE_BUTTON);
    EXPECT_EQ((info.DevAuthAlgId >> 8) & 0xFF, KV_ALG_3DES_2KEY);
    EXPECT_EQ(info.TotalSpace, rig.token->Config().totalSpace);
    EXPECT_STREQ(info.Manufacturer, "Kurv");
    EXPECT_EQ(rig.Record()->GetDeviceMode(), KV_DEVICE_MODE_BUTTON);
}

// A token may send less than the whole device information or application answer: what it sent is
// read as from a whole one, and the caller's bytes past it keep what the caller put there.
TEST(WireFormat, ShortIdentityAnswersKeepTheCallersBytes)
{
    constexpr uint8_t kReadInfo = 0x04;
    constexpr uint8_t kOpenApplication = 0x2A;
    TokenRig rig(TokenConfig{.kind = TokenKind::Sm2Sm4, .button = true});
    ASSERT_EQ(rig.Open(), KV_ERR_OK);
    KV_DEVINFO whole = {};
    ASSERT_EQ(rig.op->GetDeviceInfo(&whole), KV_ERR_OK);
    rig.token->FixReplyData(kReadInfo, 0x00, 256);
    KV_DEVINFO cut;
    std::memset(&cut, 0xEE, sizeof cut);
    ASSERT_EQ(rig.op->GetDeviceInfo(&cut), KV_ERR_OK);
    const auto* wholeBytes = reinterpret_cast<const uint8_t*>(&whole);
    const auto* cutBytes = reinterpret_cast<const uint8_t*>(&cut);
    EXPECT_EQ(Bytes(cutBytes, cutBytes + 256), Bytes(wholeBytes, wholeBytes + 256));
    EXPECT_EQ(Bytes(cutBytes + 256, cutBytes + sizeof cut), Bytes(sizeof cut - 256, 0xEE));
    EXPECT_EQ(cut.DeviceMode, KV_DEVICE_MODE_BUTTON);
    EXPECT_EQ((cut.DevAuthAlgId >> 8) & 0xFF, KV_ALG_SM4);
    rig.token->FixReplyData(kReadInfo, 0x00, std::nullopt);

    char name[32] = {};
    BYTE info[40] = {};
    ASSERT_EQ(rig.op->GetTokenAppInfo(name, info), KV_ERR_OK);
    // 50 bytes: the whole name and 18 bytes of the information.
    rig.token->FixReplyData(kOpenApplication, 0x00, 50);
    char cutName[32];
    BYTE cutInfo[40];
    std::memset(cutName, 0xEE, sizeof cutName);
    std::memset(cutInfo, 0xEE, sizeof cutInfo);
    ASSERT_EQ(rig.op->GetTokenAppInfo(cutName, cutInfo), KV_ERR_OK);
    EXPECT_EQ(std::memcmp(cutName, name, sizeof name), 0);
    EXPECT_EQ(Bytes(cutInfo, cutInfo + 18), Bytes(info, info + 18));
    EXPECT_EQ(Bytes(cutInfo + 18, cutInfo + 40), Bytes(22, 0xEE));
    // 20 bytes: a name padded with zeros and no information.
    rig.token->FixReplyData(kOpenApplication, 0x00, 20);
    std::memset(cutName, 0xEE, sizeof cutName);
    std::memset(cutInfo, 0xEE, sizeof cutInfo);
    ASSERT_EQ(rig.op->GetTokenAppInfo(cutName, cutInfo), KV_ERR_OK);
    Bytes paddedName(name, name + 20);
    paddedName.resize(32, 0x00);
    EXPECT_EQ(Bytes(cutName, cutName + 32), paddedName);
    EXPECT_EQ(Bytes(cutInfo, cutInfo + 40), Bytes(40, 0xEE));
}

}  // namespace
}  // namespace yent::test
