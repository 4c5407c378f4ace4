// Runs the example caller, unchanged, against a simulated token: a stand-in USB bus with one
// simulated SM2 token with a touch button plugged in, the DLL loaded with its platform calls
// served by that bus, and a watcher that touches the button once the confirmation window shows.
//
// The example is built into this program as it is. Its calls go through import slots, as in any
// program linked with the import library; here this launcher fills those slots from the DLL it
// loaded through the bus, where the Windows loader would fill them from the DLL it loaded.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "DemoImportSlots.h"
#include "sim/bus/Bus.h"
#include "sim/token/IssuedDevice.h"
#include "sim/token/KurvToken.h"

extern "C" int yent_example_main(int argc, char** argv);

namespace {

using namespace std::chrono_literals;

constexpr auto kWatchInterval = 50ms;
constexpr auto kWindowWaitLimit = 60s;

BOOL CALLBACK FindVisibleWindow(HWND window, LPARAM found)
{
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process != GetCurrentProcessId() || !IsWindowVisible(window)) return TRUE;
    *reinterpret_cast<bool*>(found) = true;
    return FALSE;
}

bool ConfirmationWindowShown()
{
    bool found = false;
    EnumWindows(FindVisibleWindow, reinterpret_cast<LPARAM>(&found));
    return found;
}

// Touches the button whenever the token waits for it and a window of ours is on the screen.
class ButtonWatcher {
public:
    explicit ButtonWatcher(yent::sim::KurvToken& token) : m_token(token), m_thread([this] { Watch(); }) {}
    ~ButtonWatcher()
    {
        m_stop = true;
        m_thread.join();
    }
    ButtonWatcher(const ButtonWatcher&) = delete;
    ButtonWatcher& operator=(const ButtonWatcher&) = delete;

    unsigned Touches() const { return m_touches; }

private:
    void Watch()
    {
        auto waitingSince = std::chrono::steady_clock::time_point{};
        while (!m_stop) {
            std::this_thread::sleep_for(kWatchInterval);
            if (!m_token.WaitingForButton()) {
                waitingSince = {};
                continue;
            }
            const auto now = std::chrono::steady_clock::now();
            if (waitingSince == std::chrono::steady_clock::time_point{}) waitingSince = now;
            if (ConfirmationWindowShown()) {
                std::printf("        simulator: the confirmation window is up; touching the button\n");
                std::fflush(stdout);
                m_token.PressButton();
                ++m_touches;
            } else if (now - waitingSince > kWindowWaitLimit) {
                std::printf("        simulator: the token waits, but no confirmation window came up\n");
                std::fflush(stdout);
                waitingSince = now;
            }
        }
    }

    yent::sim::KurvToken& m_token;
    std::atomic<bool> m_stop{false};
    std::atomic<unsigned> m_touches{0};
    std::thread m_thread;
};

}  // namespace

int main(int argc, char** argv)
{
    std::printf(
        "Demo: no hardware here. A simulated SM2 token with a touch button is plugged into a\n"
        "stand-in USB bus, and YentSKF.dll is loaded with its platform calls served by that bus.\n\n");
    std::fflush(stdout);

    yent::sim::Bus bus;
    auto token = std::make_shared<yent::sim::KurvToken>(
        yent::sim::TokenConfig{.kind = yent::sim::TokenKind::Sm2Sm4, .button = true});
    token->SetButtonMode(yent::sim::ButtonMode::Manual);
    bus.Plug(yent::sim::IssuedHidDevice(token, yent::sim::IssuedHidPath("7&1d2c3b4a&0"),
                                        yent::sim::kButtonTokenReportLength));

    HMODULE dll = bus.LoadLibraryRedirected(L"YentSKF.dll");
    if (dll == nullptr) {
        std::printf("cannot load YentSKF.dll (error %lu)\n", GetLastError());
        return 1;
    }
    if (!yent::demo::FillImportSlots(dll)) {
        FreeLibrary(dll);
        return 1;
    }

    // The simulated token's user PIN, given to the example as its argument.
    std::string pin = token->Config().userPin;
    char* exampleArgs[] = {argv[0], pin.data(), nullptr};
    int status = 1;
    unsigned touches = 0;
    {
        ButtonWatcher watcher(*token);
        status = yent_example_main(2, exampleArgs);
        touches = watcher.Touches();
    }
    FreeLibrary(dll);
    if (touches == 0) {
        std::printf("the button was never touched: the signature did not ask for it\n");
        status = 1;
    }
    (void)argc;
    return status;
}
