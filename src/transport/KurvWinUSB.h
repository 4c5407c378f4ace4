// The WinUSB link: one bulk OUT and one bulk IN pipe of a token bound to the generic WinUSB
// driver. Each exchange is framed by 12-byte headers: the command behind a header with a running
// tag, the token's answer with the same tag, a request for the reply, and the reply behind one
// more header.
#pragma once

#include <winusb.h>

#include <memory>

#include "transport/KurvDriver.h"
#include "transport/SystemLibrary.h"

// The header of every transfer of the link's framing, little-endian on the wire.
#pragma pack(push, 1)
struct WINUSB_PASS_THROUGH_HEADER {
    ULONG Length;  // command header: frame length + 12; reply header: the reply's length
    USHORT Type;   // 2 command, 1 reply request
    USHORT Signature;
    ULONG TargetId;  // the tag of the exchange
};
#pragma pack(pop)
static_assert(sizeof(WINUSB_PASS_THROUGH_HEADER) == 12);

// The open device.
struct WINUSB_DEV_CONTEXT {
    WINUSB_INTERFACE_HANDLE hInterface;
    OwnedHandle hDevice;
    UCHAR bPipeIn;
    UCHAR bPipeOut;
    ULONG TargetId;  // the tag of the last command sent; 0 after open
};

class CKurvWinUSB final : public CKurvDriver {
public:
    // Loads the WinUSB library; when that fails, only opening through this link fails later.
    CKurvWinUSB();
    ~CKurvWinUSB() override;

    HRESULT KUrvEnumDevice(WORD wVendorId, WORD wProductId, char* szNames, ULONG* pulLength) override;
    HRESULT KUrvOpenDevice(const char* szName) override;
    HRESULT KUrvCloseDevice() override;
    HRESULT KUrvGetDeviceID(const char* szDevicePath, WORD* pwVendorId, WORD* pwProductId) override;
    HRESULT KUrvSendCommand(const BYTE* pbCommand, ULONG ulCommandLength, BYTE* pbReply,
                            ULONG* pulReplyLength, ULONG ulTimeoutSeconds) override;

    HRESULT Initialize();

    // The library's entry points, looked up in this order.
    struct Api {
        decltype(&::WinUsb_Initialize) WinUsb_Initialize = nullptr;
        decltype(&::WinUsb_Free) WinUsb_Free = nullptr;
        decltype(&::WinUsb_GetDescriptor) WinUsb_GetDescriptor = nullptr;
        decltype(&::WinUsb_QueryInterfaceSettings) WinUsb_QueryInterfaceSettings = nullptr;
        decltype(&::WinUsb_QueryPipe) WinUsb_QueryPipe = nullptr;
        decltype(&::WinUsb_SetPipePolicy) WinUsb_SetPipePolicy = nullptr;
        decltype(&::WinUsb_ReadPipe) WinUsb_ReadPipe = nullptr;
        decltype(&::WinUsb_WritePipe) WinUsb_WritePipe = nullptr;
    };

private:
    // Steps of the open and of an exchange; each writes its failure lines under the name of the
    // operation it serves.
    HRESULT FindPipes(WINUSB_DEV_CONTEXT& context, UCHAR bEndpoints);
    HRESULT WriteHeader(const WINUSB_PASS_THROUGH_HEADER& header);
    HRESULT ReadHeader(WINUSB_PASS_THROUGH_HEADER& header);

    SystemLibrary m_hWinUsbDLL;
    Api m_api;
    // This link's open record stands in for the base's file handle, which it leaves closed.
    // cppcheck-suppress duplInheritedMember
    std::unique_ptr<WINUSB_DEV_CONTEXT> m_hDevHandle;  // the open device; empty while closed
};
