#include "transport/KurvDriver.h"

#include <cfgmgr32.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "common/ByteOrder.h"
#include "common/Bytes.h"
#include "common/Steps.h"
#include "transport/DeviceInfoSet.h"
#include "transport/DeviceNameList.h"

namespace {

// The ids stand at fixed places of an instance id: after "USB\VID_" and after "USB\VID_XXXX&PID_".
// Only the positions count, so a HID instance id, which names another bus first, reads the same.
constexpr size_t kVendorIdOffset = 8;
constexpr size_t kProductIdOffset = 17;

// The reply frame's header: the status word, then the big-endian length of the data behind it.
constexpr size_t kReplyHeaderLen = 4;
constexpr size_t kReplyLengthOffset = 2;

constexpr DWORD kDetailFixedLen = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 5, "size field of the 8-bit detail record");
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 28);
static_assert(sizeof(SP_DEVINFO_DATA) == 28);

bool IdsMatch(WORD wVendorId, WORD wProductId, WORD wWantedVendor, WORD wWantedProduct)
{
    if (wVendorId != wWantedVendor) {
        return false;
    }
    if (wWantedProduct == KURV_ANY_F_PRODUCT) {
        return (wProductId & KURV_ANY_F_PRODUCT) == KURV_ANY_F_PRODUCT;
    }
    return wProductId == wWantedProduct;
}

// The length of the reply frame that the received bytes begin with, as its header tells it; all
// of them when they are too few to hold the header, which then claims nothing.
size_t ReplyFrameLength(std::span<const BYTE> received)
{
    ByteReader header(received);
    uint16_t usDataLength = 0;
    if (!header.Skip(kReplyLengthOffset) || !header.GetBE16(usDataLength)) {
        return received.size();
    }
    return kReplyHeaderLen + usDataLength;
}

}  // namespace

HRESULT CKurvDriver::DeliverReply(std::span<const BYTE> received, BYTE* pbReply, ULONG* pulReplyLength)
{
    const size_t frameLength = ReplyFrameLength(received);
    KV_FAIL_IF(frameLength > received.size(), "CHECK reply data length", KV_ERR_DEVICE_FAIL);
    const std::span<const BYTE> reply = received.first(frameLength);
    const ULONG ulCapacity = *pulReplyLength;
    *pulReplyLength = static_cast<ULONG>(reply.size());
    KV_FAIL_IF(reply.size() > ulCapacity, "CHECK reply capacity", KV_ERR_BUFFER_TOO_SMALL);
    ByteWriter(std::span<uint8_t>(pbReply, ulCapacity)).Put(reply);
    return KV_ERR_OK;
}

HRESULT CKurvDriver::KUrvCloseDevice()
{
    m_hDevHandle.Reset();
    return KV_ERR_OK;
}

HRESULT CKurvDriver::OpenDevice(const char* szDevicePath, OwnedHandle& hDevice, bool bOverlapped)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(szDevicePath, KV_ERR_NULL_PARAM);
    HANDLE hFile = CreateFileA(szDevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, bOverlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
    KV_FAIL_IF(INVALID_HANDLE_VALUE == hFile, "CreateFileA", KV_ERR_OPEN_DEVICE);
    hDevice = OwnedHandle(hFile);
    return KV_ERR_OK;
}

HRESULT CKurvDriver::EnumDeviceInfo(HDEVINFO hDevInfo, const GUID& interfaceClass, DWORD dwMemberIndex,
                                    char* szDevicePath, SP_DEVINFO_DATA* pDevInfoData)
{
    const yent::trace::Operation operationScope;
    SP_DEVICE_INTERFACE_DATA interfaceData{};
    interfaceData.cbSize = sizeof(interfaceData);
    if (!SetupDiEnumDeviceInterfaces(hDevInfo, nullptr, &interfaceClass, dwMemberIndex, &interfaceData)) {
        // Past the last interface, or a set that cannot be walked further: either way the walk
        // ends here, as there is no interface at this index to skip.
        const HRESULT hResult = LastErrorResult();
        if (hResult != KURV_NO_MORE_INTERFACES) {
            KV_TRACE_FAILURE("SetupDiEnumDeviceInterfaces", "!SetupDiEnumDeviceInterfaces", hResult);
        }
        return KURV_NO_MORE_INTERFACES;
    }

    DWORD dwRequired = 0;
    if (!SetupDiGetDeviceInterfaceDetailA(hDevInfo, &interfaceData, nullptr, 0, &dwRequired, nullptr)) {
        const HRESULT hResult = LastErrorResult();
        KV_FAIL_IF(HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) != hResult,
                   "SetupDiGetDeviceInterfaceDetailA", hResult);
    }
    KV_FAIL_IF(dwRequired <= kDetailFixedLen, "CHECK detail size", KV_ERR_DEVICE_FAIL);

    std::unique_ptr<BYTE[]> detailBytes(new (std::nothrow) BYTE[dwRequired]());
    KV_REQUIRE(detailBytes, KV_ERR_NEW_OBJECT);
    auto* pDetail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(detailBytes.get());
    pDetail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    pDevInfoData->cbSize = sizeof(SP_DEVINFO_DATA);
    KV_WIN_CALL("SetupDiGetDeviceInterfaceDetailA",
                SetupDiGetDeviceInterfaceDetailA(hDevInfo, &interfaceData, pDetail, dwRequired, nullptr,
                                                 pDevInfoData));

    const char* szPath = reinterpret_cast<const char*>(detailBytes.get() + kDetailFixedLen);
    const size_t pathLen = strnlen(szPath, dwRequired - kDetailFixedLen);
    KV_FAIL_IF(pathLen >= KURV_PATH_BUFFER_LEN || pathLen == dwRequired - kDetailFixedLen,
               "CHECK device path length", HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE));
    std::memcpy(szDevicePath, szPath, pathLen);
    szDevicePath[pathLen] = '\0';
    return KV_ERR_OK;
}

