// Proves the test rig: a 32-bit Windows program, linked with the static libcrypto, running under Wine.
#include <windows.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

namespace {

constexpr size_t kSm3DigestLength = 32;

std::array<uint8_t, kSm3DigestLength> Sm3(std::string_view message)
{
    std::array<uint8_t, kSm3DigestLength> digest{};
    unsigned int length = 0;
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EXPECT_NE(context, nullptr);
    EXPECT_EQ(EVP_DigestInit_ex(context.get(), EVP_sm3(), nullptr), 1);
    EXPECT_EQ(EVP_DigestUpdate(context.get(), message.data(), message.size()), 1);
    EXPECT_EQ(EVP_DigestFinal_ex(context.get(), digest.data(), &length), 1);
    EXPECT_EQ(length, kSm3DigestLength);
    return digest;
}

static_assert(sizeof(void*) == 4, "the library and its tests are 32-bit programs");

TEST(Rig, RunsInA32BitPrefix)
{
    SYSTEM_INFO info{};
    GetNativeSystemInfo(&info);
    // A 64-bit prefix would report AMD64 here.
    EXPECT_EQ(info.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_INTEL);
}

TEST(Rig, HasADisplayForWindows)
{
    const HWND window = CreateWindowExW(0, L"STATIC", L"rig", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                        GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(window, nullptr) << "no window without a display: GetLastError " << GetLastError();
    EXPECT_TRUE(DestroyWindow(window));
}

// The dialogs ask for their font by its Chinese name; the prefix maps it to a font that is there.
TEST(Rig, MapsTheDialogFont)
{
    wchar_t replacement[64] = {};
    DWORD size = sizeof(replacement);
    ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, L"Software\\Wine\\Fonts\\Replacements",
                           L"\u5fae\u8f6f\u96c5\u9ed1", RRF_RT_REG_SZ, nullptr, replacement, &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(replacement, L"WenQuanYi Micro Hei");
}

// GM/T 0004 example 1: SM3("abc").
TEST(Rig, StaticLibcryptoComputesSm3)
{
    constexpr std::array<uint8_t, kSm3DigestLength> kExpected = {
        0x66, 0xc7, 0xf0, 0xf4, 0x62, 0xee, 0xed, 0xd9, 0xd1, 0xf2, 0xd4, 0x6b, 0xdc, 0x10, 0xe4, 0xe2,
        0x41, 0x67, 0xc4, 0x87, 0x5c, 0xf2, 0xf7, 0xa2, 0x29, 0x7d, 0xa0, 0x2b, 0x8f, 0x4b, 0xa8, 0xe0};
    EXPECT_EQ(Sm3("abc"), kExpected);
    EXPECT_NE(Sm3("abd"), kExpected);
}

}  // namespace
