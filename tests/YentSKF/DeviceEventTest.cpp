// The device manager's wait for a token to arrive or leave: the wait runs the device-event window
// on its own thread, the test sends that window the notifications the platform would send, or
// cancels the wait from another thread.
#include <windows.h>

#include <dbt.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "ObjectRig.h"
#include "common/Module.h"
#include "tests/YentPKCS11/UiTestSupport.h"

namespace yent::test {
namespace {

struct WaitOutcome {
    HRESULT result = 0x7777;
    ULONG event = 77;
    ULONG size = 0;
};

// Runs one wait with the caller's name buffer and size; drive acts on the window from this thread.
WaitOutcome RunWait(char* pszName, ULONG ulSize, const std::function<void(HWND)>& drive)
{
    WaitOutcome outcome;
    outcome.size = ulSize;
    std::atomic<DWORD> waiter{0};
    std::thread wait([&] {
        waiter = GetCurrentThreadId();
        outcome.result =
            g_YentManager.WaitForDevEvent(DRV_TYPE_HID, 0, pszName, &outcome.size, &outcome.event);
    });
    const HWND window = uitest::WaitForThreadDialog(waiter);
    EXPECT_NE(window, nullptr) << "the device-event window did not come up";
    if (window)
        drive(window);
    else
        g_YentManager.CancelWaitForDevEvent();
    wait.join();
    return outcome;
}

std::string Upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(toupper(c)); });
    return s;
}

TEST(DeviceEventWait, AnArrivalOrRemovalReportsTheNameAndItsSize)
{
    const std::string path = sim::IssuedHidPath("9&11aa22bb&0");
    const auto nameSize = static_cast<ULONG>(path.size() + 1);

    // No buffer: the event and the size only.
    WaitOutcome outcome =
        RunWait(nullptr, 0, [&](HWND window) { uitest::SendDeviceChange(window, DBT_DEVICEARRIVAL, path); });
    EXPECT_EQ(outcome.result, SAR_OK);
    EXPECT_EQ(outcome.event, 1u);
    EXPECT_EQ(outcome.size, nameSize);
    // The ended window stays until a cancel or the next wait.
    EXPECT_EQ(g_YentManager.CancelWaitForDevEvent(), SAR_OK);

    // Too small a buffer: refused, the size needed and the event reported, the buffer untouched.
    char small[10];
    std::memset(small, 'x', sizeof small);
    outcome = RunWait(small, sizeof small,
                      [&](HWND window) { uitest::SendDeviceChange(window, DBT_DEVICEREMOVECOMPLETE, path); });
    EXPECT_EQ(outcome.result, SAR_INDATALENERR);
    EXPECT_EQ(outcome.event, 2u);
    EXPECT_EQ(outcome.size, nameSize);
    EXPECT_TRUE(std::all_of(std::begin(small), std::end(small), [](char c) { return c == 'x'; }));

    // Room enough: the name in upper case with its NUL.
    std::string name(nameSize, '\x55');
    outcome = RunWait(name.data(), nameSize,
                      [&](HWND window) { uitest::SendDeviceChange(window, DBT_DEVICEARRIVAL, path); });
    EXPECT_EQ(outcome.result, SAR_OK);
    EXPECT_EQ(outcome.event, 1u);
    EXPECT_EQ(outcome.size, nameSize);
    EXPECT_EQ(name, Upper(path) + '\0');
}

// A name of 250 characters whose ANSI form, under code page 936, takes more than 260 bytes. This
// suite runs in a process whose ANSI code page is 936.
TEST(DeviceEventWaitCodePage936, ANameLongerThan260BytesComesWhole)
{
    ASSERT_EQ(GetACP(), 936u) << "run with LC_ALL=zh_CN.UTF-8, which gives Wine ANSI code page 936";
    const std::string path = sim::IssuedHidPath("9&11aa22bb&0");
    const size_t chinese = 250 - path.size();
    const std::wstring name = std::wstring(path.begin(), path.end()) + std::wstring(chinese, L'\u4EE4');
    std::string expected = Upper(path);
    for (size_t i = 0; i < chinese; ++i) expected += "\xC1\xEE";  // U+4EE4 in code page 936
    expected += '\0';
    const auto nameSize = static_cast<ULONG>(expected.size());
    ASSERT_GT(nameSize, 260u);

    // Room enough: every byte of the name and its NUL, and not one more.
    std::string buffer(1024, '\x55');
    WaitOutcome outcome = RunWait(buffer.data(), static_cast<ULONG>(buffer.size()), [&](HWND window) {
        uitest::SendDeviceChange(window, DBT_DEVICEARRIVAL, name);
    });
    EXPECT_EQ(outcome.result, SAR_OK);
    EXPECT_EQ(outcome.event, 1u);
    EXPECT_EQ(outcome.size, nameSize);
    EXPECT_EQ(buffer.substr(0, nameSize), expected);
    EXPECT_EQ(buffer.find_first_not_of('\x55', nameSize), std::string::npos);

    // A buffer of 260 bytes is too small: refused with the size needed, untouched.
    std::string small(260, '\x55');
    outcome = RunWait(small.data(), static_cast<ULONG>(small.size()),
                      [&](HWND window) { uitest::SendDeviceChange(window, DBT_DEVICEREMOVECOMPLETE, name); });
    EXPECT_EQ(outcome.result, SAR_INDATALENERR);
    EXPECT_EQ(outcome.event, 2u);
    EXPECT_EQ(outcome.size, nameSize);
    EXPECT_EQ(small, std::string(260, '\x55'));
    EXPECT_EQ(g_YentManager.CancelWaitForDevEvent(), SAR_OK);
}

TEST(DeviceEventWait, ACancelFromAnotherThreadEndsTheWaitWithEventZero)
{
    char name[128] = {};
    const WaitOutcome outcome =
        RunWait(name, sizeof name, [](HWND) { EXPECT_EQ(g_YentManager.CancelWaitForDevEvent(), SAR_OK); });
    EXPECT_EQ(outcome.result, SAR_OK);
    EXPECT_EQ(outcome.event, 0u);
    EXPECT_EQ(outcome.size, sizeof name);
    EXPECT_EQ(name[0], '\0');
    EXPECT_EQ(g_YentManager.CancelWaitForDevEvent(), KV_ERR_NO_MONITOR);
}

TEST(DeviceEventWait, AWindowThatCannotBeMadeIsAFailure)
{
    // A module without the window's template stands in for the library's own.
    const HMODULE own = g_hModule;
    g_hModule = GetModuleHandleW(L"kernel32.dll");
    char name[64] = {};
    ULONG nameLen = sizeof name;
    ULONG event = 77;
    const HRESULT result = g_YentManager.WaitForDevEvent(DRV_TYPE_HID, 0, name, &nameLen, &event);
    g_hModule = own;
    EXPECT_EQ(result, SAR_FAIL);
    EXPECT_EQ(event, 77u);
    EXPECT_EQ(nameLen, sizeof name);
    EXPECT_EQ(g_YentManager.CancelWaitForDevEvent(), SAR_OK);
    EXPECT_EQ(g_YentManager.CancelWaitForDevEvent(), KV_ERR_NO_MONITOR);
}

}  // namespace
}  // namespace yent::test
