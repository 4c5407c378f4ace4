// Opening, authentication and the session key, and the PIN operations, on both kinds of token.
#include "CoreRig.h"

namespace yent::test {
namespace {

constexpr uint8_t kInsExternalAuth = 0x10;
constexpr uint8_t kInsExportAuthKey = 0x07;
constexpr uint8_t kInsSetSessionKey = 0x0A;
constexpr uint8_t kInsPinStatus = 0x14;
constexpr uint8_t kInsGetChipSN = 0x04;

class SessionAndPin : public ::testing::TestWithParam<TokenKind> {
protected:
    TokenConfig Config() const { return TokenConfig{.kind = GetParam()}; }
};

TEST_P(SessionAndPin, OpeningAuthenticatesAndTheFirstSecureCommandSetsUpTheSession)
{
    TokenRig rig(Config());
    ASSERT_EQ(rig.Open(), KV_ERR_OK);
    const uint8_t expectedAlg = GetParam() == TokenKind::Sm2Sm4 ? KV_ALG_SM4 : KV_ALG_3DES_2KEY;
    EXPECT_EQ(rig.Record()->GetTransAlg(), expectedAlg);
    // Device information and chip serial, then the challenge and its answer; no session yet.
    EXPECT_EQ(Instructions(rig.CommandsSince(0)),
              (std::vector<uint8_t>{kInsGetChipSN, kInsGetChipSN, kInsExternalAuth, kInsExternalAuth}));
    EXPECT_FALSE(rig.token->HasSession());

    size_t mark = rig.Mark();
    BYTE remaining = 0, maxTries = 0, isDefault = 0;
    ASSERT_EQ(rig.op->GetPINStatus(kUserPinType, &remaining, nullptr, &isDefault, &maxTries), KV_ERR_OK);
    EXPECT_EQ(remaining, 6);
    EXPECT_EQ(maxTries, 6);
    EXPECT_NE(isDefault, 0);
    // The check fails locally (no key yet), so the first exchange exports the token's key.
    const std::vector<DecodedCommand> setup = rig.CommandsSince(mark);
    ASSERT_EQ(Instructions(setup),
              (std::vector<uint8_t>{kInsExportAuthKey, kInsSetSessionKey, kInsPinStatus}));
    EXPECT_EQ(setup[1].data.size(), GetParam() == TokenKind::Sm2Sm4 ? 129u : 128u);
    EXPECT_TRUE(rig.token->HasSession());
    EXPECT_EQ(rig.Record()->GetSecurityMode(), APDU_SEC_ENC);

    // The next operation costs only the check.
    mark = rig.Mark();
    ASSERT_EQ(rig.op->GetPINStatus(kUserPinType, &remaining, nullptr, nullptr, nullptr), KV_ERR_OK);
    EXPECT_EQ(Instructions(rig.CommandsSince(mark)), (std::vector<uint8_t>{kInsPinStatus, kInsPinStatus}));
}

TEST_P(SessionAndPin, ALostSessionIsRenewedAndAForcedOneAlwaysReplaced)
{
    TokenRig rig(Config());
    ASSERT_EQ(rig.Open(), KV_ERR_OK);
    ASSERT_EQ(rig.op->SetSessionKey(FALSE), KV_ERR_OK);
    const Bytes first(rig.Record()->GetTransKey(), rig.Record()->GetTransKey() + 16);

    rig.token->DropSession();
    size_t mark = rig.Mark();
    ASSERT_EQ(rig.op->GetPINStatus(kUserPinType, nullptr, nullptr, nullptr, nullptr), KV_ERR_OK);
    EXPECT_EQ(Instructions(rig.CommandsSince(mark)),
              (std::vector<uint8_t>{kInsPinStatus, kInsExportAuthKey, kInsSetSessionKey, kInsPinStatus}));
    const Bytes second(rig.Record()->GetTransKey(), rig.Record()->GetTransKey() + 16);
    EXPECT_NE(first, second);

    // A forced set-up sends no check.
    mark = rig.Mark();
    ASSERT_EQ(rig.op->SetSessionKey(TRUE), KV_ERR_OK);
    EXPECT_EQ(Instructions(rig.CommandsSince(mark)),
              (std::vector<uint8_t>{kInsExportAuthKey, kInsSetSessionKey}));
    EXPECT_NE(Bytes(rig.Record()->GetTransKey(), rig.Record()->GetTransKey() + 16), second);
}

TEST_P(SessionAndPin, ATokenWithABadMakerSignatureIsNeverSentASessionKey)
{
    TokenConfig config = Config();
    config.badMakerSignature = true;
    TokenRig rig(config);
    ASSERT_EQ(rig.Open(), KV_ERR_OK);
    const size_t mark = rig.Mark();
    EXPECT_EQ(rig.VerifyUser(), yent::ResultCode(0x80090006));
    EXPECT_EQ(Instructions(rig.CommandsSince(mark)), (std::vector<uint8_t>{kInsExportAuthKey}));
    EXPECT_FALSE(rig.token->HasSession());
    EXPECT_EQ(rig.Record()->GetSecurityMode(), APDU_SEC_NONE);
}

TEST_P(SessionAndPin, VerifyChangeBlockAndUnblock)
{
    TokenRig rig(Config());
    ASSERT_EQ(rig.Open(), KV_ERR_OK);

    EXPECT_EQ(rig.op->VerifyPIN(kUserPinType, "wrong", 5), KV_ERR_PIN_INCORRECT | 5);
    EXPECT_EQ(rig.Record()->GetAuthCodeLen(), 0u);
    ASSERT_EQ(rig.VerifyUser(), KV_ERR_OK);
    EXPECT_EQ(rig.Record()->GetAuthCodeLen(), 16u);

    // A change with a wrong old PIN fails and still forgets the authorisation.
    EXPECT_EQ(rig.op->ChangePIN(kUserPinType, "bad", 3, "87654321", 8), KV_ERR_PIN_INCORRECT | 5);
    EXPECT_EQ(rig.Record()->GetAuthCodeLen(), 0u);
    ASSERT_EQ(rig.op->ChangePIN(kUserPinType, kUserPin, 8, "87654321", 8), KV_ERR_OK);
    EXPECT_EQ(rig.VerifyUser(), KV_ERR_PIN_INCORRECT | 5);
    ASSERT_EQ(rig.op->VerifyPIN(kUserPinType, "87654321", 8), KV_ERR_OK);

    // Wrong tries count down to the block.
    for (int left = 5; left >= 0; --left) EXPECT_EQ(rig.VerifyUser(), KV_ERR_PIN_INCORRECT | left);
    EXPECT_EQ(rig.op->VerifyPIN(kUserPinType, "87654321", 8), KV_ERR_PIN_LOCKED);

    // Unblocking with the administrator PIN restores the tries and keeps the PIN.
    ULONG length = sizeof kAdminPin - 1;
    BYTE admin[sizeof kAdminPin];
    std::memcpy(admin, kAdminPin, sizeof kAdminPin);
    ASSERT_EQ(rig.op->UnlockPIN(KV_PIN_FLAG_COMPUTE, admin, &length), KV_ERR_OK);
    BYTE remaining = 0;
    ASSERT_EQ(rig.op->GetPINStatus(kUserPinType, &remaining, nullptr, nullptr, nullptr), KV_ERR_OK);
    EXPECT_EQ(remaining, 6);
    EXPECT_EQ(rig.op->VerifyPIN(kUserPinType, "87654321", 8), KV_ERR_OK);
}

TEST_P(SessionAndPin, UnlockHandsOutSerialAndChallengeAndRefusesUnknownFlags)
{
    TokenRig rig(Config());
    ASSERT_EQ(rig.Open(), KV_ERR_OK);
    BYTE buffer[32] = {};
    ULONG length = 0;
    ASSERT_EQ(rig.op->UnlockPIN(KV_PIN_FLAG_CHALLENGE, buffer, &length), KV_ERR_OK);
    const std::string serial = rig.token->Config().serial;
    ASSERT_EQ(length, serial.size() + 16);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), serial.size()), serial);

    const size_t mark = rig.Mark();
    EXPECT_EQ(rig.op->UnlockPIN(4, buffer, &length), KV_ERR_BAD_FLAG);
    EXPECT_EQ(Instructions(rig.CommandsSince(mark)), (std::vector<uint8_t>{kInsPinStatus}));
}

