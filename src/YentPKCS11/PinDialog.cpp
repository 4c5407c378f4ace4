#include "YentPKCS11/PinDialog.h"

#include <winscard.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/Module.h"
#include "common/Steps.h"
#include "resources/ResourceIds.h"

namespace {

constexpr int kBoldHeight = -14;
constexpr int kNormalHeight = -12;
constexpr int kStringCapacity = 260;
constexpr size_t kPinCapacity = 128;

// The one PIN dialog of the process at a time, and the thread that shows it (0 when none does).
std::mutex g_pinDialogTurn;
std::atomic<DWORD> g_pinDialogThread{0};

// A thread's turn to show the PIN dialog, from the wait for it to the dialog's end.
class PinDialogTurn {
public:
    PinDialogTurn() : m_turn(g_pinDialogTurn) { g_pinDialogThread.store(GetCurrentThreadId()); }
    ~PinDialogTurn() { g_pinDialogThread.store(0); }
    PinDialogTurn(const PinDialogTurn&) = delete;
    PinDialogTurn& operator=(const PinDialogTurn&) = delete;

private:
    std::lock_guard<std::mutex> m_turn;
};

}  // namespace

CInputPINDlg::CInputPINDlg()
{
    TraceHelper scope(L"CInputPINDlg::CInputPINDlg");
    if (FAILED(LoadImageFromResource(g_hModule, IDB_PIN_IMAGE, m_image))) m_image.reset();
    m_picture.SetImage(m_image.get());
}

HRESULT CInputPINDlg::Initialize(int remainingTries)
{
    TraceHelper scope(L"CInputPINDlg::Initialize");
    m_bClickOK = false;
    m_szPIN.Clear();
    m_remainingTries = remainingTries;
    m_bInitialzie = true;
    return KV_ERR_OK;
}

HRESULT CInputPINDlg::Run(HWND owner)
{
    TraceHelper scope(L"CInputPINDlg::Run");
    // Only this thread can have set its own id, so the test cannot race with another dialog.
    KV_FAIL_IF(g_pinDialogThread.load() == GetCurrentThreadId(), "CHECK g_pinDialogTurn", KV_ERR_DIALOG_BUSY);
    const PinDialogTurn turn;
    if (DoModal(g_hModule, IDD_INPUT_PIN, owner) == -1) {
        // GetPIN then reports the entry as not confirmed.
        KV_TRACE_FAILURE("DialogBoxParamW", "-1 == nResult", LastErrorResult());
    }
    return KV_ERR_OK;
}

HRESULT CInputPINDlg::GetPIN(SecretBuffer& pin) const
{
    const yent::trace::Operation operationScope;
    TraceHelper scope(L"CInputPINDlg::GetPIN");
    KV_FAIL_IF(!m_bInitialzie, "CHECK m_bInitialzie", E_FAIL);
    KV_FAIL_IF(!m_bClickOK, "CHECK m_bClickOK", SCARD_W_CANCELLED_BY_USER);
    KV_FAIL_IF(m_szPIN.empty() || m_szPIN.data()[0] == 0, "CHECK m_szPIN", E_FAIL);
    KV_FAIL_IF(!pin.Assign(m_szPIN.span()), "SecretBuffer::Assign", E_OUTOFMEMORY);
    return KV_ERR_OK;
}

void CInputPINDlg::CloseDialog() { EndWithoutPin(); }

void CInputPINDlg::OnClose() { CloseDialog(); }

bool CInputPINDlg::ProcessWindowMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM, LRESULT& result)
{
    result = 0;
    switch (message) {
        case WM_INITDIALOG:
            OnInitDialog(hWnd);
            result = TRUE;  // the dialog manager focuses the first tab stop, the PIN field
            return true;
        case WM_CLOSE:
            OnClose();
            return true;
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case IDC_PIN_EDIT:
                    if (HIWORD(wParam) != EN_CHANGE) return false;
                    OnEditChange();
                    return true;
                case IDC_PIN_CANCEL:
                    OnClickCancel();
                    return true;
                case IDC_PIN_OK:
                    OnClickOK();
                    return true;
                default:
                    return false;  // IDOK and IDCANCEL end nothing: the template has no default button
            }
        default:
            return false;
    }
}