const char* CKurvDriver::FailedIdRead(DEVINST devInst, WORD& wVendorId, WORD& wProductId) const
{
    DEVINST usbDevice = devInst;
    // A disk's ids are those of the USB mass-storage device that presents it.
    if (m_enumDrvType == DRV_TYPE_MASS_STORAGE && CR_SUCCESS != CM_Get_Parent(&usbDevice, devInst, 0)) {
        return "CM_Get_Parent";
    }
    wchar_t szInstanceId[KURV_PATH_BUFFER_LEN] = {};
    if (CR_SUCCESS != CM_Get_Device_IDW(usbDevice, szInstanceId, KURV_PATH_BUFFER_LEN - 1, 0)) {
        return "CM_Get_Device_IDW";
    }
    // The buffer was zeroed and one character more than given kept, so the id ends within it and
    // a short id reads as 0 at the positions past its end.
    wVendorId = static_cast<WORD>(HexStrToWord(szInstanceId + kVendorIdOffset));
    wProductId = static_cast<WORD>(HexStrToWord(szInstanceId + kProductIdOffset));
    return nullptr;
}

HRESULT CKurvDriver::ReadDeviceIds(DEVINST devInst, WORD& wVendorId, WORD& wProductId) const
{
    const char* failed = FailedIdRead(devInst, wVendorId, wProductId);
    if (failed != nullptr) KV_FAIL(failed, "CR_SUCCESS != result", KV_ERR_DEVICE_FAIL);
    return KV_ERR_OK;
}

HRESULT CKurvDriver::EnumDeviceName(char* szNames, ULONG* pulLength, const GUID& interfaceClass,
                                    WORD wVendorId, WORD wProductId) const
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pulLength, KV_ERR_NULL_PARAM);
    KV_FAIL_IF(!szNames && *pulLength != 0, "CHECK szNames", KV_ERR_NULL_PARAM);

    const DeviceInfoSet devices(
        SetupDiGetClassDevsW(&interfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    KV_FAIL_IF(!devices.IsValid(), "SetupDiGetClassDevsW", KV_ERR_DEVICE_FAIL);

    DeviceNameList names({szNames, *pulLength});
    for (DWORD dwIndex = 0; *pulLength != 0; ++dwIndex) {
        char szPath[KURV_PATH_BUFFER_LEN] = {};
        SP_DEVINFO_DATA devInfo{};
        const HRESULT hResult = EnumDeviceInfo(devices.Get(), interfaceClass, dwIndex, szPath, &devInfo);
        if (hResult == KURV_NO_MORE_INTERFACES) {
            break;
        }
        // An interface that cannot be read, or whose device's ids cannot, is skipped: the walk goes
        // on, so it is a note of the listing and not its failure.
        WORD wFoundVendor = 0;
        WORD wFoundProduct = 0;
        if (hResult != KV_ERR_OK) {
            KV_TRACE_NOTE(L"interface not readable: skipped", KV_ERR_OK);
            continue;
        }
        if (FailedIdRead(devInfo.DevInst, wFoundVendor, wFoundProduct) != nullptr) {
            KV_TRACE_NOTE(L"device ids not readable: interface skipped", KV_ERR_OK);
            continue;
        }
        if (!IdsMatch(wFoundVendor, wFoundProduct, wVendorId, wProductId)) continue;
        // A name that does not fit ends the list: the caller gets the first names in the order the
        // installation service reports them, never a list with a gap.
        if (!names.Append(szPath)) {
            KV_TRACE_NOTE(L"device name list full", KV_ERR_OK);
            break;
        }
    }
    *pulLength = names.Finish();
    return KV_ERR_OK;
}
