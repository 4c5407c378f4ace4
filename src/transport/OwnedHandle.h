// Owner of a kernel handle (a device file): closes it when it goes, unless it was handed on.
#pragma once

#include <windows.h>

class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(HANDLE h) : m_h(h) {}
    ~OwnedHandle() { Reset(); }

    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    OwnedHandle(OwnedHandle&& other) noexcept : m_h(other.Release()) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept
    {
        if (this != &other) {
            Reset();
            m_h = other.Release();
        }
        return *this;
    }

    HANDLE Get() const { return m_h; }
    bool IsOpen() const { return m_h != nullptr && m_h != INVALID_HANDLE_VALUE; }

    HANDLE Release()
    {
        HANDLE h = m_h;
        m_h = INVALID_HANDLE_VALUE;
        return h;
    }

    // Closes the handle when one is held; the result of the close is not looked at, as nothing
    // could be done about it.
    void Reset()
    {
        if (IsOpen()) {
            CloseHandle(m_h);
        }
        m_h = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE m_h = INVALID_HANDLE_VALUE;
};