TEST_P(SessionAndPin, ATransportCipherWithALongerKeyIsRefusedAtOpening)
{
    TokenConfig config = Config();
    config.transportAlg = KV_ALG_3DES_3KEY;
    TokenRig rig(config);
    const size_t before = rig.Mark();
    EXPECT_EQ(rig.Open(), KV_ERR_ALG_ID);
    // Only the device information was read: no authentication was tried.
    EXPECT_EQ(rig.CommandsSince(before).size(), 1u);
}

TEST_P(SessionAndPin, ClearingTheAuthorisationAndResettingTheApplication)
{
    TokenRig rig(Config());
    ASSERT_EQ(rig.Open(), KV_ERR_OK);
    ASSERT_EQ(rig.VerifyUser(), KV_ERR_OK);
    ASSERT_EQ(rig.op->CreateContainer("kept?"), KV_ERR_OK);
    ASSERT_EQ(rig.op->ClearAuthCode(), KV_ERR_OK);
    EXPECT_EQ(rig.Record()->GetAuthCodeLen(), 0u);
    EXPECT_EQ(rig.op->CreateContainer("refused"), KV_ERR_SECURITY_STATUS);

    // The reset, answered from the administrator PIN, removes the containers.
    BYTE admin[sizeof kAdminPin];
    std::memcpy(admin, kAdminPin, sizeof kAdminPin);
    ULONG length = sizeof kAdminPin - 1;
    ASSERT_EQ(rig.op->InitTokenUser(KV_PIN_FLAG_COMPUTE, admin, &length), KV_ERR_OK);
    EXPECT_TRUE(rig.token->ContainerNames().empty());
    EXPECT_EQ(rig.op->InitTokenUser(0, admin, &length), KV_ERR_BAD_FLAG);
}

