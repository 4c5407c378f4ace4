// The WinUSB link: the stand-in winusb.dll on a USB device's handle, with its pipes. On the OUT
// pipe the token takes a 12-byte header (length, type, signature, tag) and the command frame,
// and answers on the IN pipe with a header carrying the same tag and the reply's length; a
// reply-request header then brings the reply header and the reply frame.
#include "StandIns.h"

#include <algorithm>
#include <cstring>

namespace yent::sim {
namespace {

constexpr size_t kHeaderLength = 12;
constexpr uint16_t kTypeCommand = 2;
constexpr uint16_t kTypeReplyRequest = 1;
constexpr uint16_t kSignatureCommand = 0x9090;
constexpr uint16_t kSignatureReplyRequest = 0x9091;
constexpr uint8_t kDirectionIn = 0x80;
constexpr UCHAR kDeviceDescriptorType = USB_DEVICE_DESCRIPTOR_TYPE;
constexpr size_t kDeviceDescriptorLength = 18;

struct UsbHeader {
    uint32_t length;
    uint16_t type;
    uint16_t signature;
    uint32_t tag;
};

std::vector<uint8_t> HeaderBytes(const UsbHeader& header)
{
    std::vector<uint8_t> bytes(kHeaderLength);
    PutLE32(&bytes[0], header.length);
    PutLE16(&bytes[4], header.type);
    PutLE16(&bytes[6], header.signature);
    PutLE32(&bytes[8], header.tag);
    return bytes;
}

void Complete(Device::State& device)
{
    device.Exchange(device.usbCommand);
    device.usbCommand.clear();
    device.usbPhase = Device::State::UsbPhase::Header;
    // The token's answer: the command was taken and a reply of this length is ready.
    device.usbInQueue.push_back(HeaderBytes(
        {static_cast<uint32_t>(device.reply.size()), kTypeCommand, kSignatureCommand, device.usbTag}));
}

// What the token makes of the bytes of one OUT transfer.
void TakeOut(Device::State& device, std::span<const uint8_t> bytes)
{
    if (device.usbPhase == Device::State::UsbPhase::Data) {
        const size_t room = device.usbExpected - device.usbCommand.size();
        const auto taken = bytes.first(std::min(room, bytes.size()));
        device.usbCommand.insert(device.usbCommand.end(), taken.begin(), taken.end());
        if (device.usbCommand.size() == device.usbExpected) Complete(device);
        return;
    }
    // A header stands in a transfer of its own; anything else is not understood and dropped.
    if (bytes.size() != kHeaderLength) return;
    const UsbHeader header{GetLE32(&bytes[0]), GetLE16(&bytes[4]), GetLE16(&bytes[6]), GetLE32(&bytes[8])};
    if (header.type == kTypeCommand && header.signature == kSignatureCommand &&
        header.length >= kHeaderLength) {
        device.usbTag = header.tag;
        device.usbExpected = header.length - kHeaderLength;
        device.usbCommand.clear();
        device.usbPhase = Device::State::UsbPhase::Data;
        if (device.usbExpected == 0) Complete(device);
    } else if (header.type == kTypeReplyRequest && header.signature == kSignatureReplyRequest &&
               header.tag == device.usbTag && device.replyPending) {
        device.usbInQueue.push_back(HeaderBytes({static_cast<uint32_t>(device.reply.size()),
                                                 kTypeReplyRequest, kSignatureReplyRequest, device.usbTag}));
        device.usbInQueue.push_back(device.reply);
        device.replyPending = false;
    }
}

// The open interface behind a WinUSB handle, or a failure with the platform's last error.
Device::State* UsbDevice(Bus::State& state, WINUSB_INTERFACE_HANDLE handle, Api api)
{
    const auto it = state.winUsbHandles.find(handle);
    if (it == state.winUsbHandles.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto& device = it->second.device->Internal();
    return state.Admit(device, api) ? &device : nullptr;
}

const PipeSpec* FindPipe(const Device::State& device, UCHAR pipe)
{
    for (const auto& spec : device.spec.winusb.pipes)
        if (spec.id == pipe) return &spec;
    return nullptr;
}

bool IsIn(UCHAR pipe) { return (pipe & kDirectionIn) != 0; }

}  // namespace

namespace standin {

WINBOOL WINAPI WinUsb_Initialize(HANDLE file, PWINUSB_INTERFACE_HANDLE handle)
{
    BusLock bus;
    FileObject* object = bus ? bus->FindFile(file) : nullptr;
    if (!object) return FailWith(ERROR_INVALID_HANDLE);
    auto& device = object->device->Internal();
    if (!bus->Admit(device, Api::WinUsb_Initialize)) return FALSE;
    if (device.spec.kind != LinkKind::WinUsb) return FailWith(ERROR_INVALID_FUNCTION);
    // WinUSB works only on a handle opened for overlapped I/O.
    if (!handle || !(object->open.flags & FILE_FLAG_OVERLAPPED)) return FailWith(ERROR_INVALID_PARAMETER);
    *handle = bus->NewHandle<WINUSB_INTERFACE_HANDLE>();
    bus->winUsbHandles[*handle] = {object->device, file};
    return TRUE;
}

WINBOOL WINAPI WinUsb_Free(WINUSB_INTERFACE_HANDLE handle)
{
    BusLock bus;
    if (!bus) return FailWith(ERROR_INVALID_HANDLE);
    if (const auto fault = bus->TakeFault(Api::WinUsb_Free); fault.fail) return FailWith(fault.code);
    return bus->winUsbHandles.erase(handle) ? TRUE : FailWith(ERROR_INVALID_HANDLE);
}

WINBOOL WINAPI WinUsb_QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE handle, UCHAR alternate,
                                             PUSB_INTERFACE_DESCRIPTOR descriptor)
{
    BusLock bus;
    Device::State* device = bus ? UsbDevice(*bus, handle, Api::WinUsb_QueryInterfaceSettings) : nullptr;
    if (!device) return bus ? FALSE : FailWith(ERROR_INVALID_HANDLE);
    if (!descriptor) return FailWith(ERROR_INVALID_PARAMETER);
    if (alternate != 0) return FailWith(ERROR_NO_MORE_ITEMS);
    *descriptor = {};
    descriptor->bLength = sizeof(USB_INTERFACE_DESCRIPTOR);
    descriptor->bDescriptorType = USB_INTERFACE_DESCRIPTOR_TYPE;
    descriptor->bNumEndpoints = static_cast<UCHAR>(device->spec.winusb.pipes.size());
    descriptor->bInterfaceClass = 0xFF;  // vendor-specific
    return TRUE;
}

WINBOOL WINAPI WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE handle, UCHAR alternate, UCHAR index,
                                PWINUSB_PIPE_INFORMATION information)
{
    BusLock bus;
    Device::State* device = bus ? UsbDevice(*bus, handle, Api::WinUsb_QueryPipe) : nullptr;
    if (!device) return bus ? FALSE : FailWith(ERROR_INVALID_HANDLE);
    if (!information) return FailWith(ERROR_INVALID_PARAMETER);
    const auto& pipes = device->spec.winusb.pipes;
    if (alternate != 0 || index >= pipes.size()) return FailWith(ERROR_NO_MORE_ITEMS);
    information->PipeType = pipes[index].type;
    information->PipeId = pipes[index].id;
    information->MaximumPacketSize = pipes[index].maximumPacketSize;
    information->Interval = 0;
    return TRUE;
}

WINBOOL WINAPI WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE handle, UCHAR pipe, ULONG policy, ULONG length,
                                    PVOID value)
{
    BusLock bus;
    Device::State* device = bus ? UsbDevice(*bus, handle, Api::WinUsb_SetPipePolicy) : nullptr;
    if (!device) return bus ? FALSE : FailWith(ERROR_INVALID_HANDLE);
    if (!FindPipe(*device, pipe) || !value || length == 0) return FailWith(ERROR_INVALID_PARAMETER);
    const auto* bytes = static_cast<const uint8_t*>(value);
    device->policies.push_back({pipe, policy, std::vector<uint8_t>(bytes, bytes + length)});
    if (policy == PIPE_TRANSFER_TIMEOUT) {
        if (length != sizeof(ULONG)) return FailWith(ERROR_INVALID_PARAMETER);
        device->pipeTimeoutMs[pipe] = GetLE32(bytes);
    }
    return TRUE;
}

