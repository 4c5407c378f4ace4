#include "YentPKCS11/WindowResources.h"

#include "common/Module.h"

namespace {

constexpr int kFontWidth = -7;
constexpr wchar_t kDialogFace[] = L"\u5fae\u8f6f\u96c5\u9ed1";

}  // namespace

FontPtr MakeDialogFont(int height, int weight, bool underline)
{
    return FontPtr(CreateFontW(height, kFontWidth, 0, 0, weight, FALSE, underline ? TRUE : FALSE, FALSE,
                               DEFAULT_CHARSET, OUT_STRING_PRECIS, CLIP_CHARACTER_PRECIS, DEFAULT_QUALITY,
                               DEFAULT_PITCH, kDialogFace));
}

void SetDialogIcon(HWND dialog, UINT iconId)
{
    const HICON icon = LoadIconW(g_hModule, MAKEINTRESOURCEW(iconId));
    if (!icon) return;
    SendMessageW(dialog, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    SendMessageW(dialog, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
}
