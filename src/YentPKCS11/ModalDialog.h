// A modal dialog run from a template of the library's own module: the dialog procedure finds its
// object through the window's DWLP_USER slot, so no code is generated at run time.
#pragma once

#include <windows.h>

#include <atomic>

class CModalDialog {
public:
    CModalDialog() = default;
    virtual ~CModalDialog() = default;
    CModalDialog(const CModalDialog&) = delete;
    CModalDialog& operator=(const CModalDialog&) = delete;

    // Runs the dialog and returns its end value, or -1 when the window could not be created.
    // WM_INITDIALOG receives initParam as its lParam.
    INT_PTR DoModal(HINSTANCE module, UINT templateId, HWND owner, LPARAM initParam = 0);

    // The dialog's window while it exists, else NULL; safe to read from any thread.
    HWND Window() const { return m_hWnd.load(); }

protected:
    // Handles a message: returns true with result set, or false for the default dialog handling.
    virtual bool ProcessWindowMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam,
                                      LRESULT& result) = 0;

    // Ends the modal run with value; only on the dialog's own thread.
    void EndDialog(INT_PTR value);

private:
    static INT_PTR CALLBACK DialogProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

    std::atomic<HWND> m_hWnd{nullptr};
};

// Centres window over another window, or on the screen's work area when over is NULL or hidden.
void CenterWindowOver(HWND window, HWND over);

// Loads a string of the library's module into buffer (empty when it is missing).
void LoadModuleString(UINT id, wchar_t* buffer, int capacity);
