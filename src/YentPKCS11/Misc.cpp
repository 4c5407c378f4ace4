#include "YentPKCS11/Misc.h"

#include <objidl.h>

#include <cstring>

#include "common/Steps.h"

namespace {

// The stream owns the memory block (it frees it with its last release); the image holds the
// stream for as long as it needs the data, so neither outlives the other's use.
struct StreamRelease {
    void operator()(IStream* stream) const { stream->Release(); }
};
using StreamPtr = std::unique_ptr<IStream, StreamRelease>;

struct GlobalBlock {
    HGLOBAL handle = nullptr;
    ~GlobalBlock()
    {
        if (handle) GlobalFree(handle);
    }
};

}  // namespace

CGdiplusSession::CGdiplusSession()
{
    if (Gdiplus::GdiplusStartup(&m_token, &m_input, nullptr) != Gdiplus::Ok) m_token = 0;
}

CGdiplusSession::~CGdiplusSession()
{
    if (m_token) Gdiplus::GdiplusShutdown(m_token);
}

HRESULT LoadImageFromData(ImagePtr& image, size_t size, const void* data)
{
    const yent::trace::Operation operationScope;
    TraceHelper scope(L"LoadImageFromData");
    KV_FAIL_IF(!data || size == 0, "CHECK data", E_INVALIDARG);

    GlobalBlock block;
    block.handle = GlobalAlloc(GMEM_MOVEABLE, size);
    KV_FAIL_IF(!block.handle, "GlobalAlloc", LastErrorResult());
    void* bytes = GlobalLock(block.handle);
    KV_FAIL_IF(!bytes, "GlobalLock", LastErrorResult());
    memcpy(bytes, data, size);
    GlobalUnlock(block.handle);

    IStream* rawStream = nullptr;
    KV_STEP("CreateStreamOnHGlobal", CreateStreamOnHGlobal(block.handle, TRUE, &rawStream));
    block.handle = nullptr;  // the stream owns it now
    const StreamPtr stream(rawStream);

    // GDI+ objects come from its own allocator, which returns NULL instead of throwing.
    auto* made = new Gdiplus::Image(stream.get());
    KV_FAIL_IF(!made, "new Gdiplus::Image", E_POINTER);
    image.reset(made);
    return KV_ERR_OK;
}

HRESULT LoadImageFromResource(HMODULE module, UINT id, ImagePtr& image)
{
    const yent::trace::Operation operationScope;
    TraceHelper scope(L"LoadImageFromResource");
    const HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(id), L"PNG");
    KV_FAIL_IF(!resource, "FindResourceW", LastErrorResult());
    const DWORD size = SizeofResource(module, resource);
    KV_FAIL_IF(size == 0, "SizeofResource", LastErrorResult());
    const HGLOBAL loaded = LoadResource(module, resource);
    KV_FAIL_IF(!loaded, "LoadResource", LastErrorResult());
    const void* data = LockResource(loaded);
    KV_FAIL_IF(!data, "LockResource", LastErrorResult());
    KV_STEP("LoadImageFromData", LoadImageFromData(image, size, data));
    return KV_ERR_OK;
}
