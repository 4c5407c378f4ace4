// The library's own PIN entry dialog: a picture, a prompt, the protected PIN field and the number
// of tries the token still allows. It runs modally, topmost, and hands the typed PIN back.
#pragma once

#include <windows.h>

#include "YentPKCS11/ImageStatic.h"
#include "YentPKCS11/Misc.h"
#include "YentPKCS11/ModalDialog.h"
#include "YentPKCS11/PasswordEdit.h"
#include "YentPKCS11/WindowResources.h"
#include "common/SecretBuffer.h"
#include "common/Trace.h"

class CInputPINDlg : public CModalDialog {
public:
    CInputPINDlg();

    // Makes the dialog ready for one entry with the tries the token still allows.
    HRESULT Initialize(int remainingTries);
    // Runs the dialog over owner. One PIN dialog runs in the process at a time: the keyboard hook
    // serves one field, so a second dialog on another thread waits until the first has ended. A
    // dialog asked for on the thread whose dialog is open (from a timer or message its loop
    // dispatched) cannot wait for it: KV_ERR_DIALOG_BUSY at once, and nothing is shown. The
    // failure lines name the operation that asked for the PIN.
    HRESULT Run(HWND owner);
    // The PIN confirmed with OK (NUL-terminated, wiped when pin goes); SCARD_W_CANCELLED_BY_USER
    // when the dialog ended otherwise, E_FAIL before Initialize or for an empty PIN.
    HRESULT GetPIN(SecretBuffer& pin) const;
    // Ends the dialog as closed, when its window exists; on the dialog's thread.
    void CloseDialog();

protected:
    bool ProcessWindowMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam,
                              LRESULT& result) override;

private:
    void OnInitDialog(HWND hWnd);
    void OnClose();
    void OnEditChange();
    void OnClickOK();
    void OnClickCancel();
    void EndWithoutPin();

    CGdiplusSession m_gdiplus;
    CPasswordEdit m_pinField;
    FontPtr m_boldFont;
    FontPtr m_normalFont;
    ImagePtr m_image;  // released before GDI+ shuts down: declared after it
    CImageStatic m_picture;
    bool m_bClickOK = false;
    bool m_bInitialzie = false;
    SecretBuffer m_szPIN;
    int m_remainingTries = 0;
};
