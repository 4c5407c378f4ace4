// Drives the library's windows as a user would: keys and clicks go through the platform's input
// queue (SendInput), and the test waits for what the windows show.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace uitest {

// Long enough for a slow emulated machine; a window that works answers in well under a second.
constexpr std::chrono::milliseconds kPatience{20000};

// Polls until condition holds or patience runs out, in real time; returns the last answer.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds patience = kPatience);

// A top-level window of this process with the class, or NULL. Other test programs may show
// windows of the same classes on the same desktop at the same time.
HWND FindOwnWindow(const wchar_t* className);

// One key pressed and released.
void Press(WORD vk);
// Keys pressed with a modifier held.
void PressWith(WORD modifier, std::initializer_list<WORD> keys);
void KeyDown(WORD vk);
void KeyUp(WORD vk);
// A left click at the centre of a window.
void Click(HWND window);

std::wstring WindowText(HWND window);

// The device-event window of a thread, once it has had its WM_INITDIALOG (a notification sent to
// it any earlier would be dropped), or NULL when patience runs out. threadId is 0 until the
// waiting thread has started.
HWND WaitForThreadDialog(const std::atomic<DWORD>& threadId);
// Sends window the notification the platform sends when a device interface comes or goes.
void SendDeviceChange(HWND window, WPARAM event, const std::wstring& path);
void SendDeviceChange(HWND window, WPARAM event, const std::string& path);

}  // namespace uitest

namespace uitest {

// What the screen shows of a window: 24-bit rows, bottom row first, as a BMP file holds them.
struct ScreenPicture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rows;

    int Stride() const { return (width * 3 + 3) & ~3; }
    // The colour at x, y from the window's top left corner.
    COLORREF At(int x, int y) const;
};

// Empty when the window or the screen cannot be read.
ScreenPicture CaptureWindow(HWND window);

// Saves what the screen shows of a window as a 24-bit BMP file.
bool SaveWindowBitmap(HWND window, const wchar_t* path);

// Checks that a static control's text fits it when wrapped in its own font, and that the font
// has a glyph for every character of it.
void ExpectTextFits(HWND control);

}  // namespace uitest
