// The touch-button flow end to end: the device core against the simulated button token, with the
// real confirmation window on this thread and its worker driving the token.
#include <windows.h>

#include <winscard.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "UiTestSupport.h"
#include "YentPKCS11/OperationConfirmDlg.h"
#include "YentPKCS11/PasswordEdit.h"
#include "common/Module.h"
#include "core/AsymKeyObjectYent.h"
#include "core/DialogObject.h"
#include "resources/ResourceIds.h"
#include "skf.h"
#include "tests/common/FailureLines.h"
#include "tests/core/CoreRig.h"

namespace {

using yent::sim::ButtonMode;
using yent::sim::DecodedCommand;
using yent::test::kUserPin;
using yent::test::TokenRig;

constexpr char kWrongPin[] = "87654321";
constexpr char kNewPin[] = "24681357";
constexpr char kContainer[] = "signing";
constexpr BYTE kDigest[32] = {0x11, 0x22, 0x33};
constexpr DWORD kRetryPauseMs = 300;
constexpr DWORD kPatienceMs = 20000;

// Instructions as the token receives them.
constexpr uint8_t kInsPinStatus = 0x14;
constexpr uint8_t kInsChangePin = 0x16;
constexpr uint8_t kInsVerifyPin = 0x18;
constexpr uint8_t kInsSm2Sign = 0x73;
constexpr uint8_t kP1Answer = 0x01;  // the PIN answer, after its challenge (P1 0)
constexpr uint16_t kSwOk = 0x9000;
constexpr uint16_t kSwWaitButton = 0xF321;
constexpr uint16_t kSwSecureMessaging = 0xF526;
constexpr uint16_t kSwNotLoggedIn = 0x6982;

size_t CountIf(const std::vector<DecodedCommand>& commands,
               const std::function<bool(const DecodedCommand&)>& is)
{
    return static_cast<size_t>(std::count_if(commands.begin(), commands.end(), is));
}

std::function<bool(const DecodedCommand&)> Answered(uint16_t sw)
{
    return [sw](const DecodedCommand& c) { return c.sw == sw; };
}

// The confirmation or PIN window of this program.
HWND OwnDialog() { return uitest::FindOwnWindow(L"#32770"); }

struct ButtonRig : TokenRig {
    explicit ButtonRig(bool button = true, uint8_t userTries = 6)
        : TokenRig(yent::sim::TokenConfig{
              .kind = yent::sim::TokenKind::Sm2Sm4, .button = button, .userTries = userTries})
    {
        EXPECT_EQ(Open(), S_OK);
        dialogObject = std::make_unique<CDialogObject>(context.get());
        callback.SKFObject = dialogObject.get();
    }

    // Wrong PINs until every further verification waits for the touch.
    void RequireTouchForVerification()
    {
        for (unsigned i = 0; i < token->Config().buttonAfterFailures; ++i) {
            const HRESULT wrong =
                dialogObject->VerifyPIN(yent::test::kUserPinType, kWrongPin, sizeof kWrongPin - 1, &callback);
            EXPECT_EQ(wrong & ~0xF, KV_ERR_PIN_INCORRECT) << "a wrong PIN is not refused as one";
        }
    }

    HRESULT Verify(const char* pin = kUserPin)
    {
        return dialogObject->VerifyAndProtectPIN(strlen(pin), yent::test::kUserPinType, dialogObject.get(),
                                                 pin);
    }

    HRESULT Change(const char* oldPin, size_t oldLength)
    {
        return dialogObject->ChangePIN(yent::test::kUserPinType, oldPin, oldLength, kNewPin,
                                       sizeof kNewPin - 1, &callback);
    }

    // An SM2 signature key, the user logged in.
    std::unique_ptr<CAsymKeyObject> SignatureKey()
    {
        EXPECT_EQ(Verify(), S_OK);
        EXPECT_EQ(op->CreateContainer(kContainer), S_OK);
        EXPECT_EQ(op->GenerateKeyPair(kContainer, KV_KEY_SIGNATURE, KV_ALG_SM2, nullptr), S_OK);
        BYTE algorithm = 0;
        CAsymKeyObject* key = nullptr;
        EXPECT_EQ(op->GetUserKey(kContainer, KV_KEY_SIGNATURE, &algorithm, &key), S_OK);
        return std::unique_ptr<CAsymKeyObject>(key);
    }

