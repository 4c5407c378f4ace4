// The mass-storage link: SCSI pass-through-direct requests on a disk's handle. The token takes
// its command frame as the data of the vendor command FF 00 .. 00 (data out) and gives its reply
// frame as the data of the same command in the other direction (data in).
#include "StandIns.h"

#include <ntddscsi.h>

#include <algorithm>
#include <cstring>

namespace yent::sim {
namespace {

static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) == 44, "the 32-bit pass-through record");

constexpr uint8_t kVendorOperation = 0xFF;
constexpr uint8_t kVendorCdbLength = 10;
constexpr uint8_t kCheckCondition = 0x02;
// Fixed-format sense data: ILLEGAL REQUEST, invalid command operation code.
constexpr uint8_t kInvalidOperationSense[] = {0x70, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00,
                                              0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00};

ScsiRequest Describe(const SCSI_PASS_THROUGH_DIRECT& request, DWORD code, DWORD inSize, DWORD outSize,
                     bool overlapped)
{
    ScsiRequest record;
    record.length = request.Length;
    record.scsiStatus = request.ScsiStatus;
    record.pathId = request.PathId;
    record.targetId = request.TargetId;
    record.lun = request.Lun;
    record.cdbLength = request.CdbLength;
    record.senseInfoLength = request.SenseInfoLength;
    record.dataIn = request.DataIn;
    record.dataTransferLength = request.DataTransferLength;
    record.timeOutValue = request.TimeOutValue;
    record.dataBuffer = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(request.DataBuffer));
    record.senseInfoOffset = request.SenseInfoOffset;
    std::copy(std::begin(request.Cdb), std::end(request.Cdb), record.cdb.begin());
    record.ioctl = code;
    record.inBufferSize = inSize;
    record.outBufferSize = outSize;
    record.overlapped = overlapped;
    return record;
}

bool IsVendorCommand(const SCSI_PASS_THROUGH_DIRECT& request)
{
    if (request.CdbLength != kVendorCdbLength || request.Cdb[0] != kVendorOperation) return false;
    return std::all_of(request.Cdb + 1, request.Cdb + kVendorCdbLength, [](uint8_t b) { return b == 0; });
}

BOOL PassThrough(Device::State& device, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                 DWORD* returned, OVERLAPPED* overlapped)
{
    if (code != IOCTL_SCSI_PASS_THROUGH_DIRECT) return FailWith(ERROR_INVALID_FUNCTION);
    if (!in || inSize < sizeof(SCSI_PASS_THROUGH_DIRECT) || !out ||
        outSize < sizeof(SCSI_PASS_THROUGH_DIRECT) || (!returned && !overlapped))
        return FailWith(ERROR_INVALID_PARAMETER);
    SCSI_PASS_THROUGH_DIRECT request;
    memcpy(&request, in, sizeof(request));
    auto* data = static_cast<uint8_t*>(request.DataBuffer);
    const bool dataOut = request.DataIn == SCSI_IOCTL_DATA_OUT;
    const std::span<const uint8_t> sent = dataOut && data
                                              ? std::span<const uint8_t>(data, request.DataTransferLength)
                                              : std::span<const uint8_t>();
    const size_t at = device.wire.size();
    device.Record(WireKind::ScsiPassThrough, 0, request.DataTransferLength, sent).scsi =
        Describe(request, code, inSize, outSize, overlapped != nullptr);

    const bool senseFits =
        request.SenseInfoLength == 0 ||
        (request.SenseInfoOffset <= outSize && outSize - request.SenseInfoOffset >= request.SenseInfoLength);
    if (request.Length != sizeof(request) || request.CdbLength > sizeof(request.Cdb) ||
        (request.DataTransferLength && !data) || !senseFits || request.DataIn > SCSI_IOCTL_DATA_IN)
        return FailWith(ERROR_INVALID_PARAMETER);

    if (!IsVendorCommand(request)) {
        request.ScsiStatus = kCheckCondition;
        request.DataTransferLength = 0;
        const size_t senseSize = std::min<size_t>(request.SenseInfoLength, sizeof(kInvalidOperationSense));
        memcpy(static_cast<uint8_t*>(out) + request.SenseInfoOffset, kInvalidOperationSense, senseSize);
    } else if (dataOut) {
        request.ScsiStatus = 0;
        device.Exchange(sent);
    } else {
        request.ScsiStatus = 0;
        const auto answer = device.Scripted(device.wire[at]);
        std::vector<uint8_t> bytes;
        if (answer) {
            bytes = answer->bytes;
        } else if (device.replyPending) {
            bytes = device.reply;
            device.replyPending = false;
        }
        const size_t delivered = std::min<size_t>(bytes.size(), request.DataTransferLength);
        memcpy(data, bytes.data(), delivered);
        request.DataTransferLength =
            answer && answer->reportedLength ? *answer->reportedLength : static_cast<ULONG>(delivered);
        device.wire[at].received.assign(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(delivered));
    }
    memcpy(out, &request, sizeof(request));
    if (returned) *returned = sizeof(request);
    return TRUE;
}

}  // namespace

namespace standin {

WINBOOL WINAPI DeviceIoControl(HANDLE file, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                               LPDWORD returned, LPOVERLAPPED overlapped)
{
    BusLock bus;
    FileObject* object = bus ? bus->FindFile(file) : nullptr;
    if (!object) {
        if (bus && IsFake(file)) return FailWith(ERROR_INVALID_HANDLE);
        return real::DeviceIoControl(file, code, in, inSize, out, outSize, returned, overlapped);
    }
    auto& device = object->device->Internal();
    if (!bus->Admit(device, Api::DeviceIoControl)) return FALSE;
    if (device.spec.kind != LinkKind::MassStorage) return FailWith(ERROR_INVALID_FUNCTION);
    return PassThrough(device, code, in, inSize, out, outSize, returned, overlapped);
}

}  // namespace standin
}  // namespace yent::sim
