// The HID link: a command frame goes out as one feature report, and the token is polled with
// feature-report reads, backing off, until its reply is ready or the command time-out has passed.
#pragma once

#include "transport/KurvDriver.h"

// The smallest feature report: the report id and the 8-byte command header.
inline constexpr ULONG BLOCK_BASE_LEN = 9;

class CKurvHID final : public CKurvDriver {
public:
    CKurvHID() : CKurvDriver(DRV_TYPE_HID) {}

    HRESULT KUrvEnumDevice(WORD wVendorId, WORD wProductId, char* szNames, ULONG* pulLength) override;
    HRESULT KUrvOpenDevice(const char* szName) override;
    HRESULT KUrvGetDeviceID(const char* szDevicePath, WORD* pwVendorId, WORD* pwProductId) override;
    HRESULT KUrvSendCommand(const BYTE* pbCommand, ULONG ulCommandLength, BYTE* pbReply,
                            ULONG* pulReplyLength, ULONG ulTimeoutSeconds) override;

    // The feature report for n bytes, the report id byte included: report id k+1 carries 32k + 9
    // bytes; n beyond the device's feature report length gives the device's largest report.
    HRESULT GetReportIDByLength(ULONG n, BYTE* pbReportId, ULONG* pulReportLength) const;

private:
    // The parts of KUrvSendCommand; their lines go out under its name.
    HRESULT SendReport(std::span<const BYTE> command);
    HRESULT PollReply(DWORD dwStartTicks, ULONG ulTimeoutSeconds, std::span<BYTE> report);

    // From the device's capabilities at open; the report id byte is counted.
    USHORT m_usOutputReportLength = 0;
    USHORT m_usInputReportLength = 0;
    USHORT m_usFeatureReportLength = 0;
};
