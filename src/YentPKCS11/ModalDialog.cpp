#include "YentPKCS11/ModalDialog.h"

#include "common/Module.h"

namespace {

// What DialogBoxParamW carries to WM_INITDIALOG: the object and the caller's own parameter.
struct DialogStart {
    CModalDialog* dialog;
    LPARAM initParam;
};

// Messages whose result a dialog procedure returns itself instead of through DWLP_MSGRESULT.
bool ReturnsResultDirectly(UINT message)
{
    switch (message) {
        case WM_INITDIALOG:
        case WM_CTLCOLORMSGBOX:
        case WM_CTLCOLOREDIT:
        case WM_CTLCOLORLISTBOX:
        case WM_CTLCOLORBTN:
        case WM_CTLCOLORDLG:
        case WM_CTLCOLORSCROLLBAR:
        case WM_CTLCOLORSTATIC:
        case WM_COMPAREITEM:
        case WM_VKEYTOITEM:
        case WM_CHARTOITEM:
        case WM_QUERYDRAGICON:
            return true;
        default:
            return false;
    }
}

}  // namespace

INT_PTR CModalDialog::DoModal(HINSTANCE module, UINT templateId, HWND owner, LPARAM initParam)
{
    DialogStart start{this, initParam};
    return DialogBoxParamW(module, MAKEINTRESOURCEW(templateId), owner, DialogProc,
                           reinterpret_cast<LPARAM>(&start));
}

void CModalDialog::EndDialog(INT_PTR value)
{
    const HWND window = m_hWnd.load();
    if (window) ::EndDialog(window, value);
}

INT_PTR CALLBACK CModalDialog::DialogProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* dialog = reinterpret_cast<CModalDialog*>(GetWindowLongPtrW(hWnd, DWLP_USER));
    if (message == WM_INITDIALOG) {
        const auto* start = reinterpret_cast<const DialogStart*>(lParam);
        dialog = start->dialog;
        SetWindowLongPtrW(hWnd, DWLP_USER, reinterpret_cast<LONG_PTR>(dialog));
        dialog->m_hWnd.store(hWnd);
        lParam = start->initParam;
    }
    // Messages before WM_INITDIALOG (WM_SETFONT and the like) get the default handling.
    if (!dialog) return FALSE;

    LRESULT result = 0;
    const bool handled = dialog->ProcessWindowMessage(hWnd, message, wParam, lParam, result);
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrW(hWnd, DWLP_USER, 0);
        dialog->m_hWnd.store(nullptr);
    }
    if (!handled) return FALSE;
    if (ReturnsResultDirectly(message)) return static_cast<INT_PTR>(result);
    SetWindowLongPtrW(hWnd, DWLP_MSGRESULT, result);
    return TRUE;
}

void CenterWindowOver(HWND window, HWND over)
{
    RECT own{};
    if (!GetWindowRect(window, &own)) return;
    RECT area{};
    if (!over || !IsWindowVisible(over) || !GetWindowRect(over, &area)) {
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    }
    const int width = own.right - own.left;
    const int height = own.bottom - own.top;
    const int x = area.left + ((area.right - area.left) - width) / 2;
    const int y = area.top + ((area.bottom - area.top) - height) / 2;
    SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void LoadModuleString(UINT id, wchar_t* buffer, int capacity)
{
    if (capacity <= 0) return;
    buffer[0] = L'\0';
    LoadStringW(g_hModule, id, buffer, capacity);
}
