// The link to one token: the interface every USB link implements, and the driver types that choose
// a link.
#pragma once

#include <windows.h>

// Which link carries the token's frames. Value 4 is no driver type.
using DRV_TYPE = ULONG;
inline constexpr DRV_TYPE DRV_TYPE_MASS_STORAGE = 1;
inline constexpr DRV_TYPE DRV_TYPE_HID = 2;
inline constexpr DRV_TYPE DRV_TYPE_CCID = 3;
inline constexpr DRV_TYPE DRV_TYPE_WINUSB = 5;

// Every link's command and reply pass through a buffer of this size.
inline constexpr ULONG KURV_LINK_BUFFER_LEN = 2080;

// One USB path to a token. An open link object is itself the device handle that the transport's
// entry points give out and take back.
class IKurvComm {
public:
    virtual ~IKurvComm() = default;

    // Lists the names of the present devices whose USB ids match, as a multi-string: each name with
    // its NUL, then one more NUL. *pulLength is the capacity on entry and the list length on return
    // (0 for an empty list); the list never passes the capacity.
    virtual HRESULT KUrvEnumDevice(WORD wVendorId, WORD wProductId, char* szNames, ULONG* pulLength) = 0;
    virtual HRESULT KUrvOpenDevice(const char* szName) = 0;
    virtual HRESULT KUrvCloseDevice() = 0;
    virtual HRESULT KUrvGetDeviceID(const char* szDevicePath, WORD* pwVendorId, WORD* pwProductId) = 0;
    // One command and reply exchange. *pulReplyLength is the reply buffer's capacity on entry and
    // the reply frame's length on success.
    virtual HRESULT KUrvSendCommand(const BYTE* pbCommand, ULONG ulCommandLength, BYTE* pbReply,
                                    ULONG* pulReplyLength, ULONG ulTimeoutSeconds) = 0;
};
