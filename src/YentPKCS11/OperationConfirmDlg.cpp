#include "YentPKCS11/OperationConfirmDlg.h"

#include <cstdio>

#include "common/Module.h"
#include "common/Steps.h"
#include "resources/ResourceIds.h"

namespace {

constexpr int kFontHeight = -14;
constexpr int kPromptCapacity = 260;
constexpr int kCountdownCapacity = 128;
constexpr COLORREF kPromptColour = RGB(255, 0, 0);
constexpr COLORREF kCountdownColour = RGB(241, 194, 50);
constexpr WORD kStaticClicked = 0;  // STN_CLICKED

// One white brush for the whole process, never released.
HBRUSH WhiteBrush()
{
    static const HBRUSH brush = CreateSolidBrush(RGB(255, 255, 255));
    return brush;
}

// The token's own end of its wait becomes the same outcome as the window's.
HRESULT MapOperationResult(HRESULT result)
{
    if (result == KV_ERR_PRESS_BUTTON_CANCEL) return SCARD_W_CANCELLED_BY_USER;
    if (result == KV_ERR_PRESS_BUTTON_TIMEOUT) return SCARD_E_TIMEOUT;
    return result;
}

HRESULT CallOperation(const OPERATION_CONFIRM_CONTEXT& request)
{
    if (!request.pfnOperation) return E_FAIL;
    switch (request.nCallKind) {
        case CONFIRM_CALL_BYTE_WORD_BYTE:
            return reinterpret_cast<ConfirmCallKind0>(request.pfnOperation)(
                request.pStatus, request.byParam1, request.dwParam3, request.byParam2);
        case CONFIRM_CALL_FIVE_PARAMETERS:
        case CONFIRM_CALL_FIVE_PARAMETERS_ALSO:
            return reinterpret_cast<ConfirmCallKind1>(request.pfnOperation)(
                request.pStatus, request.byParam1, request.dwParam3, request.byParam2, request.dwParam5,
                request.byParam4);
        case CONFIRM_CALL_DATA:
            return reinterpret_cast<ConfirmCallKind3>(request.pfnOperation)(request.pStatus,
                                                                            request.pOperationData);
        default:
            return E_FAIL;
    }
}

}  // namespace

bool OPERATION_CONFIRM_CONTEXT::Settle(HRESULT outcome)
{
    bool expected = false;
    if (!bSettled.compare_exchange_strong(expected, true)) return false;
    hResult.store(outcome);
    if (pStatus) pStatus->store(outcome);
    return true;
}

HRESULT OPERATION_CONFIRM_CONTEXT::Outcome() const
{
    if (bCompletionOutranksCancel && bWorkerDone.load() && hWorkerResult.load() == KV_ERR_OK)
        return KV_ERR_OK;
    return hResult.load();
}

CWinHidden::~CWinHidden() { StopTimer(); }

bool CWinHidden::StartTimer()
{
    if (!Create()) return false;
    m_timer = SetTimer(Window(), kTimerId, kPeriodMs, nullptr);
    return m_timer != 0;
}

void CWinHidden::StopTimer()
{
    if (m_timer && Window()) KillTimer(Window(), m_timer);
    m_timer = 0;
    Destroy();
}

bool CWinHidden::ProcessWindowMessage(HWND, UINT message, WPARAM wParam, LPARAM, LRESULT& result)
{
    if (message != WM_TIMER) return false;
    if (wParam != kTimerId) {
        result = -1;
        return true;
    }
    m_owner.SetBtnText();
    result = 0;
    return true;
}

COperationConfirmDlg::COperationConfirmDlg()
{
    const yent::trace::Operation operationScope;
    TraceHelper scope(L"COperationConfirmDlg::COperationConfirmDlg");
    // Without its picture the window still works; the picture area stays empty.
    if (FAILED(LoadImageFromResource(g_hModule, IDB_CONFIRM_IMAGE, m_image))) m_image.reset();
    m_picture.SetImage(m_image.get());
    if (!m_timerWindow.StartTimer()) KV_TRACE_FAILURE("StartTimer", "!bStarted", LastErrorResult());
}

COperationConfirmDlg::~COperationConfirmDlg()
{
    TraceHelper scope(L"COperationConfirmDlg::~COperationConfirmDlg");
    if (m_hWorker) {
        WaitForSingleObject(m_hWorker, INFINITE);
        CloseHandle(m_hWorker);
    }
    m_timerWindow.StopTimer();
}

void COperationConfirmDlg::Run(OPERATION_CONFIRM_CONTEXT& request)
{
    TraceHelper scope(L"COperationConfirmDlg::Run");
    if (DoModal(g_hModule, IDD_OPERATION_CONFIRM, nullptr, reinterpret_cast<LPARAM>(&request)) == -1) {
        KV_TRACE_FAILURE("DialogBoxParamW", "-1 == nResult", LastErrorResult());
    }
}

