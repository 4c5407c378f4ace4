// A plain top-level window of the library's own window class, never shown: the object is handed
// to the window at creation and kept in its GWLP_USERDATA slot.
#pragma once

#include <windows.h>

class CPlainWindow {
public:
    // The class name of every plain window of the library.
    static constexpr const wchar_t* kClassName = L"YentPlainWindow";

    CPlainWindow() = default;
    // Destroys the window when it still exists (on the thread that created it).
    virtual ~CPlainWindow();
    CPlainWindow(const CPlainWindow&) = delete;
    CPlainWindow& operator=(const CPlainWindow&) = delete;

    // Creates the window without parent; true when it exists afterwards.
    bool Create();
    void Destroy();
    HWND Window() const { return m_hWnd; }

protected:
    virtual bool ProcessWindowMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam,
                                      LRESULT& result) = 0;

private:
    static LRESULT CALLBACK WindowProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

    HWND m_hWnd = nullptr;
};
