// CYentManager: the device manager of the button-token family, and g_YentManager, the one
// manager of the process through which the interface reaches tokens before it has a handle.
#pragma once

#include <windows.h>

#include <memory>
#include <mutex>

#include "YentSKF/DeviceManager.h"

class CMonitorThreadDlg;

class CYentManager : public CDeviceManager, public CDeviceMonitor {
public:
    CYentManager();
    ~CYentManager() override;

    HRESULT OpenDevice(DRV_TYPE enumDrvType, const char* pszDevName, ULONG ulFlags,
                       CDeviceObject** ppDevObject) override;
    HRESULT WaitForDevEvent(DRV_TYPE enumDrvType, WORD wProductId, char* pszDevName, ULONG* pulDevNameLen,
                            ULONG* pulEvent) override;
    HRESULT CancelWaitForDevEvent() override;

private:
    // Ends the current device-event window; false when there is none. Its object goes with the
    // last of its users: the manager, or a waiting call that still runs its loop.
    bool EndMonitorWindow();

    std::mutex m_monitorLock;
    std::shared_ptr<CMonitorThreadDlg> m_pMonitorWnd;
};

extern CYentManager g_YentManager;
