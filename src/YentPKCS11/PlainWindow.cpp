#include "YentPKCS11/PlainWindow.h"

#include "common/Module.h"

namespace {

HINSTANCE OwnModule() { return g_hModule ? g_hModule : GetModuleHandleW(nullptr); }

}  // namespace

CPlainWindow::~CPlainWindow() { Destroy(); }

bool CPlainWindow::Create()
{
    if (m_hWnd) return true;
    const HINSTANCE module = OwnModule();
    WNDCLASSEXW windowClass{};
    if (!GetClassInfoExW(module, kClassName, &windowClass)) {
        windowClass.cbSize = sizeof(windowClass);
        windowClass.lpfnWndProc = &CPlainWindow::WindowProc;
        windowClass.hInstance = module;
        windowClass.lpszClassName = kClassName;
        if (!RegisterClassExW(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
    }
    return CreateWindowExW(0, kClassName, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, module, this) !=
           nullptr;
}

void CPlainWindow::Destroy()
{
    if (m_hWnd) DestroyWindow(m_hWnd);
}

LRESULT CALLBACK CPlainWindow::WindowProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE) {
        auto* created =
            static_cast<CPlainWindow*>(reinterpret_cast<const CREATESTRUCTW*>(lParam)->lpCreateParams);
        created->m_hWnd = hWnd;
        SetWindowLongPtrW(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(created));
    }
    auto* window = reinterpret_cast<CPlainWindow*>(GetWindowLongPtrW(hWnd, GWLP_USERDATA));
    LRESULT result = 0;
    const bool handled = window && window->ProcessWindowMessage(hWnd, message, wParam, lParam, result);
    if (message == WM_NCDESTROY && window) {
        SetWindowLongPtrW(hWnd, GWLP_USERDATA, 0);
        window->m_hWnd = nullptr;
    }
    return handled ? result : DefWindowProcW(hWnd, message, wParam, lParam);
}
