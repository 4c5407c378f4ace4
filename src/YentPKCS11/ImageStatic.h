// The picture across the top of a dialog: a static control taken over to draw a GDI+ image at its
// natural size, clipped by the control. The dialog owns the image; the control only draws it.
#pragma once

#include "YentPKCS11/Misc.h"
#include "YentPKCS11/SubclassedControl.h"

class CImageStatic : public CSubclassedControl {
public:
    void SetImage(Gdiplus::Image* image) { m_image = image; }

protected:
    bool ProcessWindowMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam,
                              LRESULT& result) override;

private:
    void OnPaint(HWND hWnd);

    Gdiplus::Image* m_image = nullptr;
};
