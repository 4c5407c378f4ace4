#include "transport/DeviceNameList.h"

#include "common/Bytes.h"

namespace {

constexpr size_t kNulLen = 1;

std::span<uint8_t> AsBytes(std::span<char> text)
{
    return {reinterpret_cast<uint8_t*>(text.data()), text.size()};
}

}  // namespace

bool DeviceNameList::Append(std::string_view name)
{
    // The name, its NUL and the NUL that ends the list must all fit.
    if (name.size() + 2 * kNulLen > m_buffer.size() - m_used) {
        return false;
    }
    ByteWriter writer(AsBytes(m_buffer.subspan(m_used)));
    writer.Put({reinterpret_cast<const uint8_t*>(name.data()), name.size()}).Put8(0);
    m_used += writer.Size();
    return true;
}

ULONG DeviceNameList::Finish()
{
    if (m_used == 0) {
        return 0;
    }
    // Append kept room for this NUL.
    m_buffer[m_used] = '\0';
    return static_cast<ULONG>(m_used + kNulLen);
}
