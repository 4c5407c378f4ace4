// The hidden window that waits for a token to arrive or go: it runs modally in the waiting thread,
// listens for HID device-interface notifications and ends itself on the first event of one of the
// library's tokens. Another thread can end it at any time with CloseDialog.
#pragma once

#include <windows.h>

#include <dbt.h>

#include <atomic>
#include <cstddef>

#include "YentPKCS11/ModalDialog.h"

// End values of the window.
inline constexpr INT_PTR DEV_EVENT_CLOSED = 0;
inline constexpr INT_PTR DEV_EVENT_ARRIVAL = 1;
inline constexpr INT_PTR DEV_EVENT_REMOVAL = 2;
inline constexpr INT_PTR DEV_EVENT_NO_WINDOW = -1;

inline constexpr size_t DEV_NAME_CAPACITY = 260;  // characters of a device name, its NUL included
// Bytes that hold the ANSI form of any device name: no ANSI code page takes more than three bytes
// for a UTF-16 unit (a double-byte code page such as 936 takes two, UTF-8 three).
inline constexpr size_t DEV_NAME_ANSI_CAPACITY = (DEV_NAME_CAPACITY - 1) * 3 + 1;
inline constexpr size_t USB_ID_DIGITS = 4;

class CMonitorThreadDlg : public CModalDialog {
public:
    CMonitorThreadDlg();

    // Runs the window and returns its end value. When a token event ended it, the token's
    // interface name (upper case, in the ANSI code page, NUL-terminated) is written into buffer,
    // cut after the last whole character that fits its capacity, and *size becomes the count of
    // bytes written with the NUL; with a NULL buffer *size becomes the whole name's. With no name,
    // neither is touched.
    INT_PTR GetDevEvent(char* buffer, size_t capacity, ULONG* size);
    // Ends the wait with 0: at once when the window exists, else as soon as it starts. Callable
    // from any thread.
    void CloseDialog();

    // 0 when the interface name carries the token's vendor and product ids, else E_FAIL.
    static HRESULT CheckIsOurKey(const wchar_t* name);
    // The four characters after "Pid_" and after "Vid_" (either case); E_INVALIDARG when a name,
    // an output or an id with more than four characters after it is missing.
    static HRESULT GetVidAndPidStr(wchar_t (&pid)[USB_ID_DIGITS + 1], wchar_t (&vid)[USB_ID_DIGITS + 1],
                                   const wchar_t* name);

protected:
    bool ProcessWindowMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam,
                              LRESULT& result) override;

private:
    void OnInitDialog(HWND hWnd);
    void OnClose();
    void OnPaint(HWND hWnd);
    void OnDeviceChange(WPARAM event, LPARAM data);

    HDEVNOTIFY m_hDevNotify = nullptr;
    GUID m_interfaceClass;
    wchar_t m_deviceName[DEV_NAME_CAPACITY] = {};
    std::atomic<bool> m_closeRequested{false};
};
