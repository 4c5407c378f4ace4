#include "core/DialogObject.h"

#include <winscard.h>

#include <cstring>

#include "YentPKCS11/OperationConfirmDlg.h"
#include "YentPKCS11/PinDialog.h"
#include "common/Steps.h"
#include "resources/ResourceIds.h"
#include "skf.h"

namespace {

constexpr int kPromptCapacity = 260;

UINT PromptFor(DWORD dwOperationCode)
{
    if (dwOperationCode == CB_VERIFY_PIN) return IDS_CONFIRM_VERIFY_PIN;
    if (dwOperationCode == CB_CHANGE_PIN) return IDS_CONFIRM_CHANGE_PIN;
    return IDS_CONFIRM_SIGN;
}

}  // namespace

HRESULT CDialogObject::CheckUserPIN(BOOL bShowDialog)
{
    const yent::trace::Operation operationScope;
    BYTE remainingTries = 0;
    SAR_STEP("GetPINStatus", GetPINStatus(APDU_PIN_USER, &remainingTries, nullptr, nullptr, nullptr));
    KV_FAIL_IF(!bShowDialog, "CHECK bShowDialog", KV_ERR_SECURITY_STATUS);
    SecretBuffer pin;
    SAR_STEP("GetUserPIN", GetUserPIN(remainingTries, pin));
    const char* typed = reinterpret_cast<const char*>(pin.data());
    SAR_STEP("VerifyAndProtectPIN", VerifyAndProtectPIN(strlen(typed), APDU_PIN_USER, this, typed));
    return KV_ERR_OK;
}

HRESULT CDialogObject::VerifyAndProtectPIN(size_t ulPinLen, BYTE byPinType, CDialogObject* pObject,
                                           const char* pszPin)
{
    const yent::trace::Operation operationScope;
    SKF_CALLBACK_CONTEXT callback;
    callback.SKFObject = pObject;
    SAR_STEP("VerifyPIN", VerifyPIN(byPinType, pszPin, ulPinLen, &callback));
    return KV_ERR_OK;
}

HRESULT CDialogObject::GetUserPIN(int nRemainTries, SecretBuffer& pin)
{
    const yent::trace::Operation operationScope;
    SAR_STEP("ShowUserPinDialog", ShowUserPinDialog(nRemainTries, pin));
    return KV_ERR_OK;
}

HRESULT CDialogObject::SKFOperationCallback(DWORD dwOperationCode, SKF_CALLBACK_CONTEXT* pstCallbackContext,
                                            KV_CALLBACK_CONTEXT* pstOperation)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pstCallbackContext, KV_ERR_NULL_PARAM);
    if (dwOperationCode == CB_QUERY_STATUS) return pstCallbackContext->Status.load();
    KV_FAIL_IF(dwOperationCode < CB_INPUT_PIN || dwOperationCode > CB_SIGN_HASH, "CHECK dwOperationCode",
               KV_ERR_NOT_SUPPORTED);
    KV_FAIL_IF(!pstCallbackContext->SKFObject, "CHECK SKFObject", KV_ERR_NO_CONTEXT);
    if (dwOperationCode == CB_INPUT_PIN) {
        SAR_STEP("CheckUserPIN", pstCallbackContext->SKFObject->CheckUserPIN(FALSE));
        return SAR_OK;
    }
    SAR_STEP("ShowConfirmDialog", ShowConfirmDialog(pstCallbackContext, pstOperation, dwOperationCode));
    return SAR_OK;
}

HRESULT ShowUserPinDialog(int nRemainTries, SecretBuffer& pin)
{
    const yent::trace::Operation operationScope;
    KV_FAIL_IF(nRemainTries <= 0, "CHECK nRemainTries", SAR_PIN_LOCKED);
    CInputPINDlg dialog;
    KV_FAIL_IF(FAILED(dialog.Initialize(nRemainTries)), "Initialize", E_FAIL);
    SAR_STEP("dialog.Run", dialog.Run(GetActiveWindow()));
    SAR_STEP("GetPIN", dialog.GetPIN(pin));
    return SAR_OK;
}

HRESULT ShowConfirmDialog(SKF_CALLBACK_CONTEXT* pstCallbackContext, KV_CALLBACK_CONTEXT* pstOperation,
                          DWORD dwOperationCode)
{
    const yent::trace::Operation operationScope;
    wchar_t prompt[kPromptCapacity];
    LoadModuleString(PromptFor(dwOperationCode), prompt, kPromptCapacity);

    OPERATION_CONFIRM_CONTEXT request;
    request.byParam1 = 1;
    request.pszPrompt = prompt;
    request.nCallKind = CONFIRM_CALL_DATA;
    request.pfnOperation = reinterpret_cast<ConfirmOperation>(&CYentOperator::WaitPressButton);
    request.pStatus = &pstCallbackContext->Status;
    request.pOperationData = pstOperation;
    // A PIN the token has changed stays changed: that completion is reported even when a cancel
    // or the countdown came first. A cancelled signature or verification stays cancelled.
    request.bCompletionOutranksCancel = dwOperationCode == CB_CHANGE_PIN;
    CDeviceContext* const context = CYentOperator::ContextOfRecord(pstOperation);
    {
        // Until the worker has ended, nothing of this thread reaches the token.
        const CDeviceContext::ConfirmationWait waiting(context);
        COperationConfirmDlg dialog;
        dialog.Run(request);
        // A worker that still runs stops at its next status query; the dialog waits for it.
        request.Settle(SCARD_W_CANCELLED_BY_USER);
    }
    // A window that ended before a worker ran (it could not be made, or its worker not started)
    // left the token waiting for the touch the export's thread met: a later touch would
    // authorise the next command that waits for one.
    if (!request.bWorkerDone.load() && context) CYentOperator::CancelPressButton(context);
    return request.Outcome();
}