void CInputPINDlg::OnInitDialog(HWND hWnd)
{
    const yent::trace::Operation operationScope;
    TraceHelper scope(L"CInputPINDlg::OnInitDialog");
    m_boldFont = MakeDialogFont(kBoldHeight, FONT_WEIGHT_BOLD, false);
    m_normalFont = MakeDialogFont(kNormalHeight, FONT_WEIGHT_NORMAL, false);
    SetDialogIcon(hWnd, IDI_TOKEN);
    for (const int id : {IDC_PIN_CANCEL, IDC_PIN_OK}) {
        SendDlgItemMessageW(hWnd, id, WM_SETFONT, reinterpret_cast<WPARAM>(m_boldFont.get()), FALSE);
    }
    for (const int id : {IDC_PIN_PROMPT, IDC_PIN_TRIES}) {
        SendDlgItemMessageW(hWnd, id, WM_SETFONT, reinterpret_cast<WPARAM>(m_normalFont.get()), FALSE);
    }

    wchar_t text[kStringCapacity];
    wchar_t line[kStringCapacity];
    LoadModuleString(IDS_PIN_TRIES_LEFT, text, kStringCapacity);
    swprintf(line, kStringCapacity, L"%ls %d", text, m_remainingTries);
    SetDlgItemTextW(hWnd, IDC_PIN_TRIES, line);
    for (const auto& [id, stringId] :
         {std::pair{IDC_PIN_PROMPT, IDS_INPUT_PIN}, std::pair{IDC_PIN_OK, IDS_CONFIRM},
          std::pair{IDC_PIN_CANCEL, IDS_CANCEL}}) {
        LoadModuleString(stringId, text, kStringCapacity);
        SetDlgItemTextW(hWnd, id, text);
    }
    EnableWindow(GetDlgItem(hWnd, IDC_PIN_OK), FALSE);

    if (!m_pinField.AttachToDialog(hWnd, IDC_PIN_EDIT)) {
        KV_TRACE_FAILURE("AttachToDialog", "IDC_PIN_EDIT", E_FAIL);
    }
    m_picture.Attach(hWnd, IDC_IMAGE);
    SetForegroundWindow(hWnd);
    CenterWindowOver(hWnd, GetWindow(hWnd, GW_OWNER));
}

void CInputPINDlg::OnEditChange()
{
    const size_t length = m_pinField.Length();
    EnableWindow(GetDlgItem(Window(), IDC_PIN_OK), length >= MIN_PIN_SIZE && length <= MAX_PIN_SIZE);
}

void CInputPINDlg::OnClickOK()
{
    TraceHelper scope(L"CInputPINDlg::OnClickOK");
    SecretBuffer typed;
    if (FAILED(m_pinField.GetDecryptPassword(typed))) {
        EndWithoutPin();
        return;
    }
    if (typed.empty() || typed.data()[0] == 0) {
        wchar_t text[kStringCapacity];
        LoadModuleString(IDS_PIN_EMPTY, text, kStringCapacity);
        SetDlgItemTextW(Window(), IDC_PIN_PROMPT, text);
        return;
    }
    if (typed.size() > kPinCapacity || !m_szPIN.Assign(typed.span())) {
        EndWithoutPin();
        return;
    }
    m_bClickOK = true;
    EndDialog(0);
}

void CInputPINDlg::OnClickCancel()
{
    TraceHelper scope(L"CInputPINDlg::OnClickCancel");
    EndWithoutPin();
}

void CInputPINDlg::EndWithoutPin()
{
    m_bClickOK = false;
    m_szPIN.Clear();
    EndDialog(0);
}
