// Byte-order helpers shared by the transport, the command frame and the device records.
#pragma once

#include <windows.h>

#include <cstddef>

// The first four characters read as hexadecimal digits, the first the most significant; 0 when
// any of them is not a hexadecimal digit. Reads exactly four characters.
DWORD HexStrToWord(const wchar_t* text);

// Reverses the first n bytes of the buffer in place; returns the buffer.
BYTE* ReverseBytes(size_t n, BYTE* buffer);

// Writes the n (1 to 4) low-order bytes of value, most significant first; returns destination.
BYTE* UIntToBigEndian(size_t n, BYTE* destination, UINT32 value);
