#include "YentSKF/MonitorThreadDlg.h"

#include <cstddef>
#include <cwchar>
#include <cwctype>
#include <iterator>

#include "common/Module.h"
#include "common/Provisioned.h"
#include "common/Steps.h"
#include "resources/ResourceIds.h"

namespace {

// GUID_DEVINTERFACE_HID.
constexpr GUID kHidInterfaceClass = {
    0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
constexpr int kHexBase = 16;
constexpr wchar_t kVidTag[] = L"Vid_";
constexpr wchar_t kPidTag[] = L"Pid_";
constexpr size_t kTagLength = std::size(kVidTag) - 1;

// The first occurrence of tag in name, ignoring case.
const wchar_t* FindNoCase(const wchar_t* name, const wchar_t* tag)
{
    const size_t tagLength = wcslen(tag);
    for (const wchar_t* p = name; *p != L'\0'; ++p) {
        if (_wcsnicmp(p, tag, tagLength) == 0) return p;
    }
    return nullptr;
}

// The four characters that follow, when more than four follow.
bool CopyIdAfter(const wchar_t* digits, wchar_t (&id)[USB_ID_DIGITS + 1])
{
    if (wcsnlen(digits, USB_ID_DIGITS + 1) <= USB_ID_DIGITS) return false;
    wmemcpy(id, digits, USB_ID_DIGITS);
    id[USB_ID_DIGITS] = L'\0';
    return true;
}

// Bytes of the ANSI form of the first count characters of name, without a NUL.
size_t AnsiSize(const wchar_t* name, size_t count)
{
    const int bytes = WideCharToMultiByte(CP_ACP, WC_COMPOSITECHECK, name, static_cast<int>(count), nullptr,
                                          0, nullptr, nullptr);
    return bytes > 0 ? static_cast<size_t>(bytes) : 0;
}

// How many of the first length characters of name fit room bytes in their ANSI form, ending
// neither inside a surrogate pair nor inside a character of the code page.
size_t WholeCharactersFitting(const wchar_t* name, size_t length, size_t room)
{
    size_t count = length;
    while (count > 0 && (IS_LOW_SURROGATE(name[count]) || AnsiSize(name, count) > room)) --count;
    return count;
}

}  // namespace

CMonitorThreadDlg::CMonitorThreadDlg() : m_interfaceClass(kHidInterfaceClass) {}

INT_PTR CMonitorThreadDlg::GetDevEvent(char* buffer, size_t capacity, ULONG* size)
{
    const INT_PTR end = DoModal(g_hModule, IDD_DEVICE_MONITOR, GetActiveWindow());
    const size_t length = wcslen(m_deviceName);
    if (length == 0) return end;
    if (!buffer || capacity == 0) {
        if (!buffer && size) *size = static_cast<ULONG>(AnsiSize(m_deviceName, length) + 1);
        return end;
    }
    // Under a multi-byte code page the name can take more bytes than the buffer holds.
    const size_t count = WholeCharactersFitting(m_deviceName, length, capacity - 1);
    // No character that fits, or a failed conversion, leaves the name empty.
    const int written = WideCharToMultiByte(CP_ACP, WC_COMPOSITECHECK, m_deviceName, static_cast<int>(count),
                                            buffer, static_cast<int>(capacity - 1), nullptr, nullptr);
    buffer[written] = '\0';
    if (size) *size = static_cast<ULONG>(written + 1);
    return end;
}

void CMonitorThreadDlg::CloseDialog()
{
    m_closeRequested.store(true);
    if (const HWND window = Window()) PostMessageW(window, WM_CLOSE, 0, 0);
}

bool CMonitorThreadDlg::ProcessWindowMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam,
                                             LRESULT& result)
{
    result = 0;
    switch (message) {
        case WM_INITDIALOG:
            OnInitDialog(hWnd);
            result = TRUE;
            return true;
        case WM_CLOSE:
            OnClose();
            return true;
        case WM_DESTROY:
            if (m_hDevNotify) {
                UnregisterDeviceNotification(m_hDevNotify);
                m_hDevNotify = nullptr;
            }
            return true;
        case WM_DEVICECHANGE:
            OnDeviceChange(wParam, lParam);
            return true;
        case WM_PAINT:
            OnPaint(hWnd);
            return true;
        default:
            return false;
    }
}