    HRESULT Sign(CAsymKeyObject* key, BYTE (&signature)[64], ULONG& length)
    {
        length = sizeof signature;
        return CAsymKeyObjectYent::PrikeySign(&callback, key, kDigest, sizeof kDigest, signature, &length);
    }

    std::unique_ptr<CDialogObject> dialogObject;
    SKF_CALLBACK_CONTEXT callback;
};

// Works the confirmation window from another thread while this thread waits in it.
class WindowUser {
public:
    explicit WindowUser(std::function<void(HWND dialog, HWND timer)> act)
        : m_thread([act] {
              HWND dialog = nullptr;
              if (uitest::WaitFor([&] {
                      return (dialog = OwnDialog()) != nullptr && IsWindowVisible(dialog) &&
                             GetForegroundWindow() == dialog;
                  })) {
                  act(dialog, uitest::FindOwnWindow(CPlainWindow::kClassName));
              } else {
                  ADD_FAILURE() << "no confirmation window";
              }
          })
    {}
    ~WindowUser() { m_thread.join(); }
    WindowUser(const WindowUser&) = delete;
    WindowUser& operator=(const WindowUser&) = delete;

private:
    std::thread m_thread;
};

void ClickCancelLink(HWND dialog, HWND) { uitest::Click(GetDlgItem(dialog, IDC_CONFIRM_CANCEL)); }

// The countdown's ticks, queued at once instead of once a second. Posted as the platform's own
// ticks are: the window's thread stops reading messages while it waits for the worker to end.
void RunCountdownOut(HWND, HWND timer)
{
    for (int tick = 0; tick <= COperationConfirmDlg::kCountdownSeconds; ++tick) {
        PostMessageW(timer, WM_TIMER, CWinHidden::kTimerId, 0);
    }
}

TEST(ButtonFlow, EachOperationWaitsAndSucceedsOnTheTouch)
{
    {
        SCOPED_TRACE("verification");
        ButtonRig rig;
        rig.RequireTouchForVerification();
        rig.token->SetButtonMode(ButtonMode::AutoPress, 2);
        const size_t mark = rig.Mark();
        rig.bus.Clock().ClearSleeps();
        EXPECT_EQ(rig.Verify(), S_OK);
        EXPECT_EQ(rig.Record()->GetAuthCodeLen(), 16u) << "the verification's authorisation is kept";
        EXPECT_FALSE(rig.token->WaitingForButton());
        // The export's thread met the first wait; the worker paused before each further try.
        const size_t waits = CountIf(rig.CommandsSince(mark), Answered(kSwWaitButton));
        const auto sleeps = rig.bus.Clock().Sleeps();
        EXPECT_GE(waits, 2u);
        EXPECT_EQ(static_cast<size_t>(std::count(sleeps.begin(), sleeps.end(), kRetryPauseMs)), waits - 1);
    }
    {
        SCOPED_TRACE("PIN change");
        ButtonRig rig;
        rig.token->SetButtonMode(ButtonMode::AutoPress, 2);
        EXPECT_EQ(rig.Change(kUserPin, sizeof kUserPin - 1), S_OK);
        EXPECT_EQ(rig.Verify(kNewPin), S_OK) << "the new PIN holds";
    }
    {
        SCOPED_TRACE("signature");
        ButtonRig rig;
        const auto key = rig.SignatureKey();
        ASSERT_NE(key, nullptr);
        rig.token->SetButtonMode(ButtonMode::AutoPress, 2);
        BYTE signature[64] = {};
        ULONG length = 0;
        ASSERT_EQ(rig.Sign(key.get(), signature, length), S_OK);
        EXPECT_EQ(length, 64u);
        EXPECT_EQ(key->Verify(KV_ALG_SM3, kDigest, sizeof kDigest, signature, length), S_OK)
            << "a real signature";
    }
}

// The user's cancel and the countdown end the token's wait with one user-PIN status query; the
// token's own cancel and time-out end it without one, and reach the caller as the same codes.
TEST(ButtonFlow, EveryEndOfTheWaitStopsTheTokenAndGivesItsCode)
{
    const struct {
        const char* how;
        ButtonMode mode;
        std::function<void(HWND, HWND)> act;
        HRESULT expected;
        size_t statusQueries;
    } cases[] = {
        {"cancel link", ButtonMode::Manual, ClickCancelLink, SCARD_W_CANCELLED_BY_USER, 1},
        {"countdown", ButtonMode::Manual, RunCountdownOut, SCARD_E_TIMEOUT, 1},
        {"token's cancel", ButtonMode::Cancel, nullptr, SCARD_W_CANCELLED_BY_USER, 0},
        {"token's time-out", ButtonMode::Timeout, nullptr, SCARD_E_TIMEOUT, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        ButtonRig rig;
        const auto key = rig.SignatureKey();
        ASSERT_NE(key, nullptr);
        rig.token->SetButtonMode(c.mode, 2);
        BYTE signature[64] = {};
        ULONG length = 0;
        const size_t mark = rig.Mark();
        HRESULT result = S_OK;
        {
            // The token's own end comes without anyone at the window.
            std::optional<WindowUser> user;
            if (c.act) user.emplace(c.act);
            result = rig.Sign(key.get(), signature, length);
        }
        EXPECT_EQ(result, c.expected);
        EXPECT_FALSE(rig.token->WaitingForButton()) << "the token still waits for its button";
        EXPECT_TRUE(std::all_of(std::begin(signature), std::end(signature), [](BYTE b) { return b == 0; }))
            << "a signature was copied";
        const auto commands = rig.CommandsSince(mark);
        EXPECT_EQ(CountIf(commands,
                          [](const DecodedCommand& cmd) { return cmd.ins == kInsPinStatus && cmd.p2 == 1; }),
                  c.statusQueries);
        EXPECT_EQ(ConvertResultToSAR(result), c.expected == SCARD_E_TIMEOUT ? SAR_TIMEOUTERR : SAR_FAIL);
    }
}

// Stands between the bus and the token and breaks the reply to the worker's first try: the token
// has taken the command and still waits for its button, the host reads a failure. Either the
// status becomes a failure, the protected body kept (so the session goes on), or the body loses
// its last byte on the way (so the host never reads the counter the token chose next).
class BrokenFirstTry final : public yent::sim::FrameDevice {
public:
    enum class Break { Status, Body };
    BrokenFirstTry(std::shared_ptr<yent::sim::KurvToken> token, Break how)
        : m_token(std::move(token)), m_how(how)
    {}

    std::vector<uint8_t> Exchange(std::span<const uint8_t> frame) override
    {
        std::vector<uint8_t> reply = m_token->Exchange(frame);
        // The export's thread meets the first wait; the second sign command is the worker's.
        if (m_token->Decoded().back().ins != kInsSm2Sign || ++m_signs != 2) return reply;
        if (m_how == Break::Status) {
            reply[0] = 0x6F;
            reply[1] = 0x00;
        } else {
            reply.pop_back();
            const size_t data = reply.size() - 4;
            reply[2] = static_cast<uint8_t>(data >> 8);
            reply[3] = static_cast<uint8_t>(data);
        }
        return reply;
    }

private:
    std::shared_ptr<yent::sim::KurvToken> m_token;
    Break m_how;
    unsigned m_signs = 0;
};

// However a window ends without the touch, the token's wait ends with it: a touch that comes
// after the window has gone authorises no later command: the next signature command meets a
// wait of its own.
TEST(ButtonFlow, AWindowThatEndsWithoutATouchLeavesNoTouchBehind)
{
    enum class End { CancelLink, Countdown, FailedTry, LostReply, NoWindow };
    const struct {
        const char* how;
        End end;
        HRESULT expected;
    } cases[] = {
        {"cancel link", End::CancelLink, SCARD_W_CANCELLED_BY_USER},
        {"countdown", End::Countdown, SCARD_E_TIMEOUT},
        {"the worker's try fails", End::FailedTry, static_cast<HRESULT>(0x80006F00)},
        {"the reply to the worker's try is damaged", End::LostReply, static_cast<HRESULT>(0x800700EA)},
        {"no window", End::NoWindow, SCARD_W_CANCELLED_BY_USER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        ButtonRig rig;
        const auto key = rig.SignatureKey();
        ASSERT_NE(key, nullptr);
        rig.token->SetButtonMode(ButtonMode::Manual);
        if (c.end == End::FailedTry)
            rig.device->SetToken(std::make_shared<BrokenFirstTry>(rig.token, BrokenFirstTry::Break::Status));
        if (c.end == End::LostReply)
            rig.device->SetToken(std::make_shared<BrokenFirstTry>(rig.token, BrokenFirstTry::Break::Body));
        BYTE signature[64] = {};
        ULONG length = 0;
        HRESULT result = S_OK;
        if (c.end == End::NoWindow) {
            const HMODULE resources = g_hModule;
            g_hModule = GetModuleHandleW(L"kernel32.dll");  // holds no confirmation template
            result = rig.Sign(key.get(), signature, length);
            g_hModule = resources;
        } else {
            std::optional<WindowUser> user;
            if (c.end == End::CancelLink) user.emplace(ClickCancelLink);
            if (c.end == End::Countdown) user.emplace(RunCountdownOut);
            result = rig.Sign(key.get(), signature, length);
        }
        EXPECT_EQ(result, c.expected);
        EXPECT_FALSE(rig.token->WaitingForButton()) << "the token still waits for its button";

        rig.device->SetToken(rig.token);
        rig.token->PressButton();  // too late for the window that has gone
        length = sizeof signature;
        EXPECT_EQ(key->SignDigest(kDigest, sizeof kDigest, signature, &length), KV_ERR_WAIT_PRESS_BUTTON)
            << "a touch after the window authorised the next signature";
    }
}

// Stands between the bus and the token; once armed it holds the worker right after the token has
// completed the gated command, until the test lets it go.
class CompletionGate final : public yent::sim::FrameDevice {
public:
    CompletionGate(std::shared_ptr<yent::sim::KurvToken> token, uint8_t ins, uint8_t p1)
        : m_token(std::move(token)), m_ins(ins), m_p1(p1)
    {}
    ~CompletionGate() override
    {
        CloseHandle(m_completed);
        CloseHandle(m_release);
    }
    CompletionGate(const CompletionGate&) = delete;
    CompletionGate& operator=(const CompletionGate&) = delete;

    std::vector<uint8_t> Exchange(std::span<const uint8_t> frame) override
    {
        std::vector<uint8_t> reply = m_token->Exchange(frame);
        const auto decoded = m_token->Decoded();
        const DecodedCommand& last = decoded.back();
        if (last.ins == m_ins && last.p1 == m_p1 && last.sw == kSwOk && !m_fired.exchange(true)) {
            SetEvent(m_completed);
            // The bus is held meanwhile: the window's thread needs none of it to end.
            WaitForSingleObject(m_release, kPatienceMs);
        }
        return reply;
    }

    bool WaitCompleted() const { return WaitForSingleObject(m_completed, kPatienceMs) == WAIT_OBJECT_0; }
    void Release() const { SetEvent(m_release); }

private:
    std::shared_ptr<yent::sim::KurvToken> m_token;
    uint8_t m_ins;
    uint8_t m_p1;
    std::atomic<bool> m_fired{false};
    HANDLE m_completed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE m_release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
};

// The touch lands, the token completes the operation, and before the worker hears of it the
// user cancels or the countdown runs out. A changed PIN is reported as changed; a signature or a
// verification stays cancelled: the signature is not handed out, and the verification leaves no
// authorisation behind, so the next authorised command is refused until the PIN is verified again.
TEST(ButtonFlow, ACancelThatRacesACompletionReportsTheChangedPin)
{
    enum class Operation { Change, Sign, Verify };
    const struct {
        const char* how;
        Operation operation;
        std::function<void(HWND, HWND)> end;
        HRESULT expected;
    } cases[] = {
        {"PIN change, cancel link", Operation::Change, ClickCancelLink, S_OK},
        {"PIN change, countdown", Operation::Change, RunCountdownOut, S_OK},
        {"signature, cancel link", Operation::Sign, ClickCancelLink, SCARD_W_CANCELLED_BY_USER},
        {"verification, countdown", Operation::Verify, RunCountdownOut, SCARD_E_TIMEOUT},
        {"verification, cancel link", Operation::Verify, ClickCancelLink, SCARD_W_CANCELLED_BY_USER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        ButtonRig rig;
        std::unique_ptr<CAsymKeyObject> key;
        if (c.operation == Operation::Sign) key = rig.SignatureKey();
        if (c.operation == Operation::Verify) rig.RequireTouchForVerification();
        const auto gate =
            c.operation == Operation::Sign
                ? std::make_shared<CompletionGate>(rig.token, kInsSm2Sign, 0)
                : std::make_shared<CompletionGate>(
                      rig.token, c.operation == Operation::Change ? kInsChangePin : kInsVerifyPin, kP1Answer);
        rig.device->SetToken(gate);
        rig.token->SetButtonMode(ButtonMode::Manual);

        BYTE signature[64] = {};
        ULONG length = 0;
        HRESULT result = E_FAIL;
        {
            const WindowUser user([&](HWND dialog, HWND timer) {
                ASSERT_TRUE(uitest::WaitFor([&] { return rig.token->WaitingForButton(); }));
                rig.token->PressButton();
                const bool completed = gate->WaitCompleted();
                EXPECT_TRUE(completed) << "the token did not complete the operation";
                if (completed) c.end(dialog, timer);
                EXPECT_TRUE(uitest::WaitFor([&] { return rig.callback.Status.load() != 0; }));
                gate->Release();
            });
            switch (c.operation) {
                case Operation::Change:
                    result = rig.Change(kUserPin, sizeof kUserPin - 1);
                    break;
                case Operation::Sign:
                    result = rig.Sign(key.get(), signature, length);
                    break;
                case Operation::Verify:
                    result = rig.dialogObject->VerifyPIN(yent::test::kUserPinType, kUserPin,
                                                         sizeof kUserPin - 1, &rig.callback);
                    break;
            }
        }
        EXPECT_EQ(result, c.expected);
        EXPECT_NE(rig.callback.Status.load(), 0) << "the window's own end was first";
        if (c.operation == Operation::Change) {
            rig.token->SetButtonMode(ButtonMode::AutoPress, 0);
            EXPECT_EQ(rig.Verify(kNewPin), S_OK) << "the new PIN holds";
        }
        if (c.operation == Operation::Sign) {
            EXPECT_TRUE(
                std::all_of(std::begin(signature), std::end(signature), [](BYTE b) { return b == 0; }));
        }
        if (c.operation == Operation::Verify) {
            EXPECT_EQ(rig.Record()->GetAuthCodeLen(), 0u) << "the cancelled verification's code was kept";
            EXPECT_EQ(rig.op->CreateContainer(kContainer), KV_ERR_SECURITY_STATUS);
        }
    }
}

// A token without a button that answers "waiting for the button" all the same: the answer to a
// PIN verification comes back with that status.
class WaitingAnswer final : public yent::sim::FrameDevice {
public:
    explicit WaitingAnswer(std::shared_ptr<yent::sim::KurvToken> token) : m_token(std::move(token)) {}

    std::vector<uint8_t> Exchange(std::span<const uint8_t> frame) override
    {
        std::vector<uint8_t> reply = m_token->Exchange(frame);
        const DecodedCommand last = m_token->Decoded().back();
        if (last.ins == kInsVerifyPin && !last.data.empty()) reply = {0xF3, 0x21, 0x00, 0x00};
        return reply;
    }

private:
    std::shared_ptr<yent::sim::KurvToken> m_token;
};

TEST(ButtonFlow, ATokenWithoutAButtonGetsNoConfirmationWindow)
{
    ButtonRig rig(false);
    rig.device->SetToken(std::make_shared<WaitingAnswer>(rig.token));
    EXPECT_EQ(rig.Verify(), KV_ERR_WAIT_PRESS_BUTTON);
    EXPECT_EQ(rig.callback.Status.load(), 0) << "a confirmation ran";
    EXPECT_EQ(OwnDialog(), nullptr);
}

// A session that the token has lost is set up anew once, and the PIN operation sent again.
TEST(ButtonFlow, ALostSessionIsRenewedOnce)
{
    for (const bool change : {false, true}) {
        SCOPED_TRACE(change ? "PIN change" : "verification");
        ButtonRig rig;
        rig.token->SetButtonMode(ButtonMode::AutoPress, 0);
        ASSERT_EQ(rig.Verify(), S_OK);
        rig.token->DropSession();
        const size_t mark = rig.Mark();
        EXPECT_EQ(change ? rig.Change(kUserPin, sizeof kUserPin - 1) : rig.Verify(), S_OK);
        EXPECT_TRUE(rig.token->HasSession());
        EXPECT_EQ(CountIf(rig.CommandsSince(mark), Answered(kSwSecureMessaging)), 1u);
    }
}

TEST(ButtonFlow, AnOldPinTooLongIsRefusedBeforeAnyCommand)
{
    ButtonRig rig;
    const std::string tooLong(256, '1');
    const size_t mark = rig.Mark();
    EXPECT_EQ(rig.Change(tooLong.c_str(), tooLong.size()), static_cast<HRESULT>(SAR_PIN_LEN_RANGE));
    // Old and new together beyond what the operation record holds.
    const std::string fits(253, '1');  // 1 + 253 + 1 + 8 + 1 bytes: one too many
    EXPECT_EQ(rig.Change(fits.c_str(), fits.size()), static_cast<HRESULT>(SAR_PIN_LEN_RANGE));
    EXPECT_EQ(rig.Mark(), mark) << "no command went to the token";
}

// A signature that finds the user not logged in asks once for the PIN; the callback reads the
// user PIN status, shows no window and answers "not logged in", which ends the signature.
TEST(ButtonFlow, NotLoggedInAsksForThePinOnceWithoutAWindow)
{
    ButtonRig rig;
    const auto key = rig.SignatureKey();
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(rig.op->ClearAuthCode(), S_OK);
    const size_t mark = rig.Mark();
    BYTE signature[64] = {};
    ULONG length = 0;
    EXPECT_EQ(rig.Sign(key.get(), signature, length), KV_ERR_SECURITY_STATUS);
    const auto commands = rig.CommandsSince(mark);
    EXPECT_EQ(CountIf(commands, Answered(kSwNotLoggedIn)), 1u) << "the signature was sent once";
    EXPECT_EQ(CountIf(commands, [](const DecodedCommand& c) { return c.ins == kInsPinStatus && c.p2 == 1; }),
              1u);
    EXPECT_EQ(OwnDialog(), nullptr) << "no window";
}

// Asking for the PIN in the PIN dialog: the typed PIN is verified on the token; a cancel sends
// no verification; with no tries left no dialog is shown.
TEST(ButtonFlow, ThePinDialogFeedsTheVerification)
{
    const auto verifications = [](const ButtonRig& rig, size_t mark) {
        return CountIf(rig.CommandsSince(mark),
                       [](const DecodedCommand& c) { return c.ins == kInsVerifyPin && c.p1 == kP1Answer; });
    };
    const auto typist = [](bool confirm) {
        return std::thread([confirm] {
            HWND dialog = nullptr;
            if (!uitest::WaitFor([&] {
                    return (dialog = OwnDialog()) != nullptr && GetForegroundWindow() == dialog &&
                           CPasswordEdit::HookInstalled();
                })) {
                ADD_FAILURE() << "no PIN dialog";
                return;
            }
            const HWND field = GetDlgItem(dialog, IDC_PIN_EDIT);
            for (const char c : std::string(kUserPin)) uitest::Press(static_cast<WORD>(c));
            uitest::WaitFor([&] { return uitest::WindowText(field).size() == sizeof kUserPin - 1; });
            uitest::Click(GetDlgItem(dialog, confirm ? IDC_PIN_OK : IDC_PIN_CANCEL));
        });
    };
    for (const bool confirm : {true, false}) {
        SCOPED_TRACE(confirm ? "typed and confirmed" : "cancelled");
        ButtonRig rig;
        const size_t mark = rig.Mark();
        std::thread user = typist(confirm);
        EXPECT_EQ(rig.dialogObject->CheckUserPIN(TRUE), confirm ? S_OK : SCARD_W_CANCELLED_BY_USER);
        user.join();
        EXPECT_EQ(rig.Record()->GetAuthCodeLen(), confirm ? 16u : 0u);
        EXPECT_EQ(verifications(rig, mark), confirm ? 1u : 0u);
    }
    {
        SCOPED_TRACE("no tries left");
        ButtonRig rig(false, 1);
        EXPECT_NE(rig.op->VerifyPIN(yent::test::kUserPinType, kWrongPin, sizeof kWrongPin - 1), S_OK);
        EXPECT_EQ(rig.dialogObject->CheckUserPIN(TRUE), static_cast<HRESULT>(SAR_PIN_LOCKED));
        EXPECT_EQ(OwnDialog(), nullptr);
    }
}

TEST(ButtonFlow, OperationCallbackCodes)
{
    ButtonRig rig;
    SKF_CALLBACK_CONTEXT none;
    EXPECT_EQ(CDialogObject::SKFOperationCallback(CB_QUERY_STATUS, &none, nullptr), 0)
        << "status without object";
    none.Status = SCARD_E_TIMEOUT;
    EXPECT_EQ(CDialogObject::SKFOperationCallback(CB_QUERY_STATUS, &none, nullptr), SCARD_E_TIMEOUT);
    EXPECT_EQ(CDialogObject::SKFOperationCallback(CB_INIT_TOKEN_USER, &none, nullptr), KV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(CDialogObject::SKFOperationCallback(0, &none, nullptr), KV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(CDialogObject::SKFOperationCallback(CB_INPUT_PIN, &none, nullptr), KV_ERR_NO_CONTEXT);
    EXPECT_EQ(CDialogObject::SKFOperationCallback(CB_INPUT_PIN, nullptr, nullptr), KV_ERR_NULL_PARAM);

    KV_CALLBACK_CONTEXT record;
    record.Handle = rig.dialogObject.get();
    record.Code = 7;
    const size_t mark = rig.Mark();
    EXPECT_EQ(CYentOperator::WaitPressButton(&rig.callback.Status, &record), KV_ERR_BAD_FLAG);
    EXPECT_EQ(rig.Mark(), mark) << "no command";
}

// A confirmation window that cannot be made reports the operation as cancelled, and tells a
// worker to stop.
TEST(ButtonFlow, AConfirmationWithoutItsWindowIsCancelled)
{
    SKF_CALLBACK_CONTEXT callback;
    KV_CALLBACK_CONTEXT record;
    record.Code = CB_SIGN_HASH;
    const HMODULE resources = g_hModule;
    g_hModule = GetModuleHandleW(L"kernel32.dll");  // holds no confirmation template
    const HRESULT result = ShowConfirmDialog(&callback, &record, CB_SIGN_HASH);
    g_hModule = resources;
    EXPECT_EQ(result, SCARD_W_CANCELLED_BY_USER);
    EXPECT_EQ(callback.Status.load(), SCARD_W_CANCELLED_BY_USER);
}

// A window that cannot be made is traced under the function that asked for it, once.
TEST(ButtonFlow, AWindowThatCannotBeMadeIsTracedUnderTheDialogItServes)
{
    TokenRig rig(yent::sim::TokenConfig{});
    const yent::test::TraceProvider provider;
    ASSERT_EQ(rig.bus.Trace().Enable(TRACE_FLAG_ERROR, 4), ERROR_SUCCESS);
    SKF_CALLBACK_CONTEXT callback;
    KV_CALLBACK_CONTEXT record;
    record.Code = CB_SIGN_HASH;
    // With a module that holds none of the library's dialog templates, nor its pictures.
    const auto withoutTemplates = [](const std::function<HRESULT()>& show) {
        return [show] {
            const HMODULE resources = g_hModule;
            g_hModule = GetModuleHandleW(L"kernel32.dll");
            const HRESULT result = show();
            g_hModule = resources;
            return result;
        };
    };
    const yent::test::FailureCase cases[] = {
        {"the confirmation window",
         nullptr,
         withoutTemplates([&] { return ShowConfirmDialog(&callback, &record, CB_SIGN_HASH); }),
         {{"LoadImageFromResource", "FindResourceW", "YentPKCS11/Misc.cpp"},
          {"ShowConfirmDialog", "DialogBoxParamW", "YentPKCS11/OperationConfirmDlg.cpp"}}},
        {"the PIN dialog",
         nullptr,
         withoutTemplates([] {
             SecretBuffer pin;
             return ShowUserPinDialog(3, pin);
         }),
         {{"LoadImageFromResource", "FindResourceW", "YentPKCS11/Misc.cpp"},
          {"ShowUserPinDialog", "DialogBoxParamW", "YentPKCS11/PinDialog.cpp"},
          {"CInputPINDlg::GetPIN", "CHECK m_bClickOK", "YentPKCS11/PinDialog.cpp"},
          {"ShowUserPinDialog", "GetPIN", "core/DialogObject.cpp"}}},
    };
    yent::test::ExpectFailureLines(rig.bus, cases);
}

}  // namespace
