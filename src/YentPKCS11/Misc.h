// Pictures of the library's own resources: GDI+ start-up for a dialog, and loading a PNG from the
// module or from a block of image file data.
#pragma once

#include <windows.h>

#include <cstddef>
#include <memory>

// GDI+ headers use these without including them.
#include <algorithm>
namespace Gdiplus {
using std::max;
using std::min;
}  // namespace Gdiplus
#include <gdiplus.h>

// GDI+ for the life of one dialog: started on construction, shut down on destruction. Every image
// made while it runs must be gone before it ends.
class CGdiplusSession {
public:
    CGdiplusSession();
    ~CGdiplusSession();
    CGdiplusSession(const CGdiplusSession&) = delete;
    CGdiplusSession& operator=(const CGdiplusSession&) = delete;

private:
    Gdiplus::GdiplusStartupInput m_input;
    ULONG_PTR m_token = 0;
};

using ImagePtr = std::unique_ptr<Gdiplus::Image>;

// Makes an image from image file data. The image keeps its own copy of the data, so the caller's
// block may go at once. E_INVALIDARG for no data, E_POINTER when no image object could be made;
// an image whose decoding failed still counts as loaded and draws nothing.
HRESULT LoadImageFromData(ImagePtr& image, size_t size, const void* data);

// Loads resource id of type "PNG" from module through LoadImageFromData.
HRESULT LoadImageFromResource(HMODULE module, UINT id, ImagePtr& image);
