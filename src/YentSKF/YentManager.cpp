// The button-token family's device manager: opening a token as a device object, and the wait for
// a token to arrive or leave in a hidden window of the calling thread.
#include "YentSKF/YentManager.h"

#include <cstring>
#include <new>
#include <utility>

#include "YentSKF/DeviceObject.h"
#include "YentSKF/MonitorThreadDlg.h"
#include "common/Steps.h"
#include "core/DeviceContext.h"

CYentManager g_YentManager;

CYentManager::CYentManager() { CDeviceContext::TraceInfo(L"CYentManager: Constructor"); }

CYentManager::~CYentManager() { CDeviceContext::TraceInfo(L"CYentManager: Destructor"); }

HRESULT CYentManager::OpenDevice(DRV_TYPE enumDrvType, const char* pszDevName, ULONG ulFlags,
                                 CDeviceObject** ppDevObject)
{
    const yent::trace::Operation operationScope;
    SAR_REQUIRE(ppDevObject);
    std::unique_ptr<CYentContext> pYentDevCtx(new (std::nothrow) CYentContext());
    SAR_FAIL_IF(NULL == pYentDevCtx, "new CDeviceContext", SAR_MEMORYERR);
    // A failure below deletes what was built; the context's destructor releases whatever its
    // opening left open.
    SAR_STEP("pYentDevCtx->Open", pYentDevCtx->Open(pszDevName, enumDrvType));
    std::unique_ptr<CDeviceObject> pYentDevOpt(new (std::nothrow) CDeviceObject(pYentDevCtx.get()));
    SAR_FAIL_IF(NULL == pYentDevOpt, "new CYentOperator", SAR_MEMORYERR);
    SAR_STEP("pYentDevOpt->Initialize", pYentDevOpt->Initialize(ulFlags));
    // From here the device object owns its context.
    pYentDevCtx.release();
    *ppDevObject = pYentDevOpt.release();
    return SAR_OK;
}

bool CYentManager::EndMonitorWindow()
{
    std::shared_ptr<CMonitorThreadDlg> window;
    {
        const std::lock_guard<std::mutex> guard(m_monitorLock);
        window.swap(m_pMonitorWnd);
    }
    if (!window) return false;
    // Only asks the window's own thread to end its loop; a waiting call keeps the object alive
    // until it has finished with it.
    window->CloseDialog();
    return true;
}

HRESULT CYentManager::WaitForDevEvent(DRV_TYPE /*enumDrvType*/, WORD /*wProductId*/, char* pszDevName,
                                      ULONG* pulDevNameLen, ULONG* pulEvent)
{
    const yent::trace::Operation operationScope;
    SAR_REQUIRE(pulDevNameLen);
    SAR_REQUIRE(pulEvent);
    // Room for the whole name in any ANSI code page, so that the caller gets it uncut.
    char name[DEV_NAME_ANSI_CAPACITY] = {};
    ULONG ulNameSize = 0;

    EndMonitorWindow();
    std::shared_ptr<CMonitorThreadDlg> window;
    try {
        window = std::make_shared<CMonitorThreadDlg>();
    } catch (const std::bad_alloc&) {
        KV_FAIL("new CMonitorThreadDlg", "std::bad_alloc thrown", SAR_MEMORYERR);
    }
    std::shared_ptr<CMonitorThreadDlg> displaced;
    {
        const std::lock_guard<std::mutex> guard(m_monitorLock);
        displaced = std::exchange(m_pMonitorWnd, window);
    }
    // A wait started meanwhile on another thread ends as a cancel would end it.
    if (displaced) displaced->CloseDialog();

    const INT_PTR event = window->GetDevEvent(name, sizeof name, &ulNameSize);
    // A window that could not be made has waited for nothing: that is a failure, not an event.
    SAR_FAIL_IF(event == DEV_EVENT_NO_WINDOW, "GetDevEvent", SAR_FAIL);
    HRESULT hResult = SAR_OK;
    if (event != DEV_EVENT_CLOSED) {
        if (!pszDevName) {
            KV_TRACE_NOTE(L"CHECK pszDevName", SAR_OK);
        } else if (*pulDevNameLen < ulNameSize) {
            hResult = SAR_INDATALENERR;
            yent::trace::StepFailed(YENT_CHECK_PLACE, "CHECK *pulDevNameLen SIZE",
                                    "*pulDevNameLen < ulNameSize", hResult);
        } else {
            std::memcpy(pszDevName, name, ulNameSize);
        }
    }
    if (ulNameSize != 0) *pulDevNameLen = ulNameSize;
    *pulEvent = static_cast<ULONG>(event);
    return hResult;
}

HRESULT CYentManager::CancelWaitForDevEvent()
{
    const yent::trace::Operation operationScope;
    if (!EndMonitorWindow()) {
        KV_TRACE_NOTE(L"CHECK m_pMonitorWnd", KV_ERR_NO_MONITOR);
        return KV_ERR_NO_MONITOR;
    }
    return SAR_OK;
}
