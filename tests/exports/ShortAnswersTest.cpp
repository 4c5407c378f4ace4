// A token that answers short, as a new user meets it through the built DLL: the container list,
// the device information, the PIN status, the PIN challenge and the container header each come
// with fewer bytes than asked for, and the library goes on with what arrived.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "TokenRig.h"

namespace yent::test {
namespace {

constexpr uint8_t kReadInfo = 0x04;
constexpr uint8_t kDeviceInfo = 0x00;
constexpr uint8_t kPinStatus = 0x14;
constexpr uint8_t kVerifyPin = 0x18;
constexpr uint8_t kRequest = 0x00;
constexpr uint8_t kAnswer = 0x01;
constexpr uint8_t kEnumContainer = 0x46;
constexpr uint8_t kListP1 = 0x01;
constexpr uint8_t kOpenContainer = 0x4A;
constexpr uint8_t kUserType = 1;
constexpr size_t kChallengeReply = 148;
constexpr size_t kPinAnswer = 2 + 128;  // 00 00, then the RSA block

class ShortAnswers : public ::testing::TestWithParam<TokenCase> {
protected:
    TokenRig rig{GetParam().config};
    SkfDll& dll = rig.dll;
    char appName[5] = "TAMO";
};

TEST_P(ShortAnswers, AListOfFiveRecordsAndSixMoreBytesOpensTheApplication)
{
    rig.Login();
    for (const char* name : {"c1", "c2", "c3", "c4", "c5"}) {
        HCONTAINER container = rig.NewContainer(name);
        ASSERT_NE(container, nullptr);
        EXPECT_EQ(dll.CloseContainer(container), SAR_OK);
    }
    ASSERT_EQ(dll.CloseApplication(rig.hApp), SAR_OK);
    // The list fills Le: five 50-byte records and six bytes that are no record.
    rig.token->FixReplyData(kEnumContainer, kListP1, 256);

    HAPPLICATION app = nullptr;
    ASSERT_EQ(dll.OpenApplication(rig.hDev, appName, &app), SAR_OK);
    ULONG size = 0;
    ASSERT_EQ(dll.EnumContainer(app, nullptr, &size), SAR_OK);
    std::vector<char> names(size);
    ASSERT_EQ(dll.EnumContainer(app, names.data(), &size), SAR_OK);
    const std::string expected("c1\0c2\0c3\0c4\0c5\0\0", 16);
    EXPECT_EQ(std::string(names.data(), size), expected);
    EXPECT_EQ(dll.CloseApplication(app), SAR_OK);
}

TEST_P(ShortAnswers, A256ByteDeviceInformationConnects)
{
    ASSERT_TRUE(dll.Complete());
    rig.token->FixReplyData(kReadInfo, kDeviceInfo, 256);
    ASSERT_EQ(dll.ConnectDev(rig.path.data(), &rig.hDev), SAR_OK);
    DEVINFO info = {};
    ASSERT_EQ(dll.GetDevInfo(rig.hDev, &info), SAR_OK);
    EXPECT_STREQ(info.Manufacturer, "Kurv");
    // The life status stands before byte 256: the application is there.
    HAPPLICATION app = nullptr;
    ASSERT_EQ(dll.OpenApplication(rig.hDev, appName, &app), SAR_OK);
    EXPECT_EQ(dll.CloseApplication(app), SAR_OK);
    EXPECT_EQ(dll.DisConnectDev(rig.hDev), SAR_OK);
}

// The status bytes are maximum tries, remaining tries, the default-PIN flag and a fourth byte;
// those not sent read as 0.
TEST_P(ShortAnswers, AShortPinStatusAnswersGetPinInfo)
{
    rig.Login();
    const sim::TokenContents::PinRecord pin = rig.token->Contents().pins[kUserType];
    struct Case {
        size_t sent;
        ULONG maxTries, remaining;
        BOOL isDefault;
    };
    for (const Case c : {Case{3, pin.maxTries, pin.triesLeft, pin.isDefault ? TRUE : FALSE},
                         Case{1, pin.maxTries, 0, FALSE}}) {
        SCOPED_TRACE(c.sent);
        rig.token->FixReplyData(kPinStatus, 0x00, c.sent);
        ULONG maxTries = 99, remaining = 99;
        BOOL isDefault = 99;
        ASSERT_EQ(dll.GetPINInfo(rig.hApp, USER_TYPE, &maxTries, &remaining, &isDefault), SAR_OK);
        EXPECT_EQ(maxTries, c.maxTries);
        EXPECT_EQ(remaining, c.remaining);
        EXPECT_EQ(isDefault, c.isDefault);
    }
}

// A challenge reply one byte short leaves the last byte of the key's exponent 0: the answer goes
// to the token under that key, and the token, which cannot read it, judges it a wrong PIN.
TEST_P(ShortAnswers, AChallengeOneByteShortStillSendsTheAnswer)
{
    ASSERT_TRUE(dll.Complete());
    ASSERT_EQ(dll.ConnectDev(rig.path.data(), &rig.hDev), SAR_OK);
    ASSERT_EQ(dll.OpenApplication(rig.hDev, appName, &rig.hApp), SAR_OK);
    const uint8_t tries = rig.token->Contents().pins[kUserType].triesLeft;
    rig.token->FixReplyData(kVerifyPin, kRequest, kChallengeReply - 1);
    const size_t mark = rig.token->Decoded().size();
    char pin[] = "12345678";
    ULONG retries = 99;
    EXPECT_EQ(dll.VerifyPIN(rig.hApp, USER_TYPE, pin, &retries), SAR_PIN_INCORRECT);
    EXPECT_EQ(retries, tries - 1u);

    const std::vector<sim::DecodedCommand> sent = rig.token->Decoded();
    size_t answers = 0;
    for (size_t i = mark; i < sent.size(); ++i) {
        if (sent[i].ins != kVerifyPin || sent[i].p1 != kAnswer) continue;
        ++answers;
        EXPECT_EQ(sent[i].data.size(), kPinAnswer);
    }
    EXPECT_EQ(answers, 1u);

    // Once the token answers in full the PIN verifies.
    rig.token->FixReplyData(kVerifyPin, kRequest, std::nullopt);
    EXPECT_EQ(dll.VerifyPIN(rig.hApp, USER_TYPE, pin, &retries), SAR_OK);
}

// A container header of one byte: the type the token sent, and no key the container object could
// use.
TEST_P(ShortAnswers, AOneByteContainerHeaderGivesATypeAndNoKeys)
{
    rig.Login();
    HCONTAINER container = rig.NewContainer("keyed");
    ASSERT_NE(container, nullptr);
    const bool sm2 = GetParam().config.kind == sim::TokenKind::Sm2Sm4;
    if (sm2) {
        ECCPUBLICKEYBLOB key = {};
        ASSERT_EQ(dll.GenECCKeyPair(container, SGD_SM2_1, &key), SAR_OK);
    } else {
        RSAPUBLICKEYBLOB key = {};
        ASSERT_EQ(dll.GenRSAKeyPair(container, 1024, &key), SAR_OK);
    }
    EXPECT_EQ(dll.CloseContainer(container), SAR_OK);

    rig.token->FixReplyData(kOpenContainer, 0x00, 1);
    char name[] = "keyed";
    ASSERT_EQ(dll.OpenContainer(rig.hApp, name, &container), SAR_OK);
    ULONG type = 99;
    EXPECT_EQ(dll.GetContainerType(container, &type), SAR_OK);
    EXPECT_EQ(type, sm2 ? 2u : 1u);
    ULONG length = 0;
    EXPECT_EQ(dll.ExportPublicKey(container, TRUE, nullptr, &length), SAR_KEYNOTFOUNTERR);
    EXPECT_EQ(dll.CloseContainer(container), SAR_OK);
}

INSTANTIATE_TEST_SUITE_P(BothKinds, ShortAnswers, ::testing::ValuesIn(BothKinds()), TokenCaseName);

}  // namespace
}  // namespace yent::test
