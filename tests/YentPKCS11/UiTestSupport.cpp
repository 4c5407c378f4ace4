#include "UiTestSupport.h"

#include <dbt.h>

#include <cwchar>
#include <vector>

namespace uitest {

namespace {

constexpr int kAbsoluteRange = 65535;
constexpr DWORD kPollMs = 5;

INPUT KeyInput(WORD vk, bool up)
{
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = vk;
    input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
    input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    return input;
}

void Send(INPUT input) { SendInput(1, &input, sizeof(input)); }

BOOL CALLBACK TakeReadyDialog(HWND window, LPARAM found)
{
    wchar_t className[16] = {};
    GetClassNameW(window, className, 16);
    if (wcscmp(className, L"#32770") != 0 || GetWindowLongPtrW(window, DWLP_USER) == 0) return TRUE;
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;
}

}  // namespace

HWND WaitForThreadDialog(const std::atomic<DWORD>& threadId)
{
    HWND window = nullptr;
    WaitFor([&] {
        if (threadId != 0) EnumThreadWindows(threadId, TakeReadyDialog, reinterpret_cast<LPARAM>(&window));
        return window != nullptr;
    });
    return window;
}

void SendDeviceChange(HWND window, WPARAM event, const std::string& path)
{
    SendDeviceChange(window, event, std::wstring(path.begin(), path.end()));
}

void SendDeviceChange(HWND window, WPARAM event, const std::wstring& wide)
{
    std::vector<uint8_t> bytes(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) + wide.size() * sizeof(wchar_t));
    auto* notification = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(bytes.data());
    notification->dbcc_size = static_cast<DWORD>(bytes.size());
    notification->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    wmemcpy(notification->dbcc_name, wide.c_str(), wide.size() + 1);
    SendMessageW(window, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(bytes.data()));
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds patience)
{
    // Real time: the stand-in bus makes the tick count, Sleep and the performance counter
    // virtual, and a virtual wait would run out long before a slow window has answered.
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(patience.count());
    while (!condition()) {
        if (GetTickCount64() > deadline) return condition();
        SleepEx(kPollMs, FALSE);
    }
    return true;
}

namespace {

struct WindowSearch {
    const wchar_t* className;
    HWND found;
};

BOOL CALLBACK MatchOwnWindow(HWND window, LPARAM parameter)
{
    auto& search = *reinterpret_cast<WindowSearch*>(parameter);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    if (process != GetCurrentProcessId() || wcscmp(name, search.className) != 0) return TRUE;
    search.found = window;
    return FALSE;
}

}  // namespace

