// A control of a dialog taken over by the library: its window procedure is replaced, the object
// is found through a window property, and every message it does not handle goes to the control's
// own procedure.
#pragma once

#include <windows.h>

class CSubclassedControl {
public:
    CSubclassedControl() = default;
    // Gives the control its own procedure back when its window still exists.
    virtual ~CSubclassedControl();
    CSubclassedControl(const CSubclassedControl&) = delete;
    CSubclassedControl& operator=(const CSubclassedControl&) = delete;

    // Takes over item itemId of dialog. False when it is missing or cannot be taken over; an
    // attached control is never attached a second time (false as well).
    bool Attach(HWND dialog, int itemId);

    HWND Window() const { return m_hWnd; }

protected:
    virtual bool ProcessWindowMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam,
                                      LRESULT& result) = 0;
    // The control's own handling of a message.
    LRESULT CallOriginal(UINT message, WPARAM wParam, LPARAM lParam);

private:
    static LRESULT CALLBACK WindowProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);
    void Detach();

    HWND m_hWnd = nullptr;
    WNDPROC m_original = nullptr;
};
