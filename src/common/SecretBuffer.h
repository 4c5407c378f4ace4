// A byte buffer for PINs, keys and other secrets: its contents are wiped whenever they are given
// up (destruction, resizing, assignment). A failed allocation is reported, never thrown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Overwrites n bytes in a way the compiler cannot leave out.
void SecureWipe(void* p, size_t n);

class SecretBuffer {
public:
    SecretBuffer() = default;
    ~SecretBuffer() { Release(); }

    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    SecretBuffer(SecretBuffer&& other) noexcept;
    SecretBuffer& operator=(SecretBuffer&& other) noexcept;

    // Makes the buffer n zero bytes long; false (and empty) when the memory cannot be had.
    bool Resize(size_t n);
    // Replaces the contents with a copy of bytes; false (and empty) when the memory cannot be had.
    bool Assign(std::span<const uint8_t> bytes);
    void Clear() { Release(); }

    uint8_t* data() { return m_data; }
    const uint8_t* data() const { return m_data; }
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    std::span<uint8_t> span() { return {m_data, m_size}; }
    std::span<const uint8_t> span() const { return {m_data, m_size}; }

private:
    void Release();

    uint8_t* m_data = nullptr;
    size_t m_size = 0;
};
