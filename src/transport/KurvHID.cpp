#include "transport/KurvHID.h"

// The HID class driver; its header brings the report parser's declarations along.
extern "C" {
#include <hidsdi.h>
}

#include <array>

#include "common/Bytes.h"
#include "common/Steps.h"
#include "transport/DelayMilliseconds.h"

namespace {

constexpr ULONG kReportStep = 32;  // each further report id carries 32 bytes more
constexpr ULONG kReportRoundUp = kReportStep - BLOCK_BASE_LEN - 1;
constexpr ULONG kReportStepShift = 5;
constexpr ULONG kLargestSmallReport = 329;  // report id 11; devices with longer reports go to id 12
constexpr BYTE kLargestSmallReportId = 11;
constexpr BYTE kLargestReportId = 12;

// The bytes of the command header that lengthen the first wait: the final step of the token's RSA
// and SM2 signing commands takes about a second.
constexpr size_t kInsOffset = 1;
constexpr size_t kP1Offset = 2;
constexpr BYTE kInsRsaSign = 0x58;
constexpr BYTE kInsSm2Sign = 0x74;
constexpr BYTE kP1SignFinal = 3;
constexpr DWORD kFirstWaitSignMs = 1000;
constexpr DWORD kFirstWaitMs = 1;

// The first byte of a reply still in the making.
constexpr BYTE kTokenBusy = 0x61;
// The waits between polls by poll number; the last one repeats. Not increasing on purpose: the
// token's slow operations end after about a second, and a poll soon after that catches them.
constexpr std::array<DWORD, 7> kBackOffMs = {2, 8, 40, 50, 1000, 100, 1000};

// The reply the link makes when the token has not answered in time: status 05B4, no data.
constexpr std::array<BYTE, 4> kTimedOutReply = {0x05, 0xB4, 0x00, 0x00};
constexpr ULONGLONG kMsPerSecond = 1000;

// Owner of a HID collection's preparsed data.
class PreparsedData {
public:
    PreparsedData() = default;
    ~PreparsedData()
    {
        if (m_data != nullptr) {
            HidD_FreePreparsedData(m_data);
        }
    }
    PreparsedData(const PreparsedData&) = delete;
    PreparsedData& operator=(const PreparsedData&) = delete;

    PHIDP_PREPARSED_DATA* Out() { return &m_data; }
    PHIDP_PREPARSED_DATA Get() const { return m_data; }

private:
    PHIDP_PREPARSED_DATA m_data = nullptr;
};

DWORD FirstWait(std::span<const BYTE> command)
{
    const bool bSignFinal = (command[kInsOffset] == kInsRsaSign || command[kInsOffset] == kInsSm2Sign) &&
                            command[kP1Offset] == kP1SignFinal;
    return bSignFinal ? kFirstWaitSignMs : kFirstWaitMs;
}

DWORD BackOff(ULONG ulPoll)
{
    return kBackOffMs[ulPoll < kBackOffMs.size() ? ulPoll : kBackOffMs.size() - 1];
}

}  // namespace

HRESULT CKurvHID::KUrvEnumDevice(WORD wVendorId, WORD wProductId, char* szNames, ULONG* pulLength)
{
    GUID hidClass{};
    HidD_GetHidGuid(&hidClass);
    return EnumDeviceName(szNames, pulLength, hidClass, wVendorId, wProductId);
}

HRESULT CKurvHID::KUrvOpenDevice(const char* szName)
{
    const yent::trace::Operation operationScope;
    OwnedHandle hFile;
    KV_STEP("OpenDevice", OpenDevice(szName, hFile));
    PreparsedData preparsed;
    KV_WIN_CALL("HidD_GetPreparsedData", HidD_GetPreparsedData(hFile.Get(), preparsed.Out()));
    HIDP_CAPS caps{};
    KV_FAIL_IF(HIDP_STATUS_SUCCESS != HidP_GetCaps(preparsed.Get(), &caps), "HidP_GetCaps",
               KV_ERR_DEVICE_FAIL);
    // A report must hold at least the command header, and the largest one must fit the link's
    // receive buffer.
    KV_FAIL_IF(
        caps.FeatureReportByteLength < BLOCK_BASE_LEN || caps.FeatureReportByteLength >= KURV_LINK_BUFFER_LEN,
        "CHECK FeatureReportByteLength", KV_ERR_DEVICE_FAIL);

    m_hDevHandle = std::move(hFile);
    m_usOutputReportLength = caps.OutputReportByteLength;
    m_usInputReportLength = caps.InputReportByteLength;
    m_usFeatureReportLength = caps.FeatureReportByteLength;
    return KV_ERR_OK;
}

