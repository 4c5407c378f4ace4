// Device enumeration: device-interface classes, their interfaces and paths, and the
// configuration manager's device nodes with their instance ids.
#include "StandIns.h"

#include <cstring>

namespace yent::sim {
namespace {

constexpr GUID kHidClass = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
constexpr GUID kDiskClass = {0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
constexpr GUID kUsbDeviceClass = {
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

// The device-interface class a link's devices appear under; a reader has none.
const GUID* InterfaceClass(LinkKind kind)
{
    switch (kind) {
        case LinkKind::Hid:
            return &kHidClass;
        case LinkKind::MassStorage:
            return &kDiskClass;
        case LinkKind::WinUsb:
            return &kUsbDeviceClass;
        case LinkKind::Reader:
            break;
    }
    return nullptr;
}

HDEVINFO MakeSet(Bus::State& state, Api api, const GUID* classGuid, DWORD flags)
{
    state.classDevsFlags.push_back(flags);
    if (const auto fault = state.TakeFault(api); fault.fail) {
        SetLastError(fault.code);
        return INVALID_HANDLE_VALUE;
    }
    if (!classGuid && !(flags & DIGCF_ALLCLASSES)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    DeviceInfoSet set;
    set.interfaceClass = classGuid ? *classGuid : GUID{};
    for (const auto& device : state.devices) {
        const auto& own = device->Internal();
        const GUID* deviceClass = InterfaceClass(own.spec.kind);
        const bool inClass = deviceClass && (!classGuid || IsEqualGUID(*deviceClass, *classGuid));
        // Without DIGCF_PRESENT the platform also lists devices that were unplugged.
        if (inClass && (own.plugged || !(flags & DIGCF_PRESENT))) set.members.push_back(device.get());
    }
    auto handle = state.NewHandle<HDEVINFO>();
    state.deviceInfoSets[handle] = std::move(set);
    return handle;
}

DeviceInfoSet* FindSet(Bus::State& state, HDEVINFO set)
{
    const auto it = state.deviceInfoSets.find(set);
    return it == state.deviceInfoSets.end() ? nullptr : &it->second;
}

// The interface a SP_DEVICE_INTERFACE_DATA names: its Reserved field holds the member index + 1.
Device* FindMember(const DeviceInfoSet& set, const SP_DEVICE_INTERFACE_DATA* data)
{
    if (!data || data->Reserved == 0 || data->Reserved > set.members.size()) return nullptr;
    return set.members[data->Reserved - 1];
}

}  // namespace

namespace standin {

void NTAPI HidD_GetHidGuid(LPGUID hidGuid)
{
    BusLock bus;
    if (!bus) return real::HidD_GetHidGuid(hidGuid);
    if (hidGuid) *hidGuid = kHidClass;
}

HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* classGuid, PCWSTR enumerator, HWND parent, DWORD flags)
{
    BusLock bus;
    if (!bus) return real::SetupDiGetClassDevsW(classGuid, enumerator, parent, flags);
    return MakeSet(*bus, Api::SetupDiGetClassDevsW, classGuid, flags);
}

HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* classGuid, PCSTR enumerator, HWND parent, DWORD flags)
{
    BusLock bus;
    if (!bus) return real::SetupDiGetClassDevsA(classGuid, enumerator, parent, flags);
    return MakeSet(*bus, Api::SetupDiGetClassDevsA, classGuid, flags);
}

WINBOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO setHandle, PSP_DEVINFO_DATA deviceInfoData,
                                           const GUID* interfaceClass, DWORD memberIndex,
                                           PSP_DEVICE_INTERFACE_DATA interfaceData)
{
    BusLock bus;
    DeviceInfoSet* set = bus ? FindSet(*bus, setHandle) : nullptr;
    if (!set)
        return IsFake(setHandle) ? FailWith(ERROR_INVALID_HANDLE)
                                 : real::SetupDiEnumDeviceInterfaces(
                                       setHandle, deviceInfoData, interfaceClass, memberIndex, interfaceData);
    if (const auto fault = bus->TakeFault(Api::SetupDiEnumDeviceInterfaces); fault.fail)
        return FailWith(fault.code);
    if (!interfaceData || !interfaceClass) return FailWith(ERROR_INVALID_PARAMETER);
    if (interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return FailWith(ERROR_INVALID_USER_BUFFER);
    if (!IsEqualGUID(*interfaceClass, set->interfaceClass) || memberIndex >= set->members.size())
        return FailWith(ERROR_NO_MORE_ITEMS);
    interfaceData->InterfaceClassGuid = *interfaceClass;
    interfaceData->Flags = SPINT_ACTIVE;
    interfaceData->Reserved = memberIndex + 1;
    return TRUE;
}

WINBOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO setHandle, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                                PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                                PDWORD requiredSize, PSP_DEVINFO_DATA deviceInfoData)
{
    BusLock bus;
    DeviceInfoSet* set = bus ? FindSet(*bus, setHandle) : nullptr;
    if (!set)
        return IsFake(setHandle)
                   ? FailWith(ERROR_INVALID_HANDLE)
                   : real::SetupDiGetDeviceInterfaceDetailA(setHandle, interfaceData, detail, detailSize,
                                                            requiredSize, deviceInfoData);
    if (const auto fault = bus->TakeFault(Api::SetupDiGetDeviceInterfaceDetailA); fault.fail)
        return FailWith(fault.code);
    Device* device = FindMember(*set, interfaceData);
    if (!device) return FailWith(ERROR_INVALID_PARAMETER);
    const std::string& path = device->Internal().spec.path;
    const DWORD needed =
        static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
    if (requiredSize) *requiredSize = needed;
    if (!detail) return FailWith(detailSize ? ERROR_INVALID_USER_BUFFER : ERROR_INSUFFICIENT_BUFFER);
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
        return FailWith(ERROR_INVALID_USER_BUFFER);
    if (detailSize < needed) return FailWith(ERROR_INSUFFICIENT_BUFFER);
    if (deviceInfoData) {
        if (deviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) return FailWith(ERROR_INVALID_USER_BUFFER);
        deviceInfoData->ClassGuid = set->interfaceClass;
        deviceInfoData->DevInst = device->DevInst();
        deviceInfoData->Reserved = interfaceData->Reserved;
    }
    memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
    return TRUE;
}

WINBOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO setHandle)
{
    BusLock bus;
    if (!bus || !FindSet(*bus, setHandle))
        return bus && IsFake(setHandle) ? FailWith(ERROR_INVALID_HANDLE)
                                        : real::SetupDiDestroyDeviceInfoList(setHandle);
    if (const auto fault = bus->TakeFault(Api::SetupDiDestroyDeviceInfoList); fault.fail)
        return FailWith(fault.code);
    bus->deviceInfoSets.erase(setHandle);
    return TRUE;
}

CONFIGRET WINAPI CM_Get_Parent(PDEVINST parent, DEVINST node, ULONG flags)
{
    BusLock bus;
    Device* device = bus ? bus->FindDevInst(node) : nullptr;
    if (!device) return real::CM_Get_Parent(parent, node, flags);
    if (const auto fault = bus->TakeFault(Api::CM_Get_Parent); fault.fail) {
        SetLastError(fault.lastError);
        return fault.code;
    }
    if (!parent) return CR_INVALID_POINTER;
    // The bus models two levels: the interface's device and the device above it.
    if (node != device->DevInst()) return CR_NO_SUCH_DEVNODE;
    *parent = node + 1;
    return CR_SUCCESS;
}

CONFIGRET WINAPI CM_Get_Device_IDW(DEVINST node, PWCHAR buffer, ULONG bufferLength, ULONG flags)
{
    BusLock bus;
    Device* device = bus ? bus->FindDevInst(node) : nullptr;
    if (!device) return real::CM_Get_Device_IDW(node, buffer, bufferLength, flags);
    if (const auto fault = bus->TakeFault(Api::CM_Get_Device_IDW); fault.fail) {
        SetLastError(fault.lastError);
        return fault.code;
    }
    if (!buffer) return CR_INVALID_POINTER;
    const auto& own = device->Internal();
    const std::wstring& id = node == device->DevInst() ? own.nodeId : own.parentNodeId;
    if (bufferLength < id.size()) return CR_BUFFER_SMALL;
    wmemcpy(buffer, id.c_str(), id.size());
    if (bufferLength > id.size()) buffer[id.size()] = L'\0';
    return CR_SUCCESS;
}

}  // namespace standin
}  // namespace yent::sim
