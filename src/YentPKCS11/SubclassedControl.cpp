#include "YentPKCS11/SubclassedControl.h"

namespace {

constexpr wchar_t kObjectProperty[] = L"YentSubclassedControl";

}  // namespace

CSubclassedControl::~CSubclassedControl() { Detach(); }

bool CSubclassedControl::Attach(HWND dialog, int itemId)
{
    if (m_hWnd) return false;
    const HWND control = GetDlgItem(dialog, itemId);
    if (!control || GetPropW(control, kObjectProperty)) return false;
    if (!SetPropW(control, kObjectProperty, this)) return false;
    SetLastError(0);
    const auto previous = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(
        control, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CSubclassedControl::WindowProc)));
    if (!previous && GetLastError() != 0) {
        RemovePropW(control, kObjectProperty);
        return false;
    }
    m_hWnd = control;
    m_original = previous;
    return true;
}

void CSubclassedControl::Detach()
{
    if (!m_hWnd) return;
    SetWindowLongPtrW(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_original));
    RemovePropW(m_hWnd, kObjectProperty);
    m_hWnd = nullptr;
}

LRESULT CSubclassedControl::CallOriginal(UINT message, WPARAM wParam, LPARAM lParam)
{
    return CallWindowProcW(m_original, m_hWnd, message, wParam, lParam);
}

LRESULT CALLBACK CSubclassedControl::WindowProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* control = static_cast<CSubclassedControl*>(GetPropW(hWnd, kObjectProperty));
    if (!control) return DefWindowProcW(hWnd, message, wParam, lParam);

    LRESULT result = 0;
    if (control->ProcessWindowMessage(hWnd, message, wParam, lParam, result)) return result;
    if (message == WM_NCDESTROY) {
        // The window goes: hand it back before its last message reaches its own procedure.
        const WNDPROC original = control->m_original;
        control->Detach();
        return CallWindowProcW(original, hWnd, message, wParam, lParam);
    }
    return control->CallOriginal(message, wParam, lParam);
}