void CMonitorThreadDlg::OnInitDialog(HWND hWnd)
{
    const yent::trace::Operation operationScope;
    const TraceHelper scope(L"CMonitorThreadDlg::OnInitDialog");
    CenterWindowOver(hWnd, GetWindow(hWnd, GW_OWNER));
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = m_interfaceClass;
    m_hDevNotify = RegisterDeviceNotificationW(hWnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    if (!m_hDevNotify) {
        // Without notifications only a close or a cancel ends the wait.
        KV_TRACE_FAILURE("RegisterDeviceNotification", "m_hDevNotify == NULL", E_FAIL);
    }
    // A CloseDialog that came before the window existed ends the wait now. The window handle is
    // published before this test, and CloseDialog sets its flag before it reads the handle, so
    // one of the two always sees the other.
    if (m_closeRequested.load()) EndDialog(DEV_EVENT_CLOSED);
}

void CMonitorThreadDlg::OnClose()
{
    const TraceHelper scope(L"CMonitorThreadDlg::OnClose");
    EndDialog(DEV_EVENT_CLOSED);
}

// The window stays hidden; painting writes no trace lines.
void CMonitorThreadDlg::OnPaint(HWND hWnd)
{
    PAINTSTRUCT paint{};
    BeginPaint(hWnd, &paint);
    ShowWindow(hWnd, SW_HIDE);
    EndPaint(hWnd, &paint);
}

void CMonitorThreadDlg::OnDeviceChange(WPARAM event, LPARAM data)
{
    const TraceHelper scope(L"CMonitorThreadDlg::OnDeviceChange");
    if (event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE) return;
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(data);
    if (!header || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return;

    // The name runs to the end of the notification; it is read no further than that, and no
    // more of it than the device name holds.
    constexpr size_t kNameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
    if (header->dbch_size <= kNameOffset) return;
    const auto* notification = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(data);
    const size_t available = (header->dbch_size - kNameOffset) / sizeof(wchar_t);
    const size_t length = wcsnlen(notification->dbcc_name, std::min(available, DEV_NAME_CAPACITY - 1));
    wchar_t name[DEV_NAME_CAPACITY] = {};
    wmemcpy(name, notification->dbcc_name, length);

    if (FAILED(CheckIsOurKey(name))) return;
    for (size_t i = 0; i < length; ++i) m_deviceName[i] = static_cast<wchar_t>(towupper(name[i]));
    m_deviceName[length] = L'\0';
    EndDialog(event == DBT_DEVICEARRIVAL ? DEV_EVENT_ARRIVAL : DEV_EVENT_REMOVAL);
}

HRESULT CMonitorThreadDlg::CheckIsOurKey(const wchar_t* name)
{
    const yent::trace::Operation operationScope;
    wchar_t pid[USB_ID_DIGITS + 1];
    wchar_t vid[USB_ID_DIGITS + 1];
    KV_FAIL_IF(FAILED(GetVidAndPidStr(pid, vid, name)), "GetVidAndPidStr", E_FAIL);
    const bool bMatch = wcstol(pid, nullptr, kHexBase) == yent::provisioned::kProductId &&
                        wcstol(vid, nullptr, kHexBase) == yent::provisioned::kVendorId;
    KV_FAIL_IF(bMatch == FALSE, "Check match", E_FAIL);
    return KV_ERR_OK;
}

HRESULT CMonitorThreadDlg::GetVidAndPidStr(wchar_t (&pid)[USB_ID_DIGITS + 1],
                                           wchar_t (&vid)[USB_ID_DIGITS + 1], const wchar_t* name)
{
    const yent::trace::Operation operationScope;
    KV_FAIL_IF(!name, "Check pswzDBCCName", E_INVALIDARG);
    KV_TRACE_NOTE(name, KV_ERR_OK);
    const wchar_t* pwszFirst = FindNoCase(name, kVidTag);
    KV_FAIL_IF(pwszFirst == NULL, "Check pswzDBCCName Vid_", E_INVALIDARG);
    KV_FAIL_IF(!CopyIdAfter(pwszFirst + kTagLength, vid), "Check pswzDBCCName Vid_ &", E_INVALIDARG);
    // The product id is looked for from the start of the name again.
    pwszFirst = FindNoCase(name, kPidTag);
    KV_FAIL_IF(pwszFirst == NULL, "Check pswzDBCCName Pid_", E_INVALIDARG);
    KV_FAIL_IF(!CopyIdAfter(pwszFirst + kTagLength, pid), "Check pswzDBCCName Pid_ &", E_INVALIDARG);
    return KV_ERR_OK;
}
