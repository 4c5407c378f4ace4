// The touch-button confirmation window with a stand-in operation on its worker thread: the
// operation waits, like the token, until it is touched or its status word says stop.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "UiTestSupport.h"
#include "YentPKCS11/OperationConfirmDlg.h"
#include "common/Module.h"
#include "common/ResultCodes.h"
#include "resources/ResourceIds.h"

namespace {

using namespace std::chrono_literals;
using uitest::WaitFor;

// RunConfirm builds a request around a StandInToken and runs the dialog on the calling thread,
// because Run holds that thread until the window has ended. A driver thread started beforehand
// waits for the window to be visible, hands the test's drive function a Driving, then waits for
// the window to go. The worker meanwhile polls the token and the shared status word, so a test
// steers it by setting touched, clicking or sending timer messages. Outcome and status are read
// after the dialog is destroyed. The last tests compare the window's texts and picture with what
// is on the screen.
const std::wstring kCountdown30 = L"\u53d6\u6d88(30\u79d2)";
const std::wstring kCountdown29 = L"\u53d6\u6d88(29\u79d2)";

// What the stand-in operation does: it waits until the test touches it or the window stops it.
struct StandInToken {
    // Set by the driver thread and polled by the worker, hence atomic. The plain fields below are
    // set before the run starts and only read after that.
    std::atomic<bool> touched{false};
    HRESULT touchResult = S_OK;    // returned on the touch
    bool finishAfterStop = false;  // the touch lands just after a stop: returns touchResult
    // Stays 0 when the touch ended the wait, so a test can tell a touch from a stop.
    std::atomic<HRESULT> sawStatus{0};
    std::atomic<bool> ended{false};
};

HRESULT StandInOperation(ConfirmStatus* status, void* data)
{
    auto& token = *static_cast<StandInToken*>(data);
    HRESULT result = S_OK;
    for (;;) {
        // The touch is looked at before the status word: if both are set, the touch wins and
        // sawStatus stays 0.
        if (token.touched.load()) {
            result = token.touchResult;
            break;
        }
        // Loaded once, so that the value recorded in sawStatus and the value returned are the same
        // even if the word changes in between.
        const HRESULT seen = status->load();
        if (seen != 0) {
            token.sawStatus = seen;
            // With finishAfterStop and touchResult S_OK, a cancel is recorded in sawStatus but the
            // operation still returns S_OK.
            result = token.finishAfterStop ? token.touchResult : seen;
            break;
        }
        Sleep(5);
    }
    token.ended = true;
    return result;
}

// Valid only during drive: status refers to a local of RunConfirm, which joins the driver before
// it returns. The timer window is looked up by class name and may be null, so a test that needs it
// checks first.
struct Driving {
    HWND dialog;
    HWND timer;
    const ConfirmStatus& status;
};

struct ConfirmRun {
    HRESULT outcome;
    HRESULT status;
};

// Runs the window on this thread while drive works it from another one.
ConfirmRun RunConfirm(StandInToken& token, const std::function<void(const Driving&)>& drive,
                      bool completionOutranksCancel = false, int32_t callKind = CONFIRM_CALL_DATA)
{
    // Declared outside the dialog's block, like the request, so both outlive the dialog and the
    // worker that uses them through pointers.
    ConfirmStatus status{0};
    OPERATION_CONFIRM_CONTEXT request;
    request.pszPrompt = L"\u8bf7\u8f7b\u89e6";
    request.nCallKind = callKind;
    request.pfnOperation = reinterpret_cast<ConfirmOperation>(&StandInOperation);
    request.pStatus = &status;
    request.pOperationData = &token;
    request.bCompletionOutranksCancel = completionOutranksCancel;
    {
        COperationConfirmDlg dialog;
        std::thread driver([&] {
            HWND window = nullptr;
            // Visible once its WM_INITDIALOG is through, centred and with its texts.
            if (WaitFor([&] { return (window = dialog.Window()) != nullptr && IsWindowVisible(window); },
                        10s)) {
                drive({window, uitest::FindOwnWindow(CPlainWindow::kClassName), status});
            }
            // A window still up 10 seconds after drive returned fails the test, and the touch then
            // releases the worker so that Run can return instead of hanging the program.
            if (!WaitFor([&] { return dialog.Window() == nullptr; }, 10s)) {
                ADD_FAILURE() << "the window did not end";
                token.touched = true;
            }
        });
        dialog.Run(request);
        // The driver's lambda refers to dialog and status, so it must have finished before the
        // block ends and destroys the dialog.
        driver.join();
        // As the driver of the window does: a worker that still runs is told to stop.
        request.Settle(SCARD_W_CANCELLED_BY_USER);
    }
    // Checked after the dialog's destructor has run. Other call kinds are exempt because they need
    // not start the operation at all.
    EXPECT_TRUE(token.ended.load() || callKind != CONFIRM_CALL_DATA) << "the worker outlived the dialog";
    return {request.Outcome(), status.load()};
}

std::wstring Countdown(const Driving& d)
{
    return uitest::WindowText(GetDlgItem(d.dialog, IDC_CONFIRM_CANCEL));
}

TEST(ConfirmDialog, TheTouchEndsTheWindowWithTheOperationsResult)
{
    StandInToken token;
    const ConfirmRun run = RunConfirm(token, [&](const Driving& d) {
        EXPECT_EQ(Countdown(d), kCountdown30);
        EXPECT_EQ(uitest::WindowText(GetDlgItem(d.dialog, IDC_CONFIRM_PROMPT)), L"\u8bf7\u8f7b\u89e6");
        token.touched = true;
    });
    EXPECT_EQ(run.outcome, S_OK);
    EXPECT_EQ(token.sawStatus.load(), 0) << "nothing told the operation to stop";
}

TEST(ConfirmDialog, AClickOnTheCountdownLineCancels)
{
    StandInToken token;
    const ConfirmRun run =
        RunConfirm(token, [](const Driving& d) { uitest::Click(GetDlgItem(d.dialog, IDC_CONFIRM_CANCEL)); });
    EXPECT_EQ(run.outcome, SCARD_W_CANCELLED_BY_USER);
    EXPECT_EQ(token.sawStatus.load(), SCARD_W_CANCELLED_BY_USER) << "the operation learnt of the cancel";
}

TEST(ConfirmDialog, TheCountdownCountsThirtyStepsThenTimesOut)
{
    StandInToken token;
    // Written on the driver thread and read here only after RunConfirm has joined it, so it needs
    // no atomic.
    int ticks = 0;
    const ConfirmRun run = RunConfirm(token, [&](const Driving& d) {
        // A failed assertion leaves only this lambda; RunConfirm still goes on to end the window.
        ASSERT_NE(d.timer, nullptr);
        // The test is the clock: each WM_TIMER is one second of the countdown.
        SendMessageW(d.timer, WM_TIMER, CWinHidden::kTimerId, 0);
        ticks = 1;
        // SendMessageW returns only once the window's thread has handled the tick, so the new text
        // can be read without waiting.
        EXPECT_EQ(Countdown(d), kCountdown29);
        SendMessageW(d.timer, WM_TIMER, CWinHidden::kTimerId + 1, 0);  // another timer: no step
        // The limit of 40 ends the loop if the countdown never sets the status word.
        while (d.status.load() == 0 && ticks < 40) {
            SendMessageW(d.timer, WM_TIMER, CWinHidden::kTimerId, 0);
            ++ticks;
        }
    });
    EXPECT_EQ(run.outcome, SCARD_E_TIMEOUT);
    EXPECT_EQ(token.sawStatus.load(), SCARD_E_TIMEOUT);
    // Tick 1 shows 29, tick 29 shows 1 and tick 30 times out. The lower bound of 28 leaves room
    // for two ticks that the test did not send itself.
    EXPECT_LE(ticks, 30) << "the tick after the one that showed 1 ends the window";
    EXPECT_GE(ticks, 28) << "ended too early";
}

TEST(ConfirmDialog, TheTokensOwnEndOfItsWaitMapsToTheWindowsCodes)
{
    // The two button codes are translated; the third row shows that another error comes back
    // unchanged, low bits included.
    const struct {
        HRESULT tokenResult;
        HRESULT outcome;
    } cases[] = {
        {KV_ERR_PRESS_BUTTON_TIMEOUT, SCARD_E_TIMEOUT},
        {KV_ERR_PRESS_BUTTON_CANCEL, SCARD_W_CANCELLED_BY_USER},
        {KV_ERR_PIN_INCORRECT | 2, KV_ERR_PIN_INCORRECT | 2},
    };
    for (const auto& c : cases) {
        // A new token for each case, since touched stays set once a run is over.
        StandInToken token;
        token.touchResult = c.tokenResult;
        const ConfirmRun run = RunConfirm(token, [&](const Driving&) { token.touched = true; });
        EXPECT_EQ(run.outcome, c.outcome) << std::hex << c.tokenResult;
        EXPECT_EQ(run.status, c.outcome) << "the status word carries the outcome too";
    }
}

TEST(ConfirmDialog, AnUnknownCallKindEndsAtOnceWithEFail)
{
    StandInToken token;
    // The empty drive leaves the window to end by itself; one that waited for a touch would run
    // into the driver's time limit and fail the test.
    const ConfirmRun run = RunConfirm(
        token, [](const Driving&) {}, false, 7);
    EXPECT_EQ(run.outcome, E_FAIL);
    EXPECT_FALSE(token.ended.load()) << "no operation was called";
}

// A cancel that comes first, then the operation finishes anyway: only an operation whose
// completion cannot be undone (a PIN change) reports success.
TEST(ConfirmDialog, ACompletionAfterACancelCountsOnlyWhenItOutranksTheCancel)
{
    for (const bool outranks : {true, false}) {
        SCOPED_TRACE(outranks ? "completion outranks cancel" : "cancel stays");
        StandInToken token;
        // The operation sees the cancel in both rounds and returns S_OK all the same, so the
        // outcome depends on the outranks flag alone.
        token.finishAfterStop = true;
        const ConfirmRun run = RunConfirm(
            token, [](const Driving& d) { uitest::Click(GetDlgItem(d.dialog, IDC_CONFIRM_CANCEL)); },
            outranks);
        EXPECT_EQ(token.sawStatus.load(), SCARD_W_CANCELLED_BY_USER);
        EXPECT_EQ(run.outcome, outranks ? S_OK : SCARD_W_CANCELLED_BY_USER);
    }
}

TEST(ConfirmDialog, TimerTicksBeforeTheWindowExistsChangeNothing)
{
    // Built by hand because RunConfirm gives no chance to act between the dialog's construction
    // and Run.
    ConfirmStatus status{0};
    StandInToken token;
    OPERATION_CONFIRM_CONTEXT request;
    request.pfnOperation = reinterpret_cast<ConfirmOperation>(&StandInOperation);
    request.pStatus = &status;
    request.pOperationData = &token;
    std::wstring firstText;
    {
        COperationConfirmDlg dialog;
        const HWND timer = uitest::FindOwnWindow(CPlainWindow::kClassName);
        // Asserted before the driver thread exists: returning early with a joinable std::thread
        // would terminate the program.
        ASSERT_NE(timer, nullptr);
        // 40 ticks are more than the whole countdown of 30, so if they counted, the first text or
        // the outcome would show it.
        for (int i = 0; i < 40; ++i) SendMessageW(timer, WM_TIMER, CWinHidden::kTimerId, 0);
        std::thread driver([&] {
            WaitFor([&] { return dialog.Window() != nullptr; });
            firstText = uitest::WindowText(GetDlgItem(dialog.Window(), IDC_CONFIRM_CANCEL));
            token.touched = true;
        });
        dialog.Run(request);
        driver.join();
    }
    EXPECT_EQ(firstText, kCountdown30);
    EXPECT_EQ(request.Outcome(), S_OK);
}

}  // namespace

