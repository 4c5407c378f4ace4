// The HID link: attributes, capabilities and feature reports of a HID device's handle. The token
// takes a command as one feature report and answers feature-report reads with the busy byte
// 0x61 until its reply is ready, then with the reply frame.
#include "StandIns.h"

#include <algorithm>
#include <cstring>

namespace yent::sim {
namespace {

constexpr uint8_t kBusy = 0x61;
constexpr uint32_t kReportBase = 9;  // report id 1: the id and the 8-byte send header
constexpr uint32_t kReportStep = 32;
constexpr uint16_t kLargestRegularLength = 329;  // report id 11
constexpr uint8_t kLargestRegularId = 11;
constexpr size_t kSendHeaderLength = 8;
constexpr USAGE kVendorUsagePage = 0xFF00;

// The device's feature reports: id k+1 carries 32k + 9 bytes while that fits the feature report
// length F; the largest report (id 11, or 12 when F exceeds 329) carries F bytes.
std::optional<uint32_t> ReportLength(uint8_t id, uint16_t featureLength)
{
    const uint8_t largest =
        featureLength <= kLargestRegularLength ? kLargestRegularId : kLargestRegularId + 1;
    if (id == largest) return featureLength;
    if (id == 0 || id > largest) return std::nullopt;
    const uint32_t length = kReportBase + kReportStep * (id - 1u);
    return length <= featureLength ? std::optional<uint32_t>(length) : std::nullopt;
}

// The token reads the command's length from its send header; the rest of the report is padding.
std::span<const uint8_t> CommandFrame(std::span<const uint8_t> payload)
{
    if (payload.size() < kSendHeaderLength) return payload;
    const size_t length = kSendHeaderLength + ((payload[4] << 8) | payload[5]);
    return payload.first(std::min(length, payload.size()));
}

// The HID device behind a handle, or a failure with the platform's last error.
Device::State* HidDevice(Bus::State& state, HANDLE file, Api api)
{
    FileObject* object = state.FindFile(file);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto& device = object->device->Internal();
    if (!state.Admit(device, api)) return nullptr;
    if (device.spec.kind != LinkKind::Hid) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return nullptr;
    }
    return &device;
}

bool Ours(const BusLock& bus, const void* object) { return bus && IsFake(object); }

}  // namespace

