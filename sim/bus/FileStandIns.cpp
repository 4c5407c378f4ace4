// Device paths as files: opening a device's interface path, closing the handles the bus gave.
#include "StandIns.h"

namespace yent::sim {
namespace {

// The device a path names: the plugged one, when a device unplugged earlier had the same path;
// otherwise the last unplugged one, whose path no longer opens.
Device* FindPath(const Bus::State& state, std::string_view path)
{
    const std::string wanted = LowerAscii(path);
    Device* unplugged = nullptr;
    for (const auto& device : state.devices) {
        const auto& own = device->Internal();
        if (own.spec.kind == LinkKind::Reader || LowerAscii(own.spec.path) != wanted) continue;
        if (own.plugged) return device.get();
        unplugged = device.get();
    }
    return unplugged;
}

HANDLE OpenDevice(Bus::State& state, Device& device, Api api, DWORD access, DWORD share, DWORD disposition,
                  DWORD flags)
{
    auto& own = device.Internal();
    if (!state.Admit(own, api, ERROR_FILE_NOT_FOUND)) return INVALID_HANDLE_VALUE;
    const OpenRecord open{access, share, disposition, flags};
    own.opens.push_back(open);
    const auto handle = state.NewHandle<HANDLE>();
    state.files[handle] = {&device, open};
    return handle;
}

}  // namespace

namespace standin {

HANDLE WINAPI CreateFileA(LPCSTR fileName, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flags, HANDLE templateFile)
{
    {
        BusLock bus;
        if (Device* device = bus && fileName ? FindPath(*bus, fileName) : nullptr)
            return OpenDevice(*bus, *device, Api::CreateFileA, access, share, disposition, flags);
    }
    return real::CreateFileA(fileName, access, share, security, disposition, flags, templateFile);
}

HANDLE WINAPI CreateFileW(LPCWSTR fileName, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flags, HANDLE templateFile)
{
    {
        BusLock bus;
        if (Device* device = bus && fileName ? FindPath(*bus, Narrow(fileName)) : nullptr)
            return OpenDevice(*bus, *device, Api::CreateFileW, access, share, disposition, flags);
    }
    return real::CreateFileW(fileName, access, share, security, disposition, flags, templateFile);
}

WINBOOL WINAPI CloseHandle(HANDLE object)
{
    {
        BusLock bus;
        if (bus && bus->files.contains(object)) {
            if (const auto fault = bus->TakeFault(Api::CloseHandle); fault.fail) return FailWith(fault.code);
            bus->files.erase(object);
            return TRUE;
        }
        // A handle of the bus's range that is not open: closed twice, or never a file.
        if (bus && IsFake(object)) return FailWith(ERROR_INVALID_HANDLE);
    }
    return real::CloseHandle(object);
}

}  // namespace standin
}  // namespace yent::sim