HRESULT CKurvHID::KUrvGetDeviceID(const char* szDevicePath, WORD* pwVendorId, WORD* pwProductId)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pwVendorId, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pwProductId, KV_ERR_NULL_PARAM);
    return WhileOpen(szDevicePath, [&]() -> HRESULT {
        HIDD_ATTRIBUTES attributes{};
        attributes.Size = sizeof(attributes);
        KV_FAIL_IF(!HidD_GetAttributes(m_hDevHandle.Get(), &attributes), "HidD_GetAttributes",
                   KV_ERR_DEVICE_FAIL);
        *pwVendorId = attributes.VendorID;
        *pwProductId = attributes.ProductID;
        return KV_ERR_OK;
    });
}

HRESULT CKurvHID::GetReportIDByLength(ULONG n, BYTE* pbReportId, ULONG* pulReportLength) const
{
    const yent::trace::Operation operationScope;
    KV_FAIL_IF(n < BLOCK_BASE_LEN, "CHECK n", NTE_BAD_LEN);
    KV_FAIL_IF(!pbReportId || !pulReportLength, "CHECK outputs", E_INVALIDARG);
    if (n > m_usFeatureReportLength) {
        *pbReportId =
            m_usFeatureReportLength <= kLargestSmallReport ? kLargestSmallReportId : kLargestReportId;
        *pulReportLength = m_usFeatureReportLength;
        return KV_ERR_OK;
    }
    const ULONG k = (n + kReportRoundUp) >> kReportStepShift;  // the smallest k with 32k + 9 >= n
    *pbReportId = static_cast<BYTE>(k + 1);
    *pulReportLength = kReportStep * k + BLOCK_BASE_LEN;
    return KV_ERR_OK;
}

HRESULT CKurvHID::KUrvSendCommand(const BYTE* pbCommand, ULONG ulCommandLength, BYTE* pbReply,
                                  ULONG* pulReplyLength, ULONG ulTimeoutSeconds)
{
    const yent::trace::Operation operationScope;
    KV_FAIL_IF(!m_hDevHandle.IsOpen(), "CHECK m_hDevHandle", KV_ERR_DEVICE_FAIL);
    const std::span<const BYTE> command(pbCommand, ulCommandLength);
    const DWORD dwStartTicks = GetTickCount();

    KV_STEP("SendReport", SendReport(command));
    DelayMilliseconds(FirstWait(command));

    std::array<BYTE, KURV_LINK_BUFFER_LEN> report{};
    BYTE bReportId = 0;
    ULONG ulReportLength = 0;
    KV_STEP("GetReportIDByLength", GetReportIDByLength(KURV_LINK_BUFFER_LEN, &bReportId, &ulReportLength));
    report[0] = bReportId;
    KV_STEP("PollReply", PollReply(dwStartTicks, ulTimeoutSeconds, std::span(report).first(ulReportLength)));

    // The reply frame follows the report id; the rest of the report is filler, which the frame's
    // own length leaves out.
    KV_STEP("DeliverReply",
            DeliverReply(std::span(report).subspan(1, ulReportLength - 1), pbReply, pulReplyLength));
    return KV_ERR_OK;
}

HRESULT CKurvHID::SendReport(std::span<const BYTE> command)
{
    // A command goes out in one report or not at all: cutting it would send the token another
    // command than the one asked for.
    KV_FAIL_IF(command.size() >= m_usFeatureReportLength, "CHECK command length", KV_ERR_DATA_LENGTH);
    BYTE bReportId = 0;
    ULONG ulReportLength = 0;
    KV_STEP("GetReportIDByLength",
            GetReportIDByLength(static_cast<ULONG>(command.size() + 1), &bReportId, &ulReportLength));
    KV_FAIL_IF(ulReportLength > m_usFeatureReportLength, "CHECK report length", KV_ERR_DATA_LENGTH);

    std::array<BYTE, KURV_LINK_BUFFER_LEN> report{};
    ByteWriter(report).Put8(bReportId).Put(command);
    KV_WIN_CALL("HidD_SetFeature", HidD_SetFeature(m_hDevHandle.Get(), report.data(), ulReportLength));
    return KV_ERR_OK;
}

HRESULT CKurvHID::PollReply(DWORD dwStartTicks, ULONG ulTimeoutSeconds, std::span<BYTE> report)
{
    const BYTE bReportId = report[0];
    const ULONGLONG timeoutMs = ulTimeoutSeconds * kMsPerSecond;
    for (ULONG ulPoll = 0;; ++ulPoll) {
        // The unsigned 32-bit difference stays right across the wrap of the tick count.
        const DWORD dwElapsed = GetTickCount() - dwStartTicks;
        if (dwElapsed > timeoutMs) {
            KV_TRACE_NOTE(L"no reply within the command time-out", KV_ERR_LINK_TIMEOUT);
            ByteWriter(report.subspan(1)).Put(kTimedOutReply);
            return KV_ERR_OK;
        }
        report[0] = bReportId;
        KV_WIN_CALL("HidD_GetFeature",
                    HidD_GetFeature(m_hDevHandle.Get(), report.data(), static_cast<ULONG>(report.size())));
        if (report[1] != kTokenBusy) {
            return KV_ERR_OK;
        }
        DelayMilliseconds(BackOff(ulPoll));
    }
}
