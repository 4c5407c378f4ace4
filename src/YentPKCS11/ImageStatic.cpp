#include "YentPKCS11/ImageStatic.h"

bool CImageStatic::ProcessWindowMessage(HWND hWnd, UINT message, WPARAM, LPARAM, LRESULT& result)
{
    switch (message) {
        case WM_ERASEBKGND:
            // The picture covers the background: not erasing it keeps the picture from flickering.
            result = 1;
            return true;
        case WM_PAINT:
            OnPaint(hWnd);
            result = 0;
            return true;
        default:
            return false;
    }
}

void CImageStatic::OnPaint(HWND hWnd)
{
    PAINTSTRUCT paint{};
    const HDC dc = BeginPaint(hWnd, &paint);
    if (dc && m_image) {
        Gdiplus::Graphics graphics(dc);
        const INT width = static_cast<INT>(m_image->GetWidth());
        const INT height = static_cast<INT>(m_image->GetHeight());
        graphics.DrawImage(m_image, Gdiplus::Rect(0, 0, width, height), 0, 0, width, height,
                           Gdiplus::UnitPixel);
    }
    EndPaint(hWnd, &paint);
}