TEST_P(SessionAndPin, EnumerationAndApplicationInformation)
{
    TokenRig rig(Config());
    ULONG size = 0;
    ASSERT_EQ(CDeviceContext::Enum(DRV_TYPE_HID, provisioned::kProductId, nullptr, &size), KV_ERR_OK);
    ASSERT_EQ(size, rig.path.size() + 2);
    std::vector<char> names(size);
    ULONG shortSize = size - 1;
    EXPECT_EQ(CDeviceContext::Enum(DRV_TYPE_HID, provisioned::kProductId, names.data(), &shortSize),
              KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(shortSize, size);
    ASSERT_EQ(CDeviceContext::Enum(DRV_TYPE_HID, provisioned::kProductId, names.data(), &size), KV_ERR_OK);
    EXPECT_EQ(std::string(names.data()), rig.path);
    EXPECT_EQ(names[size - 1], '\0');

    ASSERT_EQ(rig.Open(), KV_ERR_OK);
    char appName[32] = {};
    BYTE appInfo[40] = {};
    ASSERT_EQ(rig.op->GetTokenAppInfo(appName, appInfo), KV_ERR_OK);
    EXPECT_NE(appName[0], '\0');
    const size_t mark = rig.Mark();
    EXPECT_EQ(rig.op->EraseMF(), KV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(rig.op->InitTokenApp(), KV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(rig.Mark(), mark);
}

TEST_P(SessionAndPin, FinalizeClosesTheTokenAndReleasesTheContext)
{
    TokenRig rig(Config());
    ASSERT_EQ(rig.Open(), KV_ERR_OK);
    EXPECT_GT(rig.bus.Open().files, 0u);
    rig.context.release();  // Finalize deletes it
    ASSERT_EQ(rig.op->Finalize(), KV_ERR_OK);
    EXPECT_EQ(rig.op->GetDeviceContext(), nullptr);
    EXPECT_EQ(rig.bus.Open().files, 0u);
    EXPECT_EQ(rig.op->Finalize(), KV_ERR_NULL_PARAM);
}

INSTANTIATE_TEST_SUITE_P(BothTokens, SessionAndPin, ::testing::Values(TokenKind::Sm2Sm4, TokenKind::RsaDes),
                         [](const auto& info) { return std::string(KindName(info.param)); });

}  // namespace
}  // namespace yent::test
