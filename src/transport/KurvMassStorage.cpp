#include "transport/KurvMassStorage.h"

#include <ntddscsi.h>

#include <array>
#include <cstring>

#include "common/Bytes.h"
#include "common/Steps.h"
#include "transport/DeviceInfoSet.h"

namespace {

// Disk device interfaces.
constexpr GUID kDiskInterfaceClass = {
    0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

// The token's vendor SCSI command: operation code 0xFF, every other byte zero, in both directions.
constexpr UCHAR kCdbLength = 10;
constexpr UCHAR kVendorOperation = 0xFF;
constexpr UCHAR kSenseInfoLength = 24;
constexpr size_t kSenseAreaLen = 256;

// The pass-through record as the driver takes it: the platform's record, a filler up to the
// sense area, and the sense area.
struct PassThroughRequest {
    SCSI_PASS_THROUGH_DIRECT spt;
    ULONG filler;
    UCHAR sense[kSenseAreaLen];
};
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) == 44);
static_assert(sizeof(PassThroughRequest) == 304);
static_assert(offsetof(PassThroughRequest, sense) == 48);

void FillSendRequest(PassThroughRequest& request, BYTE* pbData, ULONG ulLength, ULONG ulTimeoutSeconds)
{
    request = {};
    request.spt.Length = sizeof(SCSI_PASS_THROUGH_DIRECT);
    request.spt.CdbLength = kCdbLength;
    request.spt.SenseInfoLength = kSenseInfoLength;
    request.spt.DataIn = SCSI_IOCTL_DATA_OUT;
    request.spt.DataTransferLength = ulLength;
    request.spt.TimeOutValue = ulTimeoutSeconds;
    request.spt.DataBuffer = pbData;
    request.spt.SenseInfoOffset = offsetof(PassThroughRequest, sense);
    request.spt.Cdb[0] = kVendorOperation;
}

}  // namespace

HRESULT CKurvMassStorage::KUrvEnumDevice(WORD wVendorId, WORD wProductId, char* szNames, ULONG* pulLength)
{
    return EnumDeviceName(szNames, pulLength, kDiskInterfaceClass, wVendorId, wProductId);
}

HRESULT CKurvMassStorage::KUrvOpenDevice(const char* szName)
{
    const yent::trace::Operation operationScope;
    // The pass-through requests are synchronous, so the disk is opened without the overlapped
    // flag: a request on an overlapped handle without an OVERLAPPED record may complete after the
    // call has returned, into buffers that are gone by then.
    KV_STEP("OpenDevice", OpenDevice(szName, m_hDevHandle, false));
    return KV_ERR_OK;
}

HRESULT CKurvMassStorage::KUrvGetDeviceID(const char* szDevicePath, WORD* pwVendorId, WORD* pwProductId)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(szDevicePath, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pwVendorId, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pwProductId, KV_ERR_NULL_PARAM);
    const DeviceInfoSet disks(
        SetupDiGetClassDevsA(&kDiskInterfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    KV_FAIL_IF(!disks.IsValid(), "SetupDiGetClassDevsA", KV_ERR_DEVICE_FAIL);
    for (DWORD dwIndex = 0;; ++dwIndex) {
        char szPath[KURV_PATH_BUFFER_LEN] = {};
        SP_DEVINFO_DATA devInfo{};
        const HRESULT hResult = EnumDeviceInfo(disks.Get(), kDiskInterfaceClass, dwIndex, szPath, &devInfo);
        if (hResult == KURV_NO_MORE_INTERFACES) {
            return KV_ERR_OK;  // no such disk: the ids stay as they were
        }
        if (hResult == KV_ERR_OK && lstrcmpiA(szPath, szDevicePath) == 0) {
            KV_STEP("ReadDeviceIds", ReadDeviceIds(devInfo.DevInst, *pwVendorId, *pwProductId));
            return KV_ERR_OK;
        }
    }
}

HRESULT CKurvMassStorage::KUrvSendCommand(const BYTE* pbCommand, ULONG ulCommandLength, BYTE* pbReply,
                                          ULONG* pulReplyLength, ULONG ulTimeoutSeconds)
{
    const yent::trace::Operation operationScope;
    KV_FAIL_IF(!m_hDevHandle.IsOpen(), "CHECK m_hDevHandle", KV_ERR_DEVICE_FAIL);
    KV_FAIL_IF(ulCommandLength > KURV_LINK_BUFFER_LEN, "CHECK ulCommandLength", KV_ERR_DATA_LENGTH);

    std::array<BYTE, KURV_LINK_BUFFER_LEN> data{};
    ByteWriter(data).Put({pbCommand, ulCommandLength});
    PassThroughRequest request;
    FillSendRequest(request, data.data(), ulCommandLength, ulTimeoutSeconds);
    DWORD dwReturned = 0;
    KV_WIN_CALL("DeviceIoControl send",
                DeviceIoControl(m_hDevHandle.Get(), IOCTL_SCSI_PASS_THROUGH_DIRECT, &request, sizeof(request),
                                &request, sizeof(request), &dwReturned, nullptr));

    // The same command in the other direction brings the reply.
    request.spt.DataIn = SCSI_IOCTL_DATA_IN;
    request.spt.DataTransferLength = KURV_LINK_BUFFER_LEN;
    data.fill(0);
    KV_WIN_CALL("DeviceIoControl receive",
                DeviceIoControl(m_hDevHandle.Get(), IOCTL_SCSI_PASS_THROUGH_DIRECT, &request, sizeof(request),
                                &request, sizeof(request), &dwReturned, nullptr));

    // The driver leaves the number of bytes received in the record; it can never be more than
    // the buffer it was given.
    const ULONG ulReceived = request.spt.DataTransferLength;
    KV_FAIL_IF(ulReceived > KURV_LINK_BUFFER_LEN, "CHECK DataTransferLength", KV_ERR_DEVICE_FAIL);
    KV_STEP("DeliverReply", DeliverReply(std::span(data).first(ulReceived), pbReply, pulReplyLength));
    return KV_ERR_OK;
}
