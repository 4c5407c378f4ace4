// The common base of the four links: the driver type, opening a device path, enumerating devices
// by device-interface class and USB ids, and the close of the links whose open record is a file
// handle. Each link's open record is m_hDevHandle: the file handle kept here for the HID and
// mass-storage links, the connection's record of their own for the reader and WinUSB links.
#pragma once

#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>

#include <span>

#include "common/ResultCodes.h"
#include "common/Trace.h"
#include "transport/KurvComm.h"
#include "transport/OwnedHandle.h"

// Device paths and instance ids are read into buffers of this many characters.
inline constexpr size_t KURV_PATH_BUFFER_LEN = 260;
// The product id that stands for every product id whose top hexadecimal digit is F.
inline constexpr WORD KURV_ANY_F_PRODUCT = 0xF000;
inline constexpr HRESULT KURV_NO_MORE_INTERFACES = HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS);

class CKurvDriver : public IKurvComm {
public:
    // The close of the HID and mass-storage links: closes the file handle; always succeeds. The
    // reader and WinUSB links close their own record instead.
    HRESULT KUrvCloseDevice() override;

protected:
    explicit CKurvDriver(DRV_TYPE enumDrvType) : m_enumDrvType(enumDrvType) {}

    // Opens a device path for reading and writing, shared, as an existing file; overlapped when
    // the link's driver needs it.
    static HRESULT OpenDevice(const char* szDevicePath, OwnedHandle& hDevice, bool bOverlapped = true);

    // One device interface of a class by index: its path (NUL-terminated, into a buffer of
    // KURV_PATH_BUFFER_LEN bytes) and its device. Returns KV_ERR_OK, KURV_NO_MORE_INTERFACES when
    // the set has no interface at that index, KV_ERR_NEW_OBJECT, or another failure when the
    // interface's details could not be read (its path too long among them).
    static HRESULT EnumDeviceInfo(HDEVINFO hDevInfo, const GUID& interfaceClass, DWORD dwMemberIndex,
                                  char* szDevicePath, SP_DEVINFO_DATA* pDevInfoData);

    // Reads the USB ids out of a device's instance id; for the mass-storage link out of the USB
    // device above the disk. Its failure line names the operation it serves and the call that
    // failed.
    HRESULT ReadDeviceIds(DEVINST devInst, WORD& wVendorId, WORD& wProductId) const;
    // The same without a line: the call that failed, or nullptr once both ids are read.
    const char* FailedIdRead(DEVINST devInst, WORD& wVendorId, WORD& wProductId) const;

    // Lists the present interfaces of a class whose device's USB ids match. A product id of
    // KURV_ANY_F_PRODUCT matches every product id whose top hexadecimal digit is F.
    HRESULT EnumDeviceName(char* szNames, ULONG* pulLength, const GUID& interfaceClass, WORD wVendorId,
                           WORD wProductId) const;

    // Hands a received reply frame to the caller, every link's reply the same way. The frame is
    // what its header's data length describes: bytes received after it are no part of the reply,
    // and a header that claims more data than was received fails the exchange. Bytes too few to
    // hold that length go as they came. BUFFER_TOO_SMALL, with the needed length in
    // *pulReplyLength, when the frame exceeds the capacity given there. Its lines go out under
    // the name of the link's send.
    static HRESULT DeliverReply(std::span<const BYTE> received, BYTE* pbReply, ULONG* pulReplyLength);

    // Opens the path with this link's own open, runs read on the open link and closes again.
    template <class Read>
    HRESULT WhileOpen(const char* szDevicePath, Read read)
    {
        const HRESULT hOpen = KUrvOpenDevice(szDevicePath);
        if (hOpen != KV_ERR_OK) {
            return hOpen;
        }
        const HRESULT hResult = read();
        KUrvCloseDevice();
        return hResult;
    }

    OwnedHandle m_hDevHandle;  // the HID or mass-storage link's file handle; not open while closed

private:
    DRV_TYPE m_enumDrvType;
};
