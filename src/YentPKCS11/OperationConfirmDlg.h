// The touch-button confirmation: a small topmost window with a red prompt and an underlined
// countdown line that cancels when clicked. While it is up a worker thread runs the operation
// that waits for the button; the first of the worker's end, the countdown's end and a cancel
// settles the outcome.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "YentPKCS11/ImageStatic.h"
#include "YentPKCS11/Misc.h"
#include "YentPKCS11/ModalDialog.h"
#include "YentPKCS11/PlainWindow.h"
#include "YentPKCS11/WindowResources.h"
#include "common/Trace.h"

// How the worker calls the request's operation; the status word is always the first argument.
enum : int32_t {
    CONFIRM_CALL_BYTE_WORD_BYTE = 0,        // (status, byte 1, word 3, byte 2)
    CONFIRM_CALL_FIVE_PARAMETERS = 1,       // (status, byte 1, word 3, byte 2, word 5, byte 4)
    CONFIRM_CALL_FIVE_PARAMETERS_ALSO = 2,  // the same as 1
    CONFIRM_CALL_DATA = 3,                  // (status, operation data)
};

using ConfirmStatus = std::atomic<HRESULT>;
// The operation as stored; the call kind says which of the types below it really has.
using ConfirmOperation = void (*)();
using ConfirmCallKind0 = HRESULT (*)(ConfirmStatus*, uint8_t, uint32_t, uint8_t);
using ConfirmCallKind1 = HRESULT (*)(ConfirmStatus*, uint8_t, uint32_t, uint8_t, uint32_t, uint8_t);
using ConfirmCallKind3 = HRESULT (*)(ConfirmStatus*, void*);

// The request that drives one confirmation window; owned by whoever runs the window and alive
// until the dialog object is gone (which waits for the worker).
struct OPERATION_CONFIRM_CONTEXT {
    std::atomic<HWND> hDialog{nullptr};
    uint8_t byParam1 = 0;
    const wchar_t* pszPrompt = nullptr;
    uint8_t byParam2 = 0;
    uint32_t dwParam3 = 0;
    uint8_t byParam4 = 0;
    uint32_t dwParam5 = 0;
    int32_t nCallKind = CONFIRM_CALL_DATA;
    ConfirmOperation pfnOperation = nullptr;
    // The waiting operation polls it: 0 while the confirmation is pending.
    ConfirmStatus* pStatus = nullptr;
    void* pOperationData = nullptr;
    // A finished operation outranks a cancel or time-out that came first: for an operation whose
    // completion cannot be undone (a changed PIN), reporting it as not done would be false.
    bool bCompletionOutranksCancel = false;

    std::atomic<HRESULT> hResult{SCARD_W_CANCELLED_BY_USER};        // the settled outcome
    std::atomic<bool> bSettled{false};                              // whether something settled it yet
    std::atomic<HRESULT> hWorkerResult{SCARD_W_CANCELLED_BY_USER};  // the worker's mapped result
    std::atomic<bool> bWorkerDone{false};

    // Settles the outcome unless something came first; writes it to the status word too, so that
    // the operation stops. True when this call settled it.
    bool Settle(HRESULT outcome);
    // What the driver returns once the worker has ended.
    HRESULT Outcome() const;
};

class COperationConfirmDlg;

// The countdown's clock: a plain window that is never shown, with a one-second timer.
class CWinHidden : public CPlainWindow {
public:
    static constexpr UINT_PTR kTimerId = 1;
    static constexpr UINT kPeriodMs = 1000;

    explicit CWinHidden(COperationConfirmDlg& owner) : m_owner(owner) {}
    ~CWinHidden() override;
    CWinHidden(const CWinHidden&) = delete;
    CWinHidden& operator=(const CWinHidden&) = delete;

    bool StartTimer();
    void StopTimer();

protected:
    bool ProcessWindowMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam,
                              LRESULT& result) override;

private:
    UINT_PTR m_timer = 0;
    COperationConfirmDlg& m_owner;
};

class COperationConfirmDlg : public CModalDialog {
public:
    static constexpr int kCountdownSeconds = 30;

    COperationConfirmDlg();
    // Waits until the worker has ended; the worker is never ended from outside.
    ~COperationConfirmDlg() override;

    // Runs the window with request and no owner until the first of its three events. A window
    // that cannot be made is traced under the name of the operation that asked for it.
    void Run(OPERATION_CONFIRM_CONTEXT& request);

    // One countdown step: the next number, or at zero the time-out.
    void SetBtnText();

protected:
    bool ProcessWindowMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam,
                              LRESULT& result) override;

private:
    static DWORD WINAPI ConfirmWorkingThread(LPVOID request);
    void OnInitDialog(HWND hWnd, OPERATION_CONFIRM_CONTEXT* request);
    void OnClickCancel();
    void OnDestroy();
    LRESULT OnCtlColorStatic(HDC dc, HWND control);
    void SettleAndClose(HRESULT outcome);

    HANDLE m_hWorker = nullptr;
    FontPtr m_promptFont;
    FontPtr m_countdownFont;
    CGdiplusSession m_gdiplus;
    ImagePtr m_image;  // released before GDI+ shuts down: declared after it
    CImageStatic m_picture;
    CWinHidden m_timerWindow{*this};
    std::atomic<OPERATION_CONFIRM_CONTEXT*> m_request{nullptr};
    int m_countdown = kCountdownSeconds;
};