namespace standin {

BOOLEAN NTAPI HidD_GetAttributes(HANDLE file, PHIDD_ATTRIBUTES attributes)
{
    BusLock bus;
    if (!Ours(bus, file)) return real::HidD_GetAttributes(file, attributes);
    Device::State* device = HidDevice(*bus, file, Api::HidD_GetAttributes);
    if (!device) return FALSE;
    if (!attributes) return FailWith(ERROR_INVALID_PARAMETER);
    attributes->Size = sizeof(HIDD_ATTRIBUTES);
    attributes->VendorID = device->spec.vendorId;
    attributes->ProductID = device->spec.productId;
    attributes->VersionNumber = device->spec.hid.versionNumber;
    return TRUE;
}

BOOLEAN NTAPI HidD_GetPreparsedData(HANDLE file, PHIDP_PREPARSED_DATA* preparsed)
{
    BusLock bus;
    if (!Ours(bus, file)) return real::HidD_GetPreparsedData(file, preparsed);
    Device::State* device = HidDevice(*bus, file, Api::HidD_GetPreparsedData);
    if (!device) return FALSE;
    if (!preparsed) return FailWith(ERROR_INVALID_PARAMETER);
    // The library only hands the preparsed data back; a value of the bus's range stands for it.
    *preparsed = bus->NewHandle<PHIDP_PREPARSED_DATA>();
    bus->preparsedData[*preparsed] = bus->FindFile(file)->device;
    return TRUE;
}

BOOLEAN NTAPI HidD_FreePreparsedData(PHIDP_PREPARSED_DATA preparsed)
{
    BusLock bus;
    if (!Ours(bus, preparsed)) return real::HidD_FreePreparsedData(preparsed);
    if (const auto fault = bus->TakeFault(Api::HidD_FreePreparsedData); fault.fail)
        return FailWith(fault.code);
    if (!bus->preparsedData.erase(preparsed)) return FailWith(ERROR_INVALID_PARAMETER);
    return TRUE;
}

NTSTATUS NTAPI HidP_GetCaps(PHIDP_PREPARSED_DATA preparsed, PHIDP_CAPS caps)
{
    BusLock bus;
    if (!Ours(bus, preparsed)) return real::HidP_GetCaps(preparsed, caps);
    if (const auto fault = bus->TakeFault(Api::HidP_GetCaps); fault.fail) {
        SetLastError(fault.lastError);
        return static_cast<NTSTATUS>(fault.code);
    }
    const auto it = bus->preparsedData.find(preparsed);
    if (it == bus->preparsedData.end()) return HIDP_STATUS_INVALID_PREPARSED_DATA;
    if (!caps) return HIDP_STATUS_INVALID_PREPARSED_DATA;
    const auto& hid = it->second->Internal().spec.hid;
    *caps = {};
    caps->UsagePage = kVendorUsagePage;
    caps->Usage = 1;
    caps->InputReportByteLength = hid.inputReportLength;
    caps->OutputReportByteLength = hid.outputReportLength;
    caps->FeatureReportByteLength = hid.featureReportLength;
    caps->NumberLinkCollectionNodes = 1;
    return HIDP_STATUS_SUCCESS;
}

BOOLEAN NTAPI HidD_SetFeature(HANDLE file, PVOID report, ULONG length)
{
    BusLock bus;
    if (!Ours(bus, file)) return real::HidD_SetFeature(file, report, length);
    Device::State* device = HidDevice(*bus, file, Api::HidD_SetFeature);
    if (!device) return FALSE;
    if (!report || length == 0) return FailWith(ERROR_INVALID_PARAMETER);
    const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(report), length);
    device->Record(WireKind::SetFeature, bytes[0], length, bytes);
    if (ReportLength(bytes[0], device->spec.hid.featureReportLength) != length)
        return FailWith(ERROR_INVALID_PARAMETER);
    device->Exchange(CommandFrame(bytes.subspan(1)));
    device->commandTimeMs = bus->NowMs();
    device->busyPollsAnswered = 0;
    return TRUE;
}

BOOLEAN NTAPI HidD_GetFeature(HANDLE file, PVOID report, ULONG length)
{
    BusLock bus;
    if (!Ours(bus, file)) return real::HidD_GetFeature(file, report, length);
    Device::State* device = HidDevice(*bus, file, Api::HidD_GetFeature);
    if (!device) return FALSE;
    if (!report || length == 0) return FailWith(ERROR_INVALID_PARAMETER);
    const std::span<uint8_t> bytes(static_cast<uint8_t*>(report), length);
    const uint8_t id = bytes[0];
    const size_t at = device->wire.size();
    device->Record(WireKind::GetFeature, id, length, bytes.first(1));
    if (ReportLength(id, device->spec.hid.featureReportLength) != length)
        return FailWith(ERROR_INVALID_PARAMETER);

    std::vector<uint8_t> answer(length, 0);
    answer[0] = id;
    const auto& hid = device->spec.hid;
    if (const auto scripted = device->Scripted(device->wire[at])) {
        std::copy_n(scripted->bytes.begin(), std::min<size_t>(scripted->bytes.size(), length),
                    answer.begin());
    } else if (device->replyPending && (device->busyPollsAnswered < hid.busyPolls ||
                                        bus->NowMs() < device->commandTimeMs + hid.replyDelayMs)) {
        ++device->busyPollsAnswered;
        if (length > 1) answer[1] = kBusy;
    } else if (device->replyPending) {
        // The reply stays readable until the next command; a report cuts what does not fit.
        std::copy_n(device->reply.begin(), std::min<size_t>(device->reply.size(), length - 1),
                    answer.begin() + 1);
    }
    std::copy(answer.begin(), answer.end(), bytes.begin());
    device->wire[at].received = std::move(answer);
    return TRUE;
}

}  // namespace standin
}  // namespace yent::sim
