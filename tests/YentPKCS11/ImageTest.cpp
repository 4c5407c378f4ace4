// Loading the pictures of the library's resources.
#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

#include "YentPKCS11/Misc.h"
#include "common/Module.h"
#include "resources/ResourceIds.h"

namespace {

// Loads pictures from memory and from the module's resources, checking the error code and the
// untouched pointer on failure, and the size and drawn pixels on success. The fixture's GDI+
// session starts before each test body and ends after the body's local images are released.
class ImageTest : public testing::Test {
protected:
    CGdiplusSession m_gdiplus;
};

TEST_F(ImageTest, NoDataIsRefusedAndLeavesTheImageAlone)
{
    ImagePtr image;
    const uint8_t byte = 0;
    // Size and pointer are spoiled one at a time, so each check is proved by itself.
    EXPECT_EQ(LoadImageFromData(image, 0, &byte), E_INVALIDARG);
    EXPECT_EQ(LoadImageFromData(image, 1, nullptr), E_INVALIDARG);
    EXPECT_EQ(image, nullptr);
}

TEST_F(ImageTest, AMissingResourceIsTheNotFoundError)
{
    ImagePtr image;
    const HRESULT result = LoadImageFromResource(g_hModule, IDI_TOKEN, image);  // carried as nothing
    EXPECT_TRUE(result == HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND) ||
                result == HRESULT_FROM_WIN32(ERROR_RESOURCE_TYPE_NOT_FOUND))
        << std::hex << result;
    EXPECT_EQ(image, nullptr);
}

// The banner: 350 x 57, and still whole after the memory it was loaded from is gone.
TEST_F(ImageTest, TheBannerOutlivesTheDataItWasLoadedFrom)
{
    const HRSRC resource = FindResourceW(g_hModule, MAKEINTRESOURCEW(IDB_PIN_IMAGE), L"PNG");
    ASSERT_NE(resource, nullptr);
    const auto* data = static_cast<const uint8_t*>(LockResource(LoadResource(g_hModule, resource)));
    auto copy = std::make_unique<std::vector<uint8_t>>(data, data + SizeofResource(g_hModule, resource));

    ImagePtr image;
    ASSERT_EQ(LoadImageFromData(image, copy->size(), copy->data()), S_OK);
    // Overwritten before it is freed, so an image that still read the old buffer could not pass on
    // leftover bytes.
    std::fill(copy->begin(), copy->end(), 0xEE);
    copy.reset();

    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->GetWidth(), 350u);
    EXPECT_EQ(image->GetHeight(), 57u);
    Gdiplus::Bitmap canvas(350, 57, PixelFormat32bppARGB);
    Gdiplus::Graphics graphics(&canvas);
    // Drawing makes GDI+ decode the pixels, which reading the width and height need not do.
    ASSERT_EQ(graphics.DrawImage(image.get(), 0, 0, 350, 57), Gdiplus::Ok);
    Gdiplus::Color corner;
    ASSERT_EQ(canvas.GetPixel(0, 0, &corner), Gdiplus::Ok);
    EXPECT_EQ(corner.GetAlpha(), 255);
    EXPECT_GT(corner.GetBlue(), corner.GetRed()) << "a blue banner";
}

}  // namespace
