// Writes a device name list into a caller's buffer: each name with its NUL, then one more NUL.
// The list, its final NUL included, never passes the buffer's capacity.
#pragma once

#include <windows.h>

#include <span>
#include <string_view>

class DeviceNameList {
public:
    explicit DeviceNameList(std::span<char> buffer) : m_buffer(buffer) {}

    // Appends a name when it fits with its NUL and the list's final NUL; false when it does not,
    // and then the list stays as it was.
    bool Append(std::string_view name);
    // Ends the list and returns its length: the names, their NULs and the final NUL; 0 and no
    // byte written when no name was appended.
    ULONG Finish();

private:
    std::span<char> m_buffer;
    size_t m_used = 0;
};