HWND FindOwnWindow(const wchar_t* className)
{
    WindowSearch search{className, nullptr};
    EnumWindows(MatchOwnWindow, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

void KeyDown(WORD vk) { Send(KeyInput(vk, false)); }
void KeyUp(WORD vk) { Send(KeyInput(vk, true)); }

void Press(WORD vk)
{
    KeyDown(vk);
    KeyUp(vk);
}

void PressWith(WORD modifier, std::initializer_list<WORD> keys)
{
    KeyDown(modifier);
    for (const WORD vk : keys) Press(vk);
    KeyUp(modifier);
}

void Click(HWND window)
{
    RECT rect{};
    GetWindowRect(window, &rect);
    const int x = (rect.left + rect.right) / 2;
    const int y = (rect.top + rect.bottom) / 2;
    INPUT input{};
    input.type = INPUT_MOUSE;
    input.mi.dx = x * kAbsoluteRange / (GetSystemMetrics(SM_CXSCREEN) - 1);
    input.mi.dy = y * kAbsoluteRange / (GetSystemMetrics(SM_CYSCREEN) - 1);
    input.mi.dwFlags = MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_MOVE;
    Send(input);
    // The button goes down only where the pointer has arrived.
    WaitFor([&] {
        POINT at{};
        GetCursorPos(&at);
        return at.x == x && at.y == y;
    });
    input.mi.dwFlags = MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_LEFTDOWN;
    Send(input);
    input.mi.dwFlags = MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_LEFTUP;
    Send(input);
}

std::wstring WindowText(HWND window)
{
    wchar_t text[256] = {};
    GetWindowTextW(window, text, 256);
    return text;
}

}  // namespace uitest

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace uitest {

ScreenPicture CaptureWindow(HWND window)
{
    ScreenPicture picture;
    RECT rect{};
    if (!GetWindowRect(window, &rect)) return picture;
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;

    BITMAPINFOHEADER header{};
    header.biSize = sizeof(header);
    header.biWidth = width;
    header.biHeight = height;
    header.biPlanes = 1;
    header.biBitCount = 24;
    header.biCompression = BI_RGB;

    const HDC screen = GetDC(nullptr);
    const HDC memory = CreateCompatibleDC(screen);
    void* bits = nullptr;
    const HBITMAP bitmap =
        CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
    const HGDIOBJ previous = SelectObject(memory, bitmap);
    const bool copied = BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY) != FALSE;
    GdiFlush();
    if (copied && bits) {
        picture.width = width;
        picture.height = height;
        const auto* first = static_cast<const uint8_t*>(bits);
        picture.rows.assign(first, first + static_cast<size_t>(picture.Stride()) * height);
    }
    SelectObject(memory, previous);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return picture;
}

COLORREF ScreenPicture::At(int x, int y) const
{
    const uint8_t* bgr = rows.data() + static_cast<size_t>(height - 1 - y) * Stride() + 3 * x;
    return RGB(bgr[2], bgr[1], bgr[0]);
}

bool SaveWindowBitmap(HWND window, const wchar_t* path)
{
    const ScreenPicture picture = CaptureWindow(window);
    if (picture.rows.empty()) return false;

    BITMAPINFOHEADER header{};
    header.biSize = sizeof(header);
    header.biWidth = picture.width;
    header.biHeight = picture.height;
    header.biPlanes = 1;
    header.biBitCount = 24;
    header.biCompression = BI_RGB;
    header.biSizeImage = static_cast<DWORD>(picture.rows.size());
    BITMAPFILEHEADER file{};
    file.bfType = 0x4D42;  // "BM"
    file.bfOffBits = sizeof(file) + sizeof(header);
    file.bfSize = file.bfOffBits + header.biSizeImage;

    FILE* out = _wfopen(path, L"wb");
    if (!out) return false;
    const bool saved = fwrite(&file, sizeof(file), 1, out) == 1 &&
                       fwrite(&header, sizeof(header), 1, out) == 1 &&
                       fwrite(picture.rows.data(), picture.rows.size(), 1, out) == 1;
    fclose(out);
    return saved;
}

void ExpectTextFits(HWND control)
{
    const std::wstring text = WindowText(control);
    SCOPED_TRACE(testing::Message() << "control " << GetDlgCtrlID(control));
    ASSERT_FALSE(text.empty());
    RECT client{};
    GetClientRect(control, &client);
    const HDC dc = GetDC(control);
    const HGDIOBJ previous =
        SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(control, WM_GETFONT, 0, 0)));

    std::vector<WORD> glyphs(text.size());
    GetGlyphIndicesW(dc, text.c_str(), static_cast<int>(text.size()), glyphs.data(),
                     GGI_MARK_NONEXISTING_GLYPHS);
    for (size_t i = 0; i < glyphs.size(); ++i) {
        EXPECT_NE(glyphs[i], 0xFFFF) << "no glyph for character " << i << " (U+" << std::hex
                                     << static_cast<unsigned>(text[i]) << ")";
    }
    RECT needed = client;
    DrawTextW(dc, text.c_str(), -1, &needed, DT_CALCRECT | DT_WORDBREAK);
    EXPECT_LE(needed.right - needed.left, client.right - client.left) << "the text is wider than its control";
    EXPECT_LE(needed.bottom - needed.top, client.bottom - client.top)
        << "the text is taller than its control";
    SelectObject(dc, previous);
    ReleaseDC(control, dc);
}

}  // namespace uitest
