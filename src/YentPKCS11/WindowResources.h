// Owners of the GDI objects the library's windows use, and the fonts the dialogs ask for.
#pragma once

#include <windows.h>

#include <memory>
#include <type_traits>

struct GdiObjectDelete {
    void operator()(HGDIOBJ object) const { DeleteObject(object); }
};
using FontPtr = std::unique_ptr<std::remove_pointer_t<HFONT>, GdiObjectDelete>;

inline constexpr int FONT_WEIGHT_BOLD = 700;
inline constexpr int FONT_WEIGHT_NORMAL = 400;

// A face of the dialogs ("微软雅黑") at the given height, -7 wide.
FontPtr MakeDialogFont(int height, int weight, bool underline);

// Sets the big and the small icon of a dialog from the library's module (nothing when absent).
void SetDialogIcon(HWND dialog, UINT iconId);
