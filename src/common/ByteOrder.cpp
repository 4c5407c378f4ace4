/*
 * Converts hexadecimal text and byte order for callers that supply the buffers; no function here
 * allocates or keeps anything.
 */
#include "common/ByteOrder.h"

#include <utility>

namespace {

constexpr int kNotHex = -1;

int HexDigit(wchar_t c)
{
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    return kNotHex;
}

}  // namespace

// Stops at the first character that is no digit, so a shorter terminated string is not read past
// its end. "1A2F" gives 0x1A2F, but "1A" gives 0, the same result as "0000".
DWORD HexStrToWord(const wchar_t* text)
{
    constexpr int kDigits = 4;
    DWORD value = 0;
    for (int i = 0; i < kDigits; ++i) {
        const int digit = HexDigit(text[i]);
        if (digit == kNotHex) return 0;
        value = (value << 4) | static_cast<DWORD>(digit);
    }
    return value;
}

BYTE* ReverseBytes(size_t n, BYTE* buffer)
{
    // With an odd n the middle byte stays in place; n of 0 or 1 changes nothing.
    for (size_t i = 0; i < n / 2; ++i) std::swap(buffer[i], buffer[n - 1 - i]);
    return buffer;
}

BYTE* UIntToBigEndian(size_t n, BYTE* destination, UINT32 value)
{
    // Fills from the last byte backwards: n = 2 and value 0x00012345 store 23 45. The second bound
    // keeps the shift below 32 bits.
    for (size_t i = 0; i < n && i < sizeof value; ++i) {
        destination[n - 1 - i] = static_cast<BYTE>(value >> (8 * i));
    }
    return destination;
}
