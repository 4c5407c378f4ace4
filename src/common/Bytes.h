// Bounded writing and reading of byte records: a length from a token or a caller can never make
// either one step outside its span. A write or read that does not fit changes nothing and marks
// the writer or reader failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

// Writes and reads byte records through views on memory the caller owns, which must outlive them.
// The writer's methods pass through Fits before they touch the buffer, and the reader's Get and
// Skip methods go through Take. A failure is sticky: later calls fail too, so a chain of calls can
// be checked once at its end with Ok.
class ByteWriter {
public:
    explicit ByteWriter(std::span<uint8_t> out) : m_out(out) {}

    ByteWriter& Put8(uint8_t value) { return Put({&value, 1}); }
    // 0x1234 is stored as 12 34, whatever the byte order of the machine; PutLE16 stores 34 12.
    ByteWriter& PutBE16(uint16_t value)
    {
        const uint8_t bytes[] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
        return Put(bytes);
    }
    ByteWriter& PutBE32(uint32_t value)
    {
        const uint8_t bytes[] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                                 static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
        return Put(bytes);
    }
    ByteWriter& PutLE16(uint16_t value)
    {
        const uint8_t bytes[] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
        return Put(bytes);
    }
    ByteWriter& PutLE32(uint32_t value)
    {
        const uint8_t bytes[] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                 static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
        return Put(bytes);
    }
    ByteWriter& Put(std::span<const uint8_t> bytes)
    {
        if (!Fits(bytes.size())) return *this;
        // An empty span may hold a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!bytes.empty()) std::memcpy(m_out.data() + m_size, bytes.data(), bytes.size());
        m_size += bytes.size();
        return *this;
    }
    ByteWriter& PutZeros(size_t count)
    {
        if (!Fits(count)) return *this;
        std::memset(m_out.data() + m_size, 0, count);
        m_size += count;
        return *this;
    }

    bool Ok() const { return m_ok; }
    size_t Size() const { return m_size; }
    // After a failure this still returns what was written before it, so check Ok before using it
    // as a complete record.
    std::span<uint8_t> Written() const { return m_out.first(m_size); }

private:
    // m_size never exceeds the span's size, so the subtraction cannot wrap, whereas adding count
    // to m_size could. With 250 of 256 bytes used, a count of 7 fails, and a later count of 1 is
    // refused as well, so no record goes on past a gap.
    bool Fits(size_t count)
    {
        if (!m_ok || count > m_out.size() - m_size) m_ok = false;
        return m_ok;
    }

    std::span<uint8_t> m_out;
    size_t m_size = 0;
    bool m_ok = true;
};

class ByteReader {
public:
    explicit ByteReader(std::span<const uint8_t> in) : m_in(in) {}

    // On failure the Get methods return false and leave value as it was.
    bool Get8(uint8_t& value)
    {
        std::span<const uint8_t> b;
        if (!Take(1, b)) return false;
        value = b[0];
        return true;
    }
    bool GetBE16(uint16_t& value)
    {
        std::span<const uint8_t> b;
        if (!Take(2, b)) return false;
        value = static_cast<uint16_t>((b[0] << 8) | b[1]);
        return true;
    }
    bool GetBE32(uint32_t& value)
    {
        std::span<const uint8_t> b;
        if (!Take(4, b)) return false;
        // Each byte is widened to unsigned before its shift; a byte of 0x80 or more shifted by 24
        // as an int would reach the sign bit.
        value = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
        return true;
    }
    bool GetLE16(uint16_t& value)
    {
        std::span<const uint8_t> b;
        if (!Take(2, b)) return false;
        value = static_cast<uint16_t>(b[0] | (b[1] << 8));
        return true;
    }
    bool GetLE32(uint32_t& value)
    {
        std::span<const uint8_t> b;
        if (!Take(4, b)) return false;
        value = b[0] | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
        return true;
    }
    // The next count bytes, as a view into the input.
    bool Take(size_t count, std::span<const uint8_t>& out)
    {
        // Asking for 4 bytes with 3 left fails without moving the offset, and a following Get8
        // fails too although a byte remains.
        if (!m_ok || count > m_in.size() - m_offset) {
            m_ok = false;
            return false;
        }
        // Nothing is copied: the view is valid as long as the input memory is.
        out = m_in.subspan(m_offset, count);
        m_offset += count;
        return true;
    }
    bool Skip(size_t count)
    {
        std::span<const uint8_t> ignored;
        return Take(count, ignored);
    }

    bool Ok() const { return m_ok; }
    size_t Remaining() const { return m_in.size() - m_offset; }
    // Looks at the unread bytes without consuming them, so Remaining stays the same.
    std::span<const uint8_t> Rest() const { return m_in.subspan(m_offset); }

private:
    std::span<const uint8_t> m_in;
    size_t m_offset = 0;
    bool m_ok = true;
};
