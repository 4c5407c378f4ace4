/*
 * Checks the small byte helpers by calling them on local buffers and comparing the bytes left
 * behind: hex and byte-order conversion, the bounded writer and reader, the secret buffer, and the
 * cutting of a function signature down to its name. The tests share no state, so they can run in
 * any order. Filler bytes and untouched tails show that a call wrote no further than it should.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "common/ByteOrder.h"
#include "common/Bytes.h"
#include "common/SecretBuffer.h"
#include "common/Trace.h"

namespace {

TEST(ByteOrder, HexStrToWordReadsExactlyFourDigits)
{
    EXPECT_EQ(HexStrToWord(L"1A2b"), 0x1A2Bu);
    EXPECT_EQ(HexStrToWord(L"1a2B"), 0x1A2Bu);
    // One bad digit voids the whole word: the result is 0, not the 0x1A read before it.
    EXPECT_EQ(HexStrToWord(L"1AG4"), 0u);
    EXPECT_EQ(HexStrToWord(L"ffff&PID"), 0xFFFFu);
    // No terminator follows the four digits, so a parser that looked for the end of the string
    // would run off the array.
    const wchar_t unterminated[4] = {L'0', L'0', L'F', L'0'};
    EXPECT_EQ(HexStrToWord(unterminated), 0x00F0u);
}

TEST(ByteOrder, ReverseAndBigEndian)
{
    BYTE three[] = {1, 2, 3};
    ReverseBytes(3, three);
    EXPECT_EQ(std::vector<BYTE>(three, three + 3), (std::vector<BYTE>{3, 2, 1}));
    BYTE one[] = {7};
    ReverseBytes(1, one);
    EXPECT_EQ(one[0], 7);

    // The filler shows how far each call wrote: with size 2 only the low half, 0x2345, comes out
    // and the third byte stays 0xEE; with size 4 the fifth byte stays.
    BYTE out[5] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    UIntToBigEndian(2, out, 0x00012345);
    EXPECT_EQ(std::vector<BYTE>(out, out + 3), (std::vector<BYTE>{0x23, 0x45, 0xEE}));
    UIntToBigEndian(4, out, 0x00012345);
    EXPECT_EQ(std::vector<BYTE>(out, out + 5), (std::vector<BYTE>{0x00, 0x01, 0x23, 0x45, 0xEE}));
}

TEST(Bytes, WriterRefusesWhatDoesNotFitAndWritesNothingOfIt)
{
    std::array<uint8_t, 6> buffer{};
    ByteWriter writer(buffer);
    writer.PutBE16(0x0102).PutLE16(0x0304);
    EXPECT_TRUE(writer.Ok());
    const uint8_t tooLong[] = {9, 9, 9};
    // Four of the six bytes are used, so three more do not fit; the two free bytes must stay zero
    // rather than take part of the input.
    writer.Put(tooLong);
    EXPECT_FALSE(writer.Ok());
    writer.Put8(5);  // nothing more after a failure
    EXPECT_EQ(writer.Size(), 4u);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.end()), (std::vector<uint8_t>{1, 2, 4, 3, 0, 0}));
}

TEST(Bytes, ReaderNeverStepsPastItsInput)
{
    const uint8_t input[] = {0x12, 0x34, 0x56, 0x78, 0x9A};
    ByteReader reader(input);
    uint32_t value = 0;
    ASSERT_TRUE(reader.GetBE32(value));
    EXPECT_EQ(value, 0x12345678u);
    std::span<const uint8_t> rest;
    // Four of the five bytes are consumed, so asking for two fails although one is left.
    EXPECT_FALSE(reader.Take(2, rest));
    EXPECT_FALSE(reader.Ok());
    uint8_t last = 0;
    EXPECT_FALSE(reader.Get8(last));  // a failed reader stays failed
    EXPECT_FALSE(reader.Take(static_cast<size_t>(-1), rest));
}

TEST(SecretBuffer, HoldsAndReleasesItsBytes)
{
    SecretBuffer secret;
    const uint8_t key[] = {1, 2, 3, 4};
    ASSERT_TRUE(secret.Assign(key));
    EXPECT_EQ(secret.size(), 4u);
    EXPECT_EQ(secret.data()[3], 4);
    SecretBuffer moved(std::move(secret));
    EXPECT_TRUE(secret.empty());
    EXPECT_EQ(moved.size(), 4u);
    ASSERT_TRUE(moved.Resize(2));
    EXPECT_EQ(moved.data()[0], 0);  // a resize starts from zeros, never from the old secret
    // A size that cannot be had fails and also drops the two bytes held before.
    EXPECT_FALSE(moved.Resize(static_cast<size_t>(-1)));
    EXPECT_TRUE(moved.empty());
}

TEST(SecretBuffer, AssignsAPartOfItself)
{
    SecretBuffer secret;
    const uint8_t key[] = {1, 2, 3, 4};
    ASSERT_TRUE(secret.Assign(key));
    // The source lies inside the buffer being replaced, so its bytes must be taken before the old
    // storage is wiped or released.
    ASSERT_TRUE(secret.Assign(secret.span().subspan(1)));
    EXPECT_EQ(std::vector<uint8_t>(secret.data(), secret.data() + secret.size()),
              (std::vector<uint8_t>{2, 3, 4}));
}

TEST(Trace, QualifiedNameIsTheNameAsWrittenInTheSource)
{
    struct Case {
        const char* signature;
        const wchar_t* name;
    };
    const Case cases[] = {
        {"HRESULT CDeviceContext::WaitDevMutex(DWORD)", L"CDeviceContext::WaitDevMutex"},
        {"virtual LONG CKurvHID::KUrvSendCommand(const uint8_t*, uint32_t)", L"CKurvHID::KUrvSendCommand"},
        {"ULONG SKF_VerifyPIN(HAPPLICATION, ULONG, LPSTR, ULONG*)", L"SKF_VerifyPIN"},
        {"std::vector<std::pair<int, int> > Make(int)", L"Make"},
        {"HRESULT yent::Bar<T>::Run(T) [with T = int]", L"yent::Bar<T>::Run"},
        {"HRESULT {anonymous}::CProbe::Run(const char*)", L"CProbe::Run"},
        {"SKF_VerifyPIN(HAPPLICATION, ULONG)::<lambda()>", L"SKF_VerifyPIN"},
    };
    for (const auto& c : cases) {
        wchar_t out[64];
        yent::trace::QualifiedName(c.signature, out, 64);
        EXPECT_STREQ(out, c.name) << c.signature;
    }
    // Room for four characters and the terminator: a longer name is cut, not refused.
    wchar_t small[5];
    yent::trace::QualifiedName("void LongName::Function()", small, 5);
    EXPECT_STREQ(small, L"Long");
}

}  // namespace
