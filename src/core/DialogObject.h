// The layer between the token operations and the library's own windows: it checks the user PIN,
// asks for it in the PIN dialog, and answers the device core's operation callbacks, opening the
// confirmation window while the token waits for its button.
#pragma once

#include <windows.h>

#include "common/SecretBuffer.h"
#include "core/YentOperator.h"

class CDialogObject : public CYentOperator {
public:
    using CYentOperator::CYentOperator;
    ~CDialogObject() override = default;

    // Reads the user PIN status; with bShowDialog asks for the user PIN and verifies it, else
    // reports the user as not logged in.
    HRESULT CheckUserPIN(BOOL bShowDialog);
    // Verifies a PIN through the confirmation window when the token waits for its button.
    HRESULT VerifyAndProtectPIN(size_t ulPinLen, BYTE byPinType, CDialogObject* pObject, const char* pszPin);
    // The PIN typed in the PIN dialog (NUL-terminated; wiped when pin goes).
    HRESULT GetUserPIN(int nRemainTries, SecretBuffer& pin);

    // The one callback of the device core's operations that need the user.
    static HRESULT SKFOperationCallback(DWORD dwOperationCode, SKF_CALLBACK_CONTEXT* pstCallbackContext,
                                        KV_CALLBACK_CONTEXT* pstOperation);
};

// Runs the PIN dialog over the calling thread's active window; SAR_PIN_LOCKED with no tries left.
HRESULT ShowUserPinDialog(int nRemainTries, SecretBuffer& pin);
// Runs the confirmation window for one waiting operation and returns its outcome.
HRESULT ShowConfirmDialog(SKF_CALLBACK_CONTEXT* pstCallbackContext, KV_CALLBACK_CONTEXT* pstOperation,
                          DWORD dwOperationCode);