bool COperationConfirmDlg::ProcessWindowMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam,
                                                LRESULT& result)
{
    result = 0;
    switch (message) {
        case WM_INITDIALOG:
            OnInitDialog(hWnd, reinterpret_cast<OPERATION_CONFIRM_CONTEXT*>(lParam));
            result = FALSE;  // no default focus
            return true;
        case WM_CLOSE:
            OnDestroy();
            return true;
        case WM_DESTROY:
            // From here on the worker has no window to close.
            if (OPERATION_CONFIRM_CONTEXT* request = m_request.load()) request->hDialog.store(nullptr);
            return false;
        case WM_COMMAND:
            if (LOWORD(wParam) != IDC_CONFIRM_CANCEL || HIWORD(wParam) != kStaticClicked) return false;
            OnClickCancel();
            return true;
        case WM_CTLCOLORSTATIC:
            result = OnCtlColorStatic(reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam));
            return result != 0;
        default:
            return false;
    }
}

void COperationConfirmDlg::OnInitDialog(HWND hWnd, OPERATION_CONFIRM_CONTEXT* request)
{
    const yent::trace::Operation operationScope;
    TraceHelper scope(L"COperationConfirmDlg::OnInitDialog");
    SetDialogIcon(hWnd, IDI_TOKEN);
    request->hDialog.store(hWnd);
    m_request.store(request);

    m_promptFont = MakeDialogFont(kFontHeight, FONT_WEIGHT_BOLD, false);
    m_countdownFont = MakeDialogFont(kFontHeight, FONT_WEIGHT_BOLD, true);
    SendDlgItemMessageW(hWnd, IDC_CONFIRM_PROMPT, WM_SETFONT, reinterpret_cast<WPARAM>(m_promptFont.get()),
                        FALSE);
    SendDlgItemMessageW(hWnd, IDC_CONFIRM_CANCEL, WM_SETFONT, reinterpret_cast<WPARAM>(m_countdownFont.get()),
                        FALSE);
    SetBtnText();
    SetDlgItemTextW(hWnd, IDC_CONFIRM_PROMPT, request->pszPrompt ? request->pszPrompt : L"");
    m_picture.Attach(hWnd, IDC_IMAGE);
    SetForegroundWindow(hWnd);
    CenterWindowOver(hWnd, nullptr);

    m_hWorker = CreateThread(nullptr, 0, &COperationConfirmDlg::ConfirmWorkingThread, request, 0, nullptr);
    if (!m_hWorker) KV_TRACE_FAILURE("CreateThread", "!m_hWorker", LastErrorResult());
}

void COperationConfirmDlg::SetBtnText()
{
    // A tick before the window exists, or after it ended, changes nothing.
    OPERATION_CONFIRM_CONTEXT* request = m_request.load();
    const HWND window = Window();
    if (!request || !window) return;
    if (m_countdown > 0) {
        wchar_t format[kCountdownCapacity];
        wchar_t text[kCountdownCapacity];
        LoadModuleString(IDS_CANCEL_COUNTDOWN, format, kCountdownCapacity);
        swprintf(text, kCountdownCapacity, format, m_countdown);
        SetDlgItemTextW(window, IDC_CONFIRM_CANCEL, text);
        --m_countdown;
        return;
    }
    SettleAndClose(SCARD_E_TIMEOUT);
}

void COperationConfirmDlg::OnClickCancel()
{
    TraceHelper scope(L"COperationConfirmDlg::OnClickCancel");
    SettleAndClose(SCARD_W_CANCELLED_BY_USER);
}

void COperationConfirmDlg::OnDestroy()
{
    TraceHelper scope(L"COperationConfirmDlg::OnDestroy");
    // Any close that nothing settled before counts as cancelled.
    OPERATION_CONFIRM_CONTEXT* request = m_request.load();
    if (request) request->Settle(SCARD_W_CANCELLED_BY_USER);
    EndDialog(0);
}

void COperationConfirmDlg::SettleAndClose(HRESULT outcome)
{
    OPERATION_CONFIRM_CONTEXT* request = m_request.load();
    if (request) request->Settle(outcome);
    SendMessageW(Window(), WM_CLOSE, 0, 0);
}

LRESULT COperationConfirmDlg::OnCtlColorStatic(HDC dc, HWND control)
{
    const int id = GetDlgCtrlID(control);
    if (id != IDC_CONFIRM_PROMPT && id != IDC_CONFIRM_CANCEL) return 0;
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, id == IDC_CONFIRM_PROMPT ? kPromptColour : kCountdownColour);
    return reinterpret_cast<LRESULT>(WhiteBrush());
}

DWORD WINAPI COperationConfirmDlg::ConfirmWorkingThread(LPVOID parameter)
{
    auto* request = static_cast<OPERATION_CONFIRM_CONTEXT*>(parameter);
    const HRESULT result = MapOperationResult(CallOperation(*request));
    request->hWorkerResult.store(result);
    request->bWorkerDone.store(true);
    request->Settle(result);
    // Posted, not sent: the window's thread may already be waiting for this thread to end.
    if (const HWND window = request->hDialog.load()) PostMessageW(window, WM_CLOSE, 0, 0);
    return static_cast<DWORD>(result);
}