namespace {

// Each of the three prompts fits the prompt line with a glyph for every character; the picture
// of the signature prompt is kept as confirm-dialog.bmp next to the test program.
TEST(ConfirmDialog, PromptsFitAndHaveGlyphs)
{
    StandInToken token;
    RunConfirm(token, [&](const Driving& d) {
        const HWND prompt = GetDlgItem(d.dialog, IDC_CONFIRM_PROMPT);
        // The order matters: the signature prompt comes last, so it is the one still in the window
        // when the bitmap is saved.
        for (const UINT id : {IDS_CONFIRM_VERIFY_PIN, IDS_CONFIRM_CHANGE_PIN, IDS_CONFIRM_SIGN}) {
            wchar_t text[260];
            LoadModuleString(id, text, 260);
            SetWindowTextW(prompt, text);
            uitest::ExpectTextFits(prompt);
        }
        uitest::ExpectTextFits(GetDlgItem(d.dialog, IDC_CONFIRM_CANCEL));
        RedrawWindow(d.dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
        Sleep(300);
        EXPECT_TRUE(uitest::SaveWindowBitmap(d.dialog, L"confirm-dialog.bmp"));
        token.touched = true;
    });
}

// The colours of an image drawn at its natural size, row by row from the top.
std::vector<COLORREF> ImageColours(Gdiplus::Image& image)
{
    const INT width = static_cast<INT>(image.GetWidth());
    const INT height = static_cast<INT>(image.GetHeight());
    Gdiplus::Bitmap canvas(width, height, PixelFormat32bppARGB);
    // The explicit width and height keep GDI+ from scaling by the image's stored resolution. The
    // temporary Graphics is gone before the pixels are locked.
    Gdiplus::Graphics(&canvas).DrawImage(&image, 0, 0, width, height);
    std::vector<COLORREF> colours;
    Gdiplus::Rect whole(0, 0, width, height);
    Gdiplus::BitmapData data{};
    // A failed lock returns an empty vector, which the caller's size check catches before
    // indexing.
    if (canvas.LockBits(&whole, Gdiplus::ImageLockModeRead, PixelFormat32bppARGB, &data) != Gdiplus::Ok)
        return colours;
    for (INT y = 0; y < height; ++y) {
        // Stride counts bytes and may include padding, so the row is found on a byte pointer
        // before the cast to pixels.
        const auto* row =
            reinterpret_cast<const Gdiplus::ARGB*>(static_cast<const uint8_t*>(data.Scan0) + y * data.Stride);
        for (INT x = 0; x < width; ++x) {
            const Gdiplus::Color colour(row[x]);
            colours.push_back(RGB(colour.GetRed(), colour.GetGreen(), colour.GetBlue()));
        }
    }
    canvas.UnlockBits(&data);
    return colours;
}

bool SameColour(COLORREF a, COLORREF b)
{
    // Applies to each channel: 100 and 102 match, 100 and 103 do not.
    constexpr int kTolerance = 2;
    return std::abs(GetRValue(a) - GetRValue(b)) <= kTolerance &&
           std::abs(GetGValue(a) - GetGValue(b)) <= kTolerance &&
           std::abs(GetBValue(a) - GetBValue(b)) <= kTolerance;
}

// The window shows its picture as the screen has it: the PNG fills the picture area exactly,
// pixel for pixel, neither clipped nor covered.
TEST(ConfirmDialog, ThePictureFillsItsAreaOnTheScreen)
{
    // Declared before the image so that it is destroyed after it; GDI+ must still be running when
    // the image is released.
    CGdiplusSession gdiplus;
    ImagePtr image;
    ASSERT_EQ(LoadImageFromResource(g_hModule, IDB_CONFIRM_IMAGE, image), S_OK);
    const int width = static_cast<int>(image->GetWidth());
    const int height = static_cast<int>(image->GetHeight());
    const std::vector<COLORREF> expected = ImageColours(*image);
    ASSERT_EQ(expected.size(), static_cast<size_t>(width) * height);

    StandInToken token;
    RunConfirm(token, [&](const Driving& d) {
        const HWND area = GetDlgItem(d.dialog, IDC_IMAGE);
        RECT client{};
        GetClientRect(area, &client);
        EXPECT_EQ(client.right, width) << "the picture is as wide as its area";
        EXPECT_EQ(client.bottom, height) << "the picture is as high as its area";

        // Lives outside the wait so that the count of the last attempt can be reported.
        size_t differing = 0;
        RedrawWindow(d.dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
        WaitFor(
            [&] {
                const uitest::ScreenPicture shown = uitest::CaptureWindow(area);
                differing = 0;
                for (int y = 0; y < height; ++y) {
                    for (int x = 0; x < width; ++x) {
                        const bool inside = x < shown.width && y < shown.height;
                        // The bounds test comes first, so At is never asked for a pixel outside
                        // the capture and a missing pixel counts as differing. In a picture 10
                        // wide, x 3 of row 2 is expected[23].
                        if (!inside ||
                            !SameColour(shown.At(x, y), expected[static_cast<size_t>(y) * width + x]))
                            ++differing;
                    }
                }
                return differing == 0;
            },
            5s);
        EXPECT_EQ(differing, 0u) << "pixels of the picture area that are not the picture's, of "
                                 << width * height;
        token.touched = true;
    });
}

}  // namespace
