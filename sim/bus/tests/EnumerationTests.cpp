// Enumeration as the platform presents it: interface classes, paths, device nodes and ids.
#include "BusTestSupport.h"

namespace yent::sim::test {
namespace {

struct Interface {
    std::string path;
    DWORD devInst;
};

GUID HidClass()
{
    GUID guid{};
    HidD_GetHidGuid(&guid);
    return guid;
}

constexpr GUID kDiskClass = {0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

// The interfaces of a class, read the way a caller of the device installation services does.
std::vector<Interface> Enumerate(const GUID& cls)
{
    std::vector<Interface> found;
    HDEVINFO set = SetupDiGetClassDevsW(&cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    EXPECT_NE(set, INVALID_HANDLE_VALUE);
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof(data);
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &cls, index, &data)) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
            break;
        }
        DWORD needed = 0;
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &needed, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        std::vector<uint8_t> buffer(needed);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        SP_DEVINFO_DATA info{};
        info.cbSize = sizeof(info);
        EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, needed, nullptr, &info));
        found.push_back({detail->DevicePath, info.DevInst});
    }
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    return found;
}

std::wstring InstanceId(DWORD devInst)
{
    wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
    EXPECT_EQ(CM_Get_Device_IDW(devInst, id, MAX_DEVICE_ID_LEN + 1, 0), static_cast<CONFIGRET>(CR_SUCCESS));
    return id;
}

TEST(Enumeration, ListsEachClassWithPathsAndInstanceIdsAtTheirPositions)
{
    Bus bus;
    auto token = std::make_shared<EchoToken>();
    Device& hid = bus.Plug(Spec(LinkKind::Hid, token, 0xF00D));
    Device& disk = bus.Plug(Spec(LinkKind::MassStorage, token, 0x0202));
    bus.Plug(Spec(LinkKind::WinUsb, token));
    bus.Plug(Spec(LinkKind::Reader, token));

    const auto hids = Enumerate(HidClass());
    ASSERT_EQ(hids.size(), 1u);
    EXPECT_EQ(hids[0].path, hid.Spec().path);
    EXPECT_EQ(InstanceId(hids[0].devInst).substr(0, 21), L"HID\\VID_1EA7&PID_F00D");

    // A disk's own node names the storage class; its parent is the USB device with the ids.
    const auto disks = Enumerate(kDiskClass);
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0].path, disk.Spec().path);
    EXPECT_EQ(InstanceId(disks[0].devInst).substr(0, 8), L"USBSTOR\\");
    DEVINST parent = 0;
    ASSERT_EQ(CM_Get_Parent(&parent, disks[0].devInst, 0), static_cast<CONFIGRET>(CR_SUCCESS));
    EXPECT_EQ(InstanceId(parent).substr(0, 21), L"USB\\VID_1EA7&PID_0202");

    EXPECT_EQ(bus.ClassDevsFlags(), (std::vector<DWORD>{0x12, 0x12}));
    EXPECT_EQ(bus.Open().deviceInfoSets, 0u);
}

TEST(Enumeration, RawInstanceIdsUnplugAndSizeChecks)
{
    Bus bus;
    DeviceSpec spec = Spec(LinkKind::Hid, nullptr);
    spec.instanceId = L"HID\\VID_1EA7&PID_0G01\\1";
    Device& odd = bus.Plug(spec);
    Device& gone = bus.Plug(Spec(LinkKind::Hid, nullptr));
    bus.Unplug(gone);

    const auto hids = Enumerate(HidClass());
    ASSERT_EQ(hids.size(), 1u);
    EXPECT_EQ(InstanceId(hids[0].devInst), L"HID\\VID_1EA7&PID_0G01\\1");
    EXPECT_EQ(hids[0].devInst, odd.DevInst());

    // A buffer shorter than the id is refused, not cut.
    wchar_t shortBuffer[8];
    EXPECT_EQ(CM_Get_Device_IDW(odd.DevInst(), shortBuffer, 8, 0), static_cast<CONFIGRET>(CR_BUFFER_SMALL));

    // Interface records of the wrong size are refused as the platform does.
    const GUID cls = HidClass();
    HDEVINFO set = SetupDiGetClassDevsW(&cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data) + 4;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &cls, 0, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
    data.cbSize = sizeof(data);
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &cls, 0, &data));
    std::vector<uint8_t> buffer(512);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
    detail->cbSize = 8;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, 512, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
}

TEST(Enumeration, InjectedFailuresCarryTheChosenLastErrorEvenZero)
{
    Bus bus;
    bus.Plug(Spec(LinkKind::Hid, nullptr));
    const GUID cls = HidClass();
    bus.FailCall(Api::SetupDiGetClassDevsW, 0);
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(SetupDiGetClassDevsW(&cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), 0u);

    // Skip one call, then fail the second only.
    bus.FailCall(Api::SetupDiEnumDeviceInterfaces, ERROR_GEN_FAILURE, {.skip = 1});
    HDEVINFO set = SetupDiGetClassDevsW(&cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    EXPECT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &cls, 0, &data));
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &cls, 0, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
    EXPECT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &cls, 0, &data));
    SetupDiDestroyDeviceInfoList(set);
}

}  // namespace
}  // namespace yent::sim::test
