// The smart-card reader link: the command frame travels as ISO 7816-4 command APDUs through the
// platform's smart-card service, chained when longer than 255 bytes, and the reply is collected
// with GET RESPONSE while the card signals more data. Devices are named by reader name.
#pragma once

#include <winscard.h>

#include <memory>

#include "transport/KurvDriver.h"
#include "transport/SystemLibrary.h"

// One open connection to the card in a reader.
struct SCardInfo {
    SCARDCONTEXT hContext;
    SCARDHANDLE pCardHandle;
    DWORD dwActiveProtocol;  // T=0 or T=1, as negotiated
};

class CKurvCCID final : public CKurvDriver {
public:
    // Loads the smart-card service library; when that fails, only this link fails later.
    CKurvCCID();
    ~CKurvCCID() override;

    HRESULT KUrvEnumDevice(WORD wVendorId, WORD wProductId, char* szNames, ULONG* pulLength) override;
    HRESULT KUrvOpenDevice(const char* szName) override;
    HRESULT KUrvCloseDevice() override;
    HRESULT KUrvGetDeviceID(const char* szDevicePath, WORD* pwVendorId, WORD* pwProductId) override;
    HRESULT KUrvSendCommand(const BYTE* pbCommand, ULONG ulCommandLength, BYTE* pbReply,
                            ULONG* pulReplyLength, ULONG ulTimeoutSeconds) override;

    HRESULT Initialize();

    // The service's entry points, looked up in this order.
    struct Api {
        decltype(&::SCardEstablishContext) SCardEstablishContext = nullptr;
        decltype(&::SCardReleaseContext) SCardReleaseContext = nullptr;
        decltype(&::SCardIsValidContext) SCardIsValidContext = nullptr;
        decltype(&::SCardListReadersW) SCardListReadersW = nullptr;
        decltype(&::SCardConnectA) SCardConnectA = nullptr;
        decltype(&::SCardFreeMemory) SCardFreeMemory = nullptr;
        decltype(&::SCardDisconnect) SCardDisconnect = nullptr;
        decltype(&::SCardTransmit) SCardTransmit = nullptr;
        decltype(&::SCardGetAttrib) SCardGetAttrib = nullptr;
    };

private:
    // The parts of KUrvSendCommand, which write their lines under its name.
    HRESULT TransmitPiece(BYTE bCla, std::span<const BYTE> piece, std::span<BYTE> received, size_t& statusAt);
    HRESULT CollectResponse(std::span<BYTE> received, size_t& statusAt);

    SystemLibrary m_hWinSCardDLL;
    Api m_api;
    // This link's open record stands in for the base's file handle, which it leaves closed.
    // cppcheck-suppress duplInheritedMember
    std::unique_ptr<SCardInfo> m_hDevHandle;  // the open connection; empty while closed
};
