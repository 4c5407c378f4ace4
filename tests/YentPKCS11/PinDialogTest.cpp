// The PIN dialog and its protected field, worked through the platform's input queue.
#include <windows.h>

#include <winscard.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "UiTestSupport.h"
#include "YentPKCS11/PasswordEdit.h"
#include "YentPKCS11/PinDialog.h"
#include "common/ResultCodes.h"
#include "resources/ResourceIds.h"
#include "sim/bus/ImportRedirector.h"

namespace {

using namespace std::chrono_literals;
using uitest::Press;
using uitest::PressWith;
using uitest::WaitFor;

struct PinRun {
    HRESULT result = E_FAIL;
    std::string pin;
};

struct Driving {
    HWND dialog;
    HWND field;
    HWND ok;
    HWND cancel;
};

// Runs a PIN dialog on this thread while drive works it from another thread as a user would.
PinRun RunPinDialog(int tries, const std::function<void(const Driving&)>& drive)
{
    CInputPINDlg dialog;
    EXPECT_EQ(dialog.Initialize(tries), S_OK);
    std::thread driver([&] {
        HWND window = nullptr;
        // Up means shown in front with its field focused: a click that comes sooner may find
        // the dialog not yet where the pointer lands.
        const bool up = WaitFor([&] {
            window = dialog.Window();
            return window && IsWindowVisible(window) && GetForegroundWindow() == window &&
                   CPasswordEdit::HookInstalled();
        });
        EXPECT_TRUE(up) << "the dialog did not come up with its field focused";
        if (up) {
            drive({window, GetDlgItem(window, IDC_PIN_EDIT), GetDlgItem(window, IDC_PIN_OK),
                   GetDlgItem(window, IDC_PIN_CANCEL)});
        }
        // A driver that failed half-way still ends the dialog, so that the test ends.
        if (!WaitFor([&] { return dialog.Window() == nullptr; }, 5s)) {
            ADD_FAILURE() << "the dialog did not end";
            PostMessageW(window, WM_CLOSE, 0, 0);
        }
    });
    dialog.Run(nullptr);
    driver.join();

    PinRun run;
    SecretBuffer pin;
    run.result = dialog.GetPIN(pin);
    if (run.result == S_OK) run.pin = reinterpret_cast<const char*>(pin.data());
    return run;
}

// Presses the keys, waits until the field shows stars asterisks, and checks it shows nothing else.
void Type(const Driving& d, std::initializer_list<WORD> keys, size_t stars)
{
    for (const WORD vk : keys) Press(vk);
    WaitFor([&] { return uitest::WindowText(d.field).size() >= stars; });
    EXPECT_EQ(uitest::WindowText(d.field), std::wstring(stars, L'*'));
}

TEST(PinDialog, TypedPinComesBackWhileTheFieldShowsOnlyAsterisks)
{
    const PinRun run = RunPinDialog(3, [](const Driving& d) {
        EXPECT_EQ(uitest::WindowText(GetDlgItem(d.dialog, IDC_PIN_TRIES)),
                  L"PIN\u7801\u53ef\u8bd5\u5269\u4f59\u6b21\u6570\uff1a 3");
        EXPECT_EQ(uitest::WindowText(GetDlgItem(d.dialog, IDC_PIN_PROMPT)), L"\u8bf7\u8f93\u5165PIN\u7801");
        EXPECT_EQ(uitest::WindowText(d.ok), L"\u786e\u8ba4");
        EXPECT_EQ(uitest::WindowText(d.cancel), L"\u53d6\u6d88");
        Type(d, {'A', 'B', 'C', '1', '2'}, 5);
        EXPECT_FALSE(IsWindowEnabled(d.ok)) << "5 characters are too few";
        Type(d, {'3'}, 6);
        EXPECT_TRUE(IsWindowEnabled(d.ok));
        uitest::Click(d.ok);
    });
    EXPECT_EQ(run.result, S_OK);
    EXPECT_EQ(run.pin, "abc123");
    EXPECT_FALSE(CPasswordEdit::HookInstalled());
}

TEST(PinDialog, ShiftAndCapsLockChooseTheCharacter)
{
    const PinRun run = RunPinDialog(5, [](const Driving& d) {
        PressWith(VK_SHIFT, {'A'});
        PressWith(VK_SHIFT, {'2'});
        Type(d, {}, 2);
        Press(VK_CAPITAL);
        Type(d, {'B'}, 3);
        PressWith(VK_SHIFT, {'C'});
        Type(d, {}, 4);
        Press(VK_CAPITAL);
        Type(d, {'D'}, 5);
        PressWith(VK_SHIFT, {VK_OEM_2});
        Type(d, {}, 6);
        uitest::Click(d.ok);
    });
    EXPECT_EQ(run.result, S_OK);
    EXPECT_EQ(run.pin, "A@Bcd?");
}

TEST(PinDialog, BackspaceAndTheSixAndSixteenLimits)
{
    const PinRun run = RunPinDialog(5, [](const Driving& d) {
        Type(d, {VK_BACK, '1', '2', '3', '4', '5', '6', '7'}, 7);  // Backspace at 0 does nothing
        Type(d, {VK_BACK, VK_BACK}, 5);
        EXPECT_FALSE(IsWindowEnabled(d.ok)) << "Backspace below 6 disables OK again";
        Type(d, {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K'}, 16);
        EXPECT_TRUE(IsWindowEnabled(d.ok));
        // A 17th key is ignored: one Backspace afterwards leaves 15, not 16.
        Type(d, {'L', VK_BACK}, 15);
        Type(d, {'M'}, 16);
        uitest::Click(d.ok);
    });
    EXPECT_EQ(run.result, S_OK);
    EXPECT_EQ(run.pin, "12345abcdefghijm");
}

TEST(PinDialog, ControlKeysArrowsAndDeleteStoreNothing)
{
    const PinRun run = RunPinDialog(5, [](const Driving& d) {
        Type(d, {'1', '2', '3', '4', '5', '6'}, 6);
        PressWith(VK_CONTROL, {'V', 'C', 'A'});
        // Ctrl stays held while one of the two Ctrl keys is.
        uitest::KeyDown(VK_LCONTROL);
        PressWith(VK_RCONTROL, {'X'});
        Press('V');
        uitest::KeyUp(VK_LCONTROL);
        for (const WORD vk : {VK_LEFT, VK_HOME, VK_DELETE, VK_ESCAPE, VK_F4}) Press(vk);
        Type(d, {'7'}, 7);
        uitest::Click(d.ok);
    });
    EXPECT_EQ(run.result, S_OK);
    EXPECT_EQ(run.pin, "1234567");
}

TEST(PinDialog, CancelAndCloseEndWithoutAPin)
{
    struct Case {
        const char* how;
        std::function<void(const Driving&)> end;
    };
    const Case cases[] = {
        {"Cancel button", [](const Driving& d) { uitest::Click(d.cancel); }},
        {"Alt+F4 after Tab has moved the focus out of the field",
         [](const Driving&) {
             Press(VK_TAB);
             EXPECT_TRUE(WaitFor([] { return !CPasswordEdit::HookInstalled(); })) << "hook kept after Tab";
             PressWith(VK_MENU, {VK_F4});
         }},
        {"WM_CLOSE", [](const Driving& d) { PostMessageW(d.dialog, WM_CLOSE, 0, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        const PinRun run = RunPinDialog(5, [&](const Driving& d) {
            Type(d, {'1', '2', '3', '4', '5', '6'}, 6);
            c.end(d);
        });
        EXPECT_EQ(run.result, SCARD_W_CANCELLED_BY_USER);
        EXPECT_TRUE(run.pin.empty());
        EXPECT_FALSE(CPasswordEdit::HookInstalled());
    }
}

// The field's mask comes from the library's own random numbers: the program's sequence of the
// runtime's generator goes on as if no field had been made.
TEST(PinDialog, TheFieldLeavesTheProgramsRandomNumbersAlone)
{
    srand(7);
    const int expected[] = {rand(), rand()};
    srand(7);
    const int first = rand();
    {
        const CPasswordEdit field;
    }
    EXPECT_EQ(first, expected[0]);
    EXPECT_EQ(rand(), expected[1]);
}

// A PIN dialog asked for from inside the open one's loop on its own thread, here from a timer.
struct NestedRequest {
    std::atomic<bool> done{false};
    std::atomic<HRESULT> run{S_FALSE};
    std::atomic<HRESULT> pin{S_FALSE};
};
NestedRequest g_nested;

void CALLBACK AskForThePinAgain(HWND, UINT, UINT_PTR timer, DWORD)
{
    KillTimer(nullptr, timer);
    CInputPINDlg nested;
    nested.Initialize(3);
    g_nested.run = nested.Run(nullptr);
    SecretBuffer pin;
    g_nested.pin = nested.GetPIN(pin);
    g_nested.done = true;
}

TEST(PinDialog, ADialogAskedForInsideTheOpenOneOnItsThreadIsRefusedAtOnce)
{
    ASSERT_NE(SetTimer(nullptr, 0, 10, AskForThePinAgain), 0u);
    const PinRun run = RunPinDialog(3, [](const Driving& d) {
        if (!WaitFor([] { return g_nested.done.load(); }, 10s)) {
            // The dialog's thread is stuck for good: no test after this one could run.
            std::fprintf(stderr, "the PIN dialog asked for inside the open one did not return\n");
            std::fflush(stderr);
            TerminateProcess(GetCurrentProcess(), 1);
        }
        // The open dialog goes on as before.
        Type(d, {'1', '2', '3', '4', '5', '6'}, 6);
        uitest::Click(d.ok);
    });
    EXPECT_EQ(g_nested.run, KV_ERR_DIALOG_BUSY);
    EXPECT_EQ(g_nested.pin, SCARD_W_CANCELLED_BY_USER);
    EXPECT_EQ(run.result, S_OK);
    EXPECT_EQ(run.pin, "123456");
}

// The waits of one thread, seen through this program's imports of the platform's waits, which the
// run-time library's mutex calls when it cannot be had at once: the thread seen entering a wait,
// and whether a wait of it ended while a given window still stood.
class ThreadWaits {
public:
    ThreadWaits()
    {
        s_entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        Patch(true);
    }
    ~ThreadWaits()
    {
        Patch(false);
        s_thread = 0;
        CloseHandle(s_entered);
    }
    ThreadWaits(const ThreadWaits&) = delete;
    ThreadWaits& operator=(const ThreadWaits&) = delete;

    // From now on, the waits of the calling thread are watched.
    static void WatchThisThread() { s_thread = GetCurrentThreadId(); }
    static void WhileStands(HWND window) { s_window = window; }
    static bool Entered() { return WaitForSingleObject(s_entered, 0) == WAIT_OBJECT_0; }
    static bool Waiting() { return s_waiting > 0; }
    static bool EndedWhileWindowStood() { return s_endedEarly; }

private:
    static void Patch(bool watch)
    {
        HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
        s_waitOne = reinterpret_cast<WaitOne>(
            reinterpret_cast<void*>(GetProcAddress(kernel32, "WaitForSingleObject")));
        s_waitMany = reinterpret_cast<WaitMany>(
            reinterpret_cast<void*>(GetProcAddress(kernel32, "WaitForMultipleObjects")));
        const yent::sim::Redirection waits[] = {
            {L"kernel32.dll", "WaitForSingleObject",
             watch ? reinterpret_cast<void*>(&WatchedWaitOne) : reinterpret_cast<void*>(s_waitOne), nullptr},
            {L"kernel32.dll", "WaitForMultipleObjects",
             watch ? reinterpret_cast<void*>(&WatchedWaitMany) : reinterpret_cast<void*>(s_waitMany),
             nullptr},
        };
        EXPECT_GT(yent::sim::ImportRedirector(waits).PatchImports(GetModuleHandleW(nullptr)), 0u);
    }

    template <typename Wait>
    static DWORD Watched(Wait wait)
    {
        if (GetCurrentThreadId() != s_thread) return wait();
        ++s_waiting;
        SetEvent(s_entered);
        const DWORD result = wait();
        if (IsWindow(s_window)) s_endedEarly = true;
        --s_waiting;
        return result;
    }
    static DWORD WINAPI WatchedWaitOne(HANDLE handle, DWORD milliseconds)
    {
        return Watched([&] { return s_waitOne(handle, milliseconds); });
    }
    static DWORD WINAPI WatchedWaitMany(DWORD count, const HANDLE* handles, BOOL all, DWORD milliseconds)
    {
        return Watched([&] { return s_waitMany(count, handles, all, milliseconds); });
    }

    using WaitOne = DWORD(WINAPI*)(HANDLE, DWORD);
    using WaitMany = DWORD(WINAPI*)(DWORD, const HANDLE*, BOOL, DWORD);
    static inline WaitOne s_waitOne = nullptr;
    static inline WaitMany s_waitMany = nullptr;
    static inline HANDLE s_entered = nullptr;
    static inline std::atomic<DWORD> s_thread{0};
    static inline std::atomic<HWND> s_window{nullptr};
    static inline std::atomic<int> s_waiting{0};
    static inline std::atomic<bool> s_endedEarly{false};
};

TEST(PinDialog, ADialogOnAnotherThreadWaitsItsTurn)
{
    const ThreadWaits waits;
    CInputPINDlg second;
    ASSERT_EQ(second.Initialize(3), S_OK);
    std::atomic<HRESULT> secondRun{S_FALSE};
    std::thread other;
    const PinRun first = RunPinDialog(3, [&](const Driving& d) {
        ThreadWaits::WhileStands(d.dialog);
        other = std::thread([&] {
            ThreadWaits::WatchThisThread();
            secondRun = second.Run(nullptr);
        });
        // Decided by what comes first: the second thread blocked, or its window up.
        EXPECT_TRUE(WaitFor([&] { return ThreadWaits::Entered() || second.Window() != nullptr; }));
        EXPECT_TRUE(ThreadWaits::Waiting()) << "the second dialog's thread did not wait";
        EXPECT_EQ(second.Window(), nullptr) << "a second dialog came up while the first was open";
        uitest::Click(d.cancel);
    });
    EXPECT_EQ(first.result, SCARD_W_CANCELLED_BY_USER);
    // Its turn has come: it shows, and ends like any dialog.
    HWND window = nullptr;
    EXPECT_TRUE(
        WaitFor([&] { return (window = second.Window()) != nullptr && CPasswordEdit::HookInstalled(); }));
    EXPECT_FALSE(ThreadWaits::EndedWhileWindowStood()) << "its wait ended while the first dialog stood";
    if (window) PostMessageW(window, WM_CLOSE, 0, 0);
    other.join();
    EXPECT_EQ(secondRun, KV_ERR_OK);
    SecretBuffer pin;
    EXPECT_EQ(second.GetPIN(pin), SCARD_W_CANCELLED_BY_USER);
}

TEST(PinDialog, GetPinBeforeInitializeFails)
{
    const CInputPINDlg dialog;
    SecretBuffer pin;
    EXPECT_EQ(dialog.GetPIN(pin), E_FAIL);
}

// After a PIN entry the keyboard belongs to other windows again.
TEST(PinDialog, KeysReachOtherWindowsAfterwards)
{
    RunPinDialog(5, [](const Driving& d) { uitest::Click(d.cancel); });
    const HWND edit = CreateWindowExW(WS_EX_TOPMOST, L"EDIT", L"", WS_POPUP | WS_VISIBLE | WS_BORDER, 10, 10,
                                      200, 24, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(edit, nullptr);
    SetForegroundWindow(edit);
    SetFocus(edit);
    std::thread typist([] {
        Press('X');
        Press('Y');
    });
    const bool reached = WaitFor([&] {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        return uitest::WindowText(edit) == L"xy";
    });
    typist.join();
    EXPECT_TRUE(reached) << "the edit shows \"" << uitest::WindowText(edit).size() << "\" characters";
    DestroyWindow(edit);
}

}  // namespace

namespace {

// The PIN dialog as a user sees it: every text fits its control in the dialog's font, with a glyph
// for every character. The picture of it is kept as pin-dialog.bmp next to the test program.
TEST(PinDialog, TextsFitAndHaveGlyphs)
{
    RunPinDialog(3, [](const Driving& d) {
        Type(d, {'1', '2', '3', '4', '5', '6'}, 6);
        for (const int id : {IDC_PIN_PROMPT, IDC_PIN_TRIES, IDC_PIN_OK, IDC_PIN_CANCEL}) {
            uitest::ExpectTextFits(GetDlgItem(d.dialog, id));
        }
        RedrawWindow(d.dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
        Sleep(300);
        EXPECT_TRUE(uitest::SaveWindowBitmap(d.dialog, L"pin-dialog.bmp"));
        uitest::Click(d.cancel);
    });
}

}  // namespace
