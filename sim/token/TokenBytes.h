// Bounded reading and writing of command data inside the simulated token: every length the
// host sends is checked against what is left before a byte is taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace yent::sim {

class TokenReader {
public:
    explicit TokenReader(std::span<const uint8_t> data) : m_data(data) {}

    bool Get8(uint8_t& value)
    {
        if (m_data.size() < 1) return false;
        value = m_data[0];
        m_data = m_data.subspan(1);
        return true;
    }

    bool GetBE16(uint16_t& value)
    {
        if (m_data.size() < 2) return false;
        value = static_cast<uint16_t>((m_data[0] << 8) | m_data[1]);
        m_data = m_data.subspan(2);
        return true;
    }

    bool GetBE32(uint32_t& value)
    {
        if (m_data.size() < 4) return false;
        value = (static_cast<uint32_t>(m_data[0]) << 24) | (static_cast<uint32_t>(m_data[1]) << 16) |
                (static_cast<uint32_t>(m_data[2]) << 8) | m_data[3];
        m_data = m_data.subspan(4);
        return true;
    }

    bool Take(size_t count, std::span<const uint8_t>& out)
    {
        if (m_data.size() < count) return false;
        out = m_data.first(count);
        m_data = m_data.subspan(count);
        return true;
    }

    // A zero field of the command layout: present and all zero.
    bool ExpectZeros(size_t count)
    {
        std::span<const uint8_t> field;
        if (!Take(count, field)) return false;
        for (uint8_t byte : field)
            if (byte != 0) return false;
        return true;
    }

    std::span<const uint8_t> Rest() const { return m_data; }
    size_t Remaining() const { return m_data.size(); }

private:
    std::span<const uint8_t> m_data;
};

inline void AppendBE16(std::vector<uint8_t>& out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

inline void AppendBE32(std::vector<uint8_t>& out, uint32_t value)
{
    AppendBE16(out, static_cast<uint16_t>(value >> 16));
    AppendBE16(out, static_cast<uint16_t>(value));
}

inline void Append(std::vector<uint8_t>& out, std::span<const uint8_t> bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace yent::sim

#include <openssl/crypto.h>

namespace yent::sim {

// Wipes a buffer of key material when it goes out of scope, whatever path leaves the scope.
class WipeGuard {
public:
    explicit WipeGuard(std::vector<uint8_t>& buffer) : m_buffer(buffer) {}
    ~WipeGuard() { OPENSSL_cleanse(m_buffer.data(), m_buffer.size()); }
    WipeGuard(const WipeGuard&) = delete;
    WipeGuard& operator=(const WipeGuard&) = delete;

private:
    std::vector<uint8_t>& m_buffer;
};

}  // namespace yent::sim
