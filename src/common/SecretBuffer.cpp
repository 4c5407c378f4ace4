#include "common/SecretBuffer.h"

#include <windows.h>

#include <cstring>
#include <new>
#include <utility>

void SecureWipe(void* p, size_t n)
{
    if (p != nullptr && n != 0) SecureZeroMemory(p, n);
}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0))
{}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept
{
    if (this != &other) {
        Release();
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

bool SecretBuffer::Resize(size_t n)
{
    Release();
    if (n == 0) return true;
    m_data = new (std::nothrow) uint8_t[n]();
    if (m_data == nullptr) return false;
    m_size = n;
    return true;
}

bool SecretBuffer::Assign(std::span<const uint8_t> bytes)
{
    // The new contents may be a part of the old ones, so they are copied before the old go.
    uint8_t* fresh = nullptr;
    if (!bytes.empty()) {
        fresh = new (std::nothrow) uint8_t[bytes.size()];
        if (fresh == nullptr) {
            Release();
            return false;
        }
        std::memcpy(fresh, bytes.data(), bytes.size());
    }
    Release();
    m_data = fresh;
    m_size = bytes.size();
    return true;
}

void SecretBuffer::Release()
{
    SecureWipe(m_data, m_size);
    delete[] m_data;
    m_data = nullptr;
    m_size = 0;
}
