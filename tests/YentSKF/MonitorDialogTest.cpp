// The device-event window: notifications are sent to it as the platform sends them.
#include <windows.h>

#include <dbt.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "YentSKF/MonitorThreadDlg.h"
#include "common/Provisioned.h"
#include "common/Trace.h"
#include "sim/bus/Bus.h"
#include "tests/YentPKCS11/UiTestSupport.h"

namespace {

using namespace std::chrono_literals;
using uitest::WaitFor;

std::wstring TokenName(const wchar_t* vidTag = L"VID_", const wchar_t* pidTag = L"PID_",
                       uint16_t vid = yent::provisioned::kVendorId,
                       uint16_t pid = yent::provisioned::kProductId)
{
    wchar_t name[128];
    swprintf(name, 128,
             L"\\\\?\\hid#%ls%04x&%ls%04x#7&1a2b3c4d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}", vidTag,
             vid, pidTag, pid);
    return name;
}

// The token's ids with nothing after the product id.
std::wstring ExactIds()
{
    wchar_t name[64];
    swprintf(name, 64, L"HID\\VID_%04X&PID_%04X", yent::provisioned::kVendorId,
             yent::provisioned::kProductId);
    return name;
}

// A device-interface notification as the platform builds it: the name follows the header.
std::vector<uint8_t> Notification(const std::wstring& name, DWORD type = DBT_DEVTYP_DEVICEINTERFACE)
{
    const size_t size =
        offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (name.size() + 1) * sizeof(wchar_t);
    std::vector<uint8_t> bytes(size);
    auto* notification = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(bytes.data());
    notification->dbcc_size = static_cast<DWORD>(size);
    notification->dbcc_devicetype = type;
    wmemcpy(notification->dbcc_name, name.c_str(), name.size() + 1);
    return bytes;
}

void Notify(HWND window, WPARAM event, std::vector<uint8_t>& notification)
{
    SendMessageW(window, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(notification.data()));
}

struct Wait {
    INT_PTR end = -2;
    std::string name;
    ULONG size = 0xDEAD;
};

// Waits on this thread while drive sends the window its messages from another; the name goes
// into a buffer of capacity bytes, or capacity 0 asks for its size only.
Wait RunWait(const std::function<void(HWND, CMonitorThreadDlg&)>& drive, size_t capacity = DEV_NAME_CAPACITY)
{
    CMonitorThreadDlg monitor;
    std::thread driver([&] {
        HWND window = nullptr;
        if (WaitFor([&] { return (window = monitor.Window()) != nullptr; })) drive(window, monitor);
        if (!WaitFor([&] { return monitor.Window() == nullptr; }, 10s)) {
            ADD_FAILURE() << "the wait did not end";
            monitor.CloseDialog();
        }
    });
    Wait wait;
    std::vector<char> buffer(capacity);
    wait.end = monitor.GetDevEvent(capacity ? buffer.data() : nullptr, capacity, &wait.size);
    if (capacity) wait.name.assign(buffer.data(), strnlen(buffer.data(), capacity));
    driver.join();
    return wait;
}

std::string Narrow(const std::wstring& wide) { return std::string(wide.begin(), wide.end()); }
std::string Upper(std::string s)
{
    for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(DeviceEventWindow, ATokensArrivalEndsItOtherDevicesDoNot)
{
    const std::wstring token = TokenName(L"vid_", L"pid_");
    const Wait wait = RunWait([&](HWND window, CMonitorThreadDlg&) {
        auto other = Notification(TokenName(L"VID_", L"PID_", 0x046D, 0xC52B));
        auto volume = Notification(token, DBT_DEVTYP_VOLUME);
        auto ours = Notification(token);
        Notify(window, DBT_DEVICEARRIVAL, other);
        Notify(window, DBT_DEVICEARRIVAL, volume);
        Notify(window, DBT_DEVNODES_CHANGED, ours);
        EXPECT_TRUE(IsWindow(window)) << "another device, another device type or event ended the wait";
        Notify(window, DBT_DEVICEARRIVAL, ours);
    });
    EXPECT_EQ(wait.end, DEV_EVENT_ARRIVAL);
    EXPECT_EQ(wait.name, Upper(Narrow(token)));
    EXPECT_EQ(wait.size, token.size() + 1);
}

TEST(DeviceEventWindow, ARemovalEndsItWithTwo)
{
    const std::wstring token = TokenName();
    const Wait wait = RunWait([&](HWND window, CMonitorThreadDlg&) {
        auto ours = Notification(token);
        Notify(window, DBT_DEVICEREMOVECOMPLETE, ours);
    });
    EXPECT_EQ(wait.end, DEV_EVENT_REMOVAL);
    EXPECT_EQ(wait.name, Upper(Narrow(token)));
}

TEST(DeviceEventWindow, CloseDialogEndsItWithZeroAndNoName)
{
    const Wait wait = RunWait([](HWND, CMonitorThreadDlg& monitor) { monitor.CloseDialog(); });
    EXPECT_EQ(wait.end, DEV_EVENT_CLOSED);
    EXPECT_EQ(wait.size, 0xDEADu) << "no name: the size is left alone";
    EXPECT_TRUE(wait.name.empty());
}

// Its handlers trace their entry and exit as the other windows' do; painting does not.
TEST(DeviceEventWindow, HandlersWriteEnterAndLeaveLines)
{
    static constexpr int kEnter = 10;
    static constexpr int kLeave = 11;
    yent::sim::Bus bus;
    yent::trace::Attach();
    ASSERT_EQ(bus.Trace().Enable(TRACE_FLAG_ENTER_LEAVE, 4), 0u);
    const auto lines = [&] {
        std::vector<std::pair<int, std::wstring>> seen;
        for (const auto& record : bus.Trace().Records())
            seen.emplace_back(record.messageNumber, record.WideArg(0));
        bus.Trace().ClearRecords();
        return seen;
    };
    const auto scope = [](const wchar_t* name) {
        return std::vector<std::pair<int, std::wstring>>{{kEnter, name}, {kLeave, name}};
    };
    auto expected = scope(L"CMonitorThreadDlg::OnInitDialog");

    // Sent, not posted: the window handles it once its initialisation is done, so that the close
    // reaches its handler and not the initialisation's own check for an early close.
    RunWait([](HWND window, CMonitorThreadDlg&) {
        RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
        SendMessageW(window, WM_CLOSE, 0, 0);
    });
    const auto closed = scope(L"CMonitorThreadDlg::OnClose");
    expected.insert(expected.end(), closed.begin(), closed.end());
    EXPECT_EQ(lines(), expected);

    const std::wstring token = TokenName();
    RunWait([&](HWND window, CMonitorThreadDlg&) {
        auto ours = Notification(token);
        Notify(window, DBT_DEVICEARRIVAL, ours);
    });
    expected = scope(L"CMonitorThreadDlg::OnInitDialog");
    const auto changed = scope(L"CMonitorThreadDlg::OnDeviceChange");
    expected.insert(expected.end(), changed.begin(), changed.end());
    EXPECT_EQ(lines(), expected);
    yent::trace::Detach();
}

TEST(DeviceEventWindow, ACloseBeforeTheWindowExistsStillEndsTheWait)
{
    CMonitorThreadDlg monitor;
    monitor.CloseDialog();
    ULONG size = 7;
    EXPECT_EQ(monitor.GetDevEvent(nullptr, 0, &size), DEV_EVENT_CLOSED);
    EXPECT_EQ(size, 7u);
}

TEST(DeviceEventWindow, AnOverLongNameIsCutToTheDeviceNameAndOverrunsNothing)
{
    const std::wstring token = TokenName() + std::wstring(400, L'x');
    const Wait wait = RunWait([&](HWND window, CMonitorThreadDlg&) {
        auto ours = Notification(token);
        Notify(window, DBT_DEVICEARRIVAL, ours);
    });
    EXPECT_EQ(wait.end, DEV_EVENT_ARRIVAL);
    EXPECT_EQ(wait.name, Upper(Narrow(token.substr(0, DEV_NAME_CAPACITY - 1))));
    EXPECT_EQ(wait.size, DEV_NAME_CAPACITY);
}

// Under the double-byte code page 936 a Chinese character takes two bytes: a name of 250
// characters does not fit 260 bytes. This suite runs in a process whose ANSI code page is 936.
TEST(DeviceEventWindowCodePage936, ANameCutToTheBufferEndsAtAWholeCharacter)
{
    ASSERT_EQ(GetACP(), 936u) << "run with LC_ALL=zh_CN.UTF-8, which gives Wine ANSI code page 936";
    const std::wstring ids = TokenName();
    // The room after the ids is odd, so a cut at the last byte would split a character.
    const size_t room = DEV_NAME_CAPACITY - 1 - ids.size();
    ASSERT_EQ(room % 2, 1u);
    const size_t chinese = 250 - ids.size();
    const std::wstring token = ids + std::wstring(chinese, L'\u4EE4');
    std::string gbk;
    for (size_t i = 0; i < chinese; ++i) gbk += "\xC1\xEE";  // U+4EE4 in code page 936
    const std::string whole = Upper(Narrow(ids)) + gbk;

    const struct {
        size_t capacity;
        std::string name;
        ULONG size;
    } cases[] = {
        {DEV_NAME_CAPACITY, whole.substr(0, ids.size() + room - 1), static_cast<ULONG>(ids.size() + room)},
        {DEV_NAME_ANSI_CAPACITY, whole, static_cast<ULONG>(whole.size() + 1)},
        {0, "", static_cast<ULONG>(whole.size() + 1)},  // no buffer: the size of the whole name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capacity);
        const Wait wait = RunWait(
            [&](HWND window, CMonitorThreadDlg&) {
                auto ours = Notification(token);
                Notify(window, DBT_DEVICEARRIVAL, ours);
            },
            c.capacity);
        EXPECT_EQ(wait.end, DEV_EVENT_ARRIVAL);
        EXPECT_EQ(wait.size, c.size);
        EXPECT_EQ(wait.name, c.name);
    }
}

// A character outside the Basic Multilingual Plane is two UTF-16 units: a cut never falls between
// them, though the first alone would fit as a default character.
TEST(DeviceEventWindowCodePage936, ACutNeverSplitsASurrogatePair)
{
    ASSERT_EQ(GetACP(), 936u) << "run with LC_ALL=zh_CN.UTF-8, which gives Wine ANSI code page 936";
    const std::wstring ids = TokenName();
    const std::wstring token = ids + L"\u4EE4\U0001F511\u4EE4";
    // Room for the ids, the first character and one byte more.
    const size_t capacity = ids.size() + 2 + 1 + 1;
    const Wait wait = RunWait(
        [&](HWND window, CMonitorThreadDlg&) {
            auto ours = Notification(token);
            Notify(window, DBT_DEVICEARRIVAL, ours);
        },
        capacity);
    EXPECT_EQ(wait.end, DEV_EVENT_ARRIVAL);
    EXPECT_EQ(wait.name, Upper(Narrow(ids)) + "\xC1\xEE");  // U+4EE4 in code page 936
    EXPECT_EQ(wait.size, static_cast<ULONG>(ids.size() + 2 + 1));
}

TEST(DeviceEventWindow, ANameIsReadNoFurtherThanItsNotification)
{
    // The notification claims to end before the ids: nothing of what follows it is read.
    const Wait wait = RunWait([&](HWND window, CMonitorThreadDlg& monitor) {
        auto cut = Notification(TokenName());
        reinterpret_cast<DEV_BROADCAST_HDR*>(cut.data())->dbch_size =
            offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + 10 * sizeof(wchar_t);
        Notify(window, DBT_DEVICEARRIVAL, cut);
        EXPECT_TRUE(IsWindow(window));
        monitor.CloseDialog();
    });
    EXPECT_EQ(wait.end, DEV_EVENT_CLOSED);
}

TEST(DeviceEventWindow, RecognisesTokenNames)
{
    const struct {
        std::wstring name;
        bool ours;
    } cases[] = {
        {TokenName(), true},
        {TokenName(L"Vid_", L"pId_"), true},
        {TokenName(L"VID_", L"PID_", yent::provisioned::kVendorId, 0x0001), false},
        {TokenName(L"VID_", L"PID_", 0x0001, yent::provisioned::kProductId), false},
        {L"USB\\VID_1234", false},
        {ExactIds(), false},  // exactly four characters after Pid_: refused
        {ExactIds() + L"&", true},
        {L"no ids at all", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CMonitorThreadDlg::CheckIsOurKey(c.name.c_str()) == S_OK, c.ours) << Narrow(c.name);
    }
    wchar_t pid[USB_ID_DIGITS + 1];
    wchar_t vid[USB_ID_DIGITS + 1];
    EXPECT_EQ(CMonitorThreadDlg::GetVidAndPidStr(pid, vid, nullptr), E_INVALIDARG);
    ASSERT_EQ(CMonitorThreadDlg::GetVidAndPidStr(pid, vid, L"x#pid_abcd&vid_1A2B&"), S_OK);
    EXPECT_STREQ(pid, L"abcd");
    EXPECT_STREQ(vid, L"1A2B");
}

}  // namespace
