// The two sides of the process-wide device manager: the device side lists tokens, opens one as a
// device object and closes it again; the device-event side waits for a token to arrive or leave.
#pragma once

#include <windows.h>

#include "transport/KurvComm.h"

class CDeviceObject;

class CDeviceManager {
public:
    CDeviceManager();
    virtual ~CDeviceManager();

    CDeviceManager(const CDeviceManager&) = delete;
    CDeviceManager& operator=(const CDeviceManager&) = delete;

    // The present tokens' device names (NUL-separated, closed by one more NUL); pszDevNames NULL:
    // only the size.
    virtual HRESULT EnumDevice(DRV_TYPE enumDrvType, WORD wProductId, char* pszDevNames, ULONG* pulSize);
    // Opens and authenticates a token and hands out a new device object; the manager's family
    // overrides it.
    virtual HRESULT OpenDevice(DRV_TYPE enumDrvType, const char* pszDevName, ULONG ulFlags,
                               CDeviceObject** ppDevObject);
    // Finalises and deletes the device object and clears the pointer; on failure it is kept.
    HRESULT CloseDevice(CDeviceObject** ppDevObject);
};

class CDeviceMonitor {
public:
    CDeviceMonitor() = default;
    virtual ~CDeviceMonitor() = default;

    CDeviceMonitor(const CDeviceMonitor&) = delete;
    CDeviceMonitor& operator=(const CDeviceMonitor&) = delete;

    // Waits in the calling thread: *pulEvent 1 a token arrived, 2 a token left, 0 cancelled.
    virtual HRESULT WaitForDevEvent(DRV_TYPE enumDrvType, WORD wProductId, char* pszDevName,
                                    ULONG* pulDevNameLen, ULONG* pulEvent) = 0;
    virtual HRESULT CancelWaitForDevEvent() = 0;
};