WINBOOL WINAPI WinUsb_GetDescriptor(WINUSB_INTERFACE_HANDLE handle, UCHAR type, UCHAR index, USHORT language,
                                    PUCHAR buffer, ULONG length, PULONG transferred)
{
    BusLock bus;
    Device::State* device = bus ? UsbDevice(*bus, handle, Api::WinUsb_GetDescriptor) : nullptr;
    if (!device) return bus ? FALSE : FailWith(ERROR_INVALID_HANDLE);
    if (!buffer || !transferred) return FailWith(ERROR_INVALID_PARAMETER);
    // Only the device descriptor exists; other requests stall.
    if (type != kDeviceDescriptorType || index != 0 || language != 0) return FailWith(ERROR_GEN_FAILURE);
    uint8_t descriptor[kDeviceDescriptorLength] = {
        kDeviceDescriptorLength, kDeviceDescriptorType, 0x00, 0x02, 0, 0, 0, 64};
    PutLE16(&descriptor[8], device->spec.vendorId);
    PutLE16(&descriptor[10], device->spec.productId);
    PutLE16(&descriptor[12], device->spec.hid.versionNumber);
    descriptor[14] = 1;  // manufacturer, product and serial number strings
    descriptor[15] = 2;
    descriptor[16] = 3;
    descriptor[17] = 1;  // one configuration
    const ULONG copied = std::min<ULONG>(length, kDeviceDescriptorLength);
    memcpy(buffer, descriptor, copied);
    *transferred = copied;
    return TRUE;
}

