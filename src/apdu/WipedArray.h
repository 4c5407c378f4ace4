// A fixed working buffer that is wiped when it goes out of scope: command frames, their data and
// their plaintext carry PIN answers, authorisation codes and keys.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/Bytes.h"
#include "common/SecretBuffer.h"

template <size_t N>
class WipedArray {
public:
    WipedArray() = default;
    ~WipedArray() { SecureWipe(m_bytes.data(), N); }

    WipedArray(const WipedArray&) = delete;
    WipedArray& operator=(const WipedArray&) = delete;

    uint8_t* data() { return m_bytes.data(); }
    static constexpr size_t size() { return N; }
    std::span<uint8_t> span() { return m_bytes; }

private:
    std::array<uint8_t, N> m_bytes{};
};

// A command's data, written with the bounded writer into a wiped working buffer of N bytes.
// Whatever does not fit marks the writer failed, and the command is then refused unsent.
template <size_t N>
class CommandData {
public:
    ByteWriter& Writer() { return m_writer; }
    const ByteWriter& Writer() const { return m_writer; }

private:
    WipedArray<N> m_buffer;
    ByteWriter m_writer{m_buffer.span()};
};
