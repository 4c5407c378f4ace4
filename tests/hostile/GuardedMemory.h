// Caller buffers that end where a page with no access begins: a write, or a read, one byte past
// the buffer faults at once instead of going unseen.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstring>
#include <span>
#include <vector>

namespace yent::test {

// Allocates whole pages plus one and puts the data at the end of the accessible part: with
// 4096-byte pages, 5000 bytes take two pages and start at offset 3192. Construction fails
// silently, so check Valid first; after a failure Data is null, and Bytes and Fill must not be
// called.
class GuardedMemory {
public:
    explicit GuardedMemory(size_t size) : m_size(size)
    {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        const size_t page = info.dwPageSize;
        const size_t dataPages = (size + page - 1) / page;
        m_base = static_cast<BYTE*>(
            VirtualAlloc(nullptr, (dataPages + 1) * page, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        if (m_base == nullptr) return;
        DWORD old = 0;
        if (!VirtualProtect(m_base + dataPages * page, page, PAGE_NOACCESS, &old)) {
            VirtualFree(m_base, 0, MEM_RELEASE);
            m_base = nullptr;
            return;
        }
        m_data = m_base + dataPages * page - size;
        std::memset(m_data, 0xCC, size);
    }
    GuardedMemory(const GuardedMemory&) = delete;
    GuardedMemory& operator=(const GuardedMemory&) = delete;
    ~GuardedMemory()
    {
        if (m_base != nullptr) VirtualFree(m_base, 0, MEM_RELEASE);
    }

    bool Valid() const { return m_base != nullptr; }
    BYTE* Data() const { return m_data; }
    size_t Size() const { return m_size; }
    template <typename T>
    T* As() const
    {
        // The start is aligned for T only if the size is a multiple of T's alignment.
        return reinterpret_cast<T*>(m_data);
    }
    std::vector<BYTE> Bytes() const { return std::vector<BYTE>(m_data, m_data + m_size); }
    void Fill(std::span<const BYTE> bytes)
    {
        // Longer input is cut to the buffer; shorter input leaves the tail as it was.
        std::memcpy(m_data, bytes.data(), std::min(bytes.size(), m_size));
    }

private:
    size_t m_size;
    BYTE* m_base = nullptr;
    BYTE* m_data = nullptr;
};

}  // namespace yent::test