WINBOOL WINAPI WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE handle, UCHAR pipe, PUCHAR buffer, ULONG length,
                                PULONG transferred, LPOVERLAPPED overlapped)
{
    BusLock bus;
    Device::State* device = bus ? UsbDevice(*bus, handle, Api::WinUsb_WritePipe) : nullptr;
    if (!device) return bus ? FALSE : FailWith(ERROR_INVALID_HANDLE);
    if (!FindPipe(*device, pipe) || IsIn(pipe) || (!buffer && length) || (!transferred && !overlapped))
        return FailWith(ERROR_INVALID_PARAMETER);
    const std::span<const uint8_t> bytes(buffer, length);
    device->Record(WireKind::PipeWrite, pipe, length, bytes);
    TakeOut(*device, bytes);
    if (transferred) *transferred = length;
    return TRUE;
}

WINBOOL WINAPI WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE handle, UCHAR pipe, PUCHAR buffer, ULONG length,
                               PULONG transferred, LPOVERLAPPED overlapped)
{
    BusLock bus;
    Device::State* device = bus ? UsbDevice(*bus, handle, Api::WinUsb_ReadPipe) : nullptr;
    if (!device) return bus ? FALSE : FailWith(ERROR_INVALID_HANDLE);
    if (!FindPipe(*device, pipe) || !IsIn(pipe) || (!buffer && length) || (!transferred && !overlapped))
        return FailWith(ERROR_INVALID_PARAMETER);
    const size_t at = device->wire.size();
    device->Record(WireKind::PipeRead, pipe, length, {});
    // A scripted answer takes the place of the next transfer the token had queued.
    const auto scripted = device->Scripted(device->wire[at]);
    std::vector<uint8_t> message;
    if (scripted) {
        message = scripted->bytes;
        if (!device->usbInQueue.empty()) device->usbInQueue.pop_front();
    } else if (!device->usbInQueue.empty()) {
        message = std::move(device->usbInQueue.front());
        device->usbInQueue.pop_front();
    } else {
        // Nothing comes: the read waits out the pipe's transfer time-out.
        const auto timeout = device->pipeTimeoutMs.find(pipe);
        if (timeout != device->pipeTimeoutMs.end())
            bus->clock.counter += static_cast<uint64_t>(timeout->second) * kCounterTicksPerMs;
        return FailWith(ERROR_SEM_TIMEOUT);
    }
    const size_t copied = std::min<size_t>(message.size(), length);
    memcpy(buffer, message.data(), copied);
    // A transfer longer than the read leaves its rest for the next read.
    if (!scripted && copied < message.size())
        device->usbInQueue.emplace_front(message.begin() + static_cast<ptrdiff_t>(copied), message.end());
    if (transferred)
        *transferred =
            scripted && scripted->reportedLength ? *scripted->reportedLength : static_cast<ULONG>(copied);
    device->wire[at].received.assign(message.begin(), message.begin() + static_cast<ptrdiff_t>(copied));
    return TRUE;
}

}  // namespace standin
}  // namespace yent::sim
