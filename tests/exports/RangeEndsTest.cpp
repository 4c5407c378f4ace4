// The ends of ranges and the later steps of operations of many steps: the first and the last PIN
// try with the PIN status after each, a wrong PIN after a right one on both kinds of token, a
// data object of three parts whose later parts the token refuses to write or to read, and the
// largest data object, whose last part the token refuses.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "TokenRig.h"
#include "Witness.h"

namespace yent::test {
namespace {

class RangeEnds : public ::testing::TestWithParam<TokenCase> {
protected:
    TokenRig rig{GetParam().config};
    SkfDll& dll = rig.dll;
};

TEST_P(RangeEnds, EveryWrongTryCountsDownAndTheLastBlocksThePin)
{
    ASSERT_TRUE(dll.Complete());
    ASSERT_EQ(dll.ConnectDev(rig.path.data(), &rig.hDev), SAR_OK);
    char app[] = "TAMO", wrong[] = "87654321", right[] = "12345678";
    ASSERT_EQ(dll.OpenApplication(rig.hDev, app, &rig.hApp), SAR_OK);
    // On the button token the tries after the third wrong one wait for a touch.
    for (ULONG left = 5;; --left) {
        SCOPED_TRACE(left);
        ULONG retries = 99, maximum = 99, remaining = 99;
        BOOL isDefault = FALSE;
        EXPECT_EQ(dll.VerifyPIN(rig.hApp, USER_TYPE, wrong, &retries),
                  left == 0 ? SAR_PIN_LOCKED : SAR_PIN_INCORRECT);
        EXPECT_EQ(retries, left);
        ASSERT_EQ(dll.GetPINInfo(rig.hApp, USER_TYPE, &maximum, &remaining, &isDefault), SAR_OK);
        EXPECT_EQ(maximum, 6u);
        EXPECT_EQ(remaining, left);
        EXPECT_TRUE(isDefault);
        if (left == 0) break;
    }
    // A blocked PIN refuses the right one too, and leaves the count alone.
    ULONG retries = 99;
    EXPECT_EQ(dll.VerifyPIN(rig.hApp, USER_TYPE, right, &retries), SAR_PIN_LOCKED);
    EXPECT_EQ(retries, 99u);
    EXPECT_EQ(rig.token->TriesLeft(sim::kUserPin), 0u);
    EXPECT_EQ(dll.DisConnectDev(rig.hDev), SAR_OK);
}

TEST_P(RangeEnds, AWrongPinAfterARightOneEndsTheLoginOnTheHostToo)
{
    rig.Login();
    char wrong[] = "87654321", name[] = "after a wrong PIN";
    ULONG retries = 0;
    ASSERT_EQ(dll.VerifyPIN(rig.hApp, USER_TYPE, wrong, &retries), SAR_PIN_INCORRECT);
    rig.token->ClearDecoded();
    HCONTAINER container = nullptr;
    EXPECT_EQ(dll.CreateContainer(rig.hApp, name, &container), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(container, nullptr);
    // The library no longer holds the code: the command carries sixteen zero bytes in its place.
    std::optional<Bytes> sent;
    for (const sim::DecodedCommand& command : rig.token->Decoded())
        if (command.ins == 0x40) sent = command.data;
    ASSERT_TRUE(sent.has_value()) << "no container command reached the token";
    ASSERT_GE(sent->size(), 16u);
    EXPECT_EQ(Bytes(sent->begin(), sent->begin() + 16), Bytes(16, 0));
    EXPECT_EQ(dll.DisConnectDev(rig.hDev), SAR_OK);
}

INSTANTIATE_TEST_SUITE_P(BothKinds, RangeEnds, ::testing::ValuesIn(BothKinds()), TokenCaseName);

// The token behind a filter that refuses, with an error status, every command of one instruction
// naming one token file; everything else reaches the token.
class RefusingToken final : public sim::FrameDevice {
public:
    explicit RefusingToken(std::shared_ptr<sim::KurvToken> token) : m_token(std::move(token)) {}
    std::vector<uint8_t> Exchange(std::span<const uint8_t> frame) override
    {
        // Send header (8 bytes), then two zero bytes and the file id, big-endian.
        if (m_ins != 0 && frame.size() >= 12 && frame[1] == m_ins && frame[10] == (m_fileId >> 8) &&
            frame[11] == (m_fileId & 0xFF))
            return {0x65, 0x81, 0x00, 0x00};
        return m_token->Exchange(frame);
    }
    void Refuse(uint8_t ins, uint16_t fileId)
    {
        m_ins = ins;
        m_fileId = fileId;
    }

private:
    std::shared_ptr<sim::KurvToken> m_token;
    uint8_t m_ins = 0;
    uint16_t m_fileId = 0;
};

constexpr uint8_t kInsFileInfo = 0x36;
constexpr uint8_t kInsReadFile = 0x38;
constexpr uint8_t kInsWriteFile = 0x3A;

// The DLL with its application open on a token behind the refusing filter.
class RefusedParts : public ::testing::Test {
protected:
    void SetUp() override
    {
        bus.Plug(sim::IssuedHidDevice(refusing, path));
        ASSERT_TRUE(dll.Complete());
        char app[] = "TAMO";
        ASSERT_EQ(dll.ConnectDev(const_cast<char*>(path.c_str()), &hDev), SAR_OK);
        ASSERT_EQ(dll.OpenApplication(hDev, app, &hApp), SAR_OK);
    }
    void TearDown() override { EXPECT_EQ(dll.DisConnectDev(hDev), SAR_OK); }

    sim::Bus bus;
    std::shared_ptr<sim::KurvToken> token = std::make_shared<sim::KurvToken>(sim::TokenConfig{});
    std::shared_ptr<RefusingToken> refusing = std::make_shared<RefusingToken>(token);
    const std::string path = sim::IssuedHidPath("7&2f1e3d4c&0");
    SkfDll dll{bus};
    DEVHANDLE hDev = nullptr;
    HAPPLICATION hApp = nullptr;
};

TEST_F(RefusedParts, ARefusedWriteOrReadOfALaterPartFailsTheWholeDataObject)
{
    char name[] = "three parts";
    // Three parts: 0x6000 bytes (header and content), 0x6000, and the last 108.
    Bytes content(2 * 0x6000 + 100);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7 + 3);
    const auto size = static_cast<ULONG>(content.size());
    ASSERT_EQ(dll.CreateFile(hApp, name, size, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_OK);

    for (const uint16_t part : {0xD021, 0xD022}) {
        SCOPED_TRACE(part);
        refusing->Refuse(kInsWriteFile, part);
        EXPECT_NE(dll.WriteFile(hApp, name, 0, content.data(), size), SAR_OK);
    }
    refusing->Refuse(0, 0);
    ASSERT_EQ(dll.WriteFile(hApp, name, 0, content.data(), size), SAR_OK);

    struct Refusal {
        const char* what;
        uint8_t ins;
        uint16_t part;
    };
    for (const Refusal& r : {Refusal{"the size of the second part", kInsFileInfo, 0xD021},
                             Refusal{"the second part", kInsReadFile, 0xD021},
                             Refusal{"the size of the last part", kInsFileInfo, 0xD022},
                             Refusal{"the last part", kInsReadFile, 0xD022}}) {
        SCOPED_TRACE(r.what);
        refusing->Refuse(r.ins, r.part);
        Bytes read(content.size(), 0xEE);
        ULONG length = size;
        EXPECT_NE(dll.ReadFile(hApp, name, 0, size, read.data(), &length), SAR_OK);
        EXPECT_EQ(length, 0u) << "a failed read reports no content";
        // A size query learns the layout from the parts' sizes alone.
        if (r.ins == kInsFileInfo) {
            length = 0;
            EXPECT_NE(dll.ReadFile(hApp, name, 0, 0, nullptr, &length), SAR_OK) << "nor a size";
            EXPECT_EQ(length, 0u);
        }
    }
    // Without a refusal: exactly the room reads it whole, one byte less reads nothing.
    refusing->Refuse(0, 0);
    Bytes read(content.size() + 1, 0xEE);
    ULONG length = size - 1;
    EXPECT_EQ(dll.ReadFile(hApp, name, 0, size, read.data(), &length), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, size);
    EXPECT_EQ(read[0], 0xEE);
    ASSERT_EQ(dll.ReadFile(hApp, name, 0, size, read.data(), &length), SAR_OK);
    EXPECT_EQ(length, size);
    EXPECT_EQ(Bytes(read.begin(), read.end() - 1), content);
    EXPECT_EQ(read.back(), 0xEE);
}

constexpr uint16_t kFirstPart = 0xD020;
constexpr uint16_t kPartsOfAnObject = 32;
constexpr size_t kPartSize = 0x6000;
constexpr ULONG kLargestObject = kPartsOfAnObject * kPartSize - 8;

TEST_F(RefusedParts, TheLargestDataObjectFillsAllItsPartsAndOneByteMoreTouchesNoFile)
{
    char name[] = "largest", tooLarge[] = "too large";
    // One byte more than 32 parts hold is refused before anything reaches a file.
    token->ClearDecoded();
    EXPECT_EQ(
        dll.CreateFile(hApp, tooLarge, kLargestObject + 1, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT),
        SAR_INDATALENERR);
    for (const sim::DecodedCommand& command : token->Decoded())
        EXPECT_TRUE(command.ins == kInsFileInfo || command.ins == kInsReadFile)
            << "a file was touched by instruction " << int{command.ins};
    EXPECT_EQ(token->File(kFirstPart), std::nullopt);

    Bytes content(kLargestObject);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 31 + i / 251);
    ASSERT_EQ(dll.CreateFile(hApp, name, kLargestObject, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT),
              SAR_OK);
    ASSERT_EQ(dll.WriteFile(hApp, name, 0, content.data(), kLargestObject), SAR_OK);
    // On the token: "TOLM", the length, then the content, in 32 whole parts.
    Bytes stored;
    for (uint16_t part = 0; part < kPartsOfAnObject; ++part) {
        const auto file = token->File(static_cast<uint16_t>(kFirstPart + part));
        ASSERT_TRUE(file.has_value()) << "part " << part;
        EXPECT_EQ(file->size(), kPartSize) << "part " << part;
        stored.insert(stored.end(), file->begin(), file->end());
    }
    EXPECT_EQ(Bytes(stored.begin(), stored.begin() + 8), (Bytes{'T', 'O', 'L', 'M', 0xF8, 0xFF, 0x0B, 0x00}));
    EXPECT_TRUE(std::equal(content.begin(), content.end(), stored.begin() + 8));
    EXPECT_EQ(token->File(kFirstPart + kPartsOfAnObject), std::nullopt) << "a 33rd part";

    Bytes read(content.size() + 1, 0xEE);
    ULONG length = kLargestObject;
    ASSERT_EQ(dll.ReadFile(hApp, name, 0, kLargestObject, read.data(), &length), SAR_OK);
    EXPECT_EQ(length, kLargestObject);
    EXPECT_TRUE(std::equal(content.begin(), content.end(), read.begin()));
    EXPECT_EQ(read.back(), 0xEE);
    FILEATTRIBUTE info = {};
    ASSERT_EQ(dll.GetFileInfo(hApp, name, &info), SAR_OK);
    EXPECT_EQ(info.FileSize, kLargestObject);
    char list[64] = {};
    ULONG size = sizeof list;
    ASSERT_EQ(dll.EnumFiles(hApp, list, &size), SAR_OK);
    EXPECT_EQ(std::string(list, size), std::string("largest\0\0", 9));

    // The token refuses the last part: neither the write nor the read succeeds.
    const uint16_t lastPart = kFirstPart + kPartsOfAnObject - 1;
    refusing->Refuse(kInsWriteFile, lastPart);
    EXPECT_NE(dll.WriteFile(hApp, name, 0, content.data(), kLargestObject), SAR_OK);
    refusing->Refuse(kInsReadFile, lastPart);
    length = kLargestObject;
    EXPECT_NE(dll.ReadFile(hApp, name, 0, kLargestObject, read.data(), &length), SAR_OK);
    EXPECT_EQ(length, 0u) << "a failed read reports no content";
}

}  // namespace
}  // namespace yent::test
