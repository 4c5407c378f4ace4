// The device operator of the tokens with a touch button: PIN commands of the button token, one
// retry after a lost session, the hand-over to the confirmation window when the token waits for
// its button, the worker routine that repeats the waiting operation, and one retry after a PIN
// request when key generation or import finds the user not logged in.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/DeviceOperator.h"

class CAPDUPinYent;
struct PinChallenge;

// Callback codes of SKFOperationCallback and of the operation record.
inline constexpr BYTE CB_INPUT_PIN = 1;
inline constexpr BYTE CB_VERIFY_PIN = 2;
inline constexpr BYTE CB_CHANGE_PIN = 3;
inline constexpr BYTE CB_SIGN_HASH = 4;
inline constexpr BYTE CB_INIT_TOKEN_USER = 5;
inline constexpr BYTE CB_QUERY_STATUS = 11;

class CDialogObject;

// The status record of an operation that may need the user. Status is first, so a pointer to it
// stands for the whole record: 0 while pending, then the confirmation's outcome.
struct SKF_CALLBACK_CONTEXT {
    std::atomic<HRESULT> Status{0};
    CDialogObject* SKFObject = nullptr;
};
static_assert(offsetof(SKF_CALLBACK_CONTEXT, Status) == 0);

struct KV_CALLBACK_CONTEXT;
using KV_OPERATION_CALLBACK = HRESULT (*)(DWORD dwOperationCode, SKF_CALLBACK_CONTEXT* pstCallbackContext,
                                          KV_CALLBACK_CONTEXT* pstOperation);

inline constexpr size_t KV_CALLBACK_ARGS_SIZE = 263;

// The operation record of a button wait: what the confirmation worker repeats.
struct KV_CALLBACK_CONTEXT {
    void* Handle = nullptr;  // the operator (codes 2, 3, 5) or the asymmetric key object (code 4)
    BYTE Code = 0;
    BYTE Args[KV_CALLBACK_ARGS_SIZE] = {};  // packed by code, integers in host order
    KV_OPERATION_CALLBACK Callback = nullptr;
};
static_assert(sizeof(KV_CALLBACK_CONTEXT) == 272);

class CYentOperator : public CDeviceOperator {
public:
    explicit CYentOperator(CDeviceContext* pDeviceContext);
    ~CYentOperator() override;
    CYentOperator(const CYentOperator&) = delete;
    CYentOperator& operator=(const CYentOperator&) = delete;

    // The button token's PIN commands (no session check of their own; the overloads below add it).
    HRESULT VerifyPIN(BYTE byPinType, const char* pszPinBuf, BYTE byPinLen) override;
    HRESULT ChangePIN(BYTE byPinType, const char* pszOldPin, BYTE byOldPinLen, const char* pszNewPin,
                      BYTE byNewPinLen) override;
    HRESULT InitTokenUser(BYTE byResetFlag, BYTE* pbyResetBuf, ULONG* pulLength) override;
    HRESULT InitSymKey(BYTE byAlgId, ULONG ulCryptType, ULONG ulMode, const BYTE* pbKey, const BYTE* pbIV,
                       CSymKeyHandle** ppKeyHandle) override;

    // Verification and change with a renewed session after a lost one and, on a button token,
    // the confirmation window while the token waits. A PIN longer than its one-byte length or
    // the operation record holds is refused with SAR_PIN_LEN_RANGE before any command.
    HRESULT VerifyPIN(BYTE byPinType, const char* pszPinBuf, size_t ulPinLen,
                      SKF_CALLBACK_CONTEXT* pCallback);
    HRESULT ChangePIN(BYTE byPinType, const char* pszOldPin, size_t ulOldPinLen, const char* pszNewPin,
                      size_t ulNewPinLen, SKF_CALLBACK_CONTEXT* pCallback);

    // Key generation and import that ask for the user PIN once when the user is not logged in.
    HRESULT GenerateKeyPair(const char* szContainerName, BYTE byKeySpec, BYTE byAlgId,
                            SKF_CALLBACK_CONTEXT* pCallback);
    HRESULT ImportKeyPair(const char* szContainerName, BYTE byAlgId, const BYTE* pbKey, ULONG ulKeyLen,
                          const BYTE* pbWrappedKey, ULONG ulWrappedKeyLen, SKF_CALLBACK_CONTEXT* pCallback);

    // The confirmation worker's operation: repeats the recorded operation until the token stops
    // waiting for its button, or the window reports cancel or time-out. Every end but the touch
    // and the token's own cancel or time-out (the window's end, a failed try) ends the token's
    // wait, so that no later touch authorises another command.
    static HRESULT WaitPressButton(std::atomic<HRESULT>* pStatus, void* pRecord);
    // Ends the token's wait for the button with a user-PIN status query.
    static HRESULT CancelPressButton(CDeviceContext* pDeviceContext);
    // The context of the token the recorded operation runs on; NULL for a record without a handle
    // or with an unknown code.
    static CDeviceContext* ContextOfRecord(const KV_CALLBACK_CONTEXT* pRecord);

    using CDeviceOperator::ChangePIN;
    using CDeviceOperator::GenerateKeyPair;
    using CDeviceOperator::ImportKeyPair;
    using CDeviceOperator::VerifyPIN;

private:
    bool IsButtonToken() const;
    // The helpers below write their lines under the name of the operation they serve.
    // The button token's PIN command object and a fresh challenge for byIns, the PIN type in P2.
    HRESULT ButtonChallenge(BYTE byIns, BYTE byPinType, CAPDUPinYent*& pin, PinChallenge& challenge);
    // Runs op once more after a forced new session when its result says the session was lost.
    template <class Operation>
    HRESULT WithSessionRetry(Operation op);
    // Runs a PIN operation (op(button token?)) with the session retry and, when a button token
    // waits, hands the record to the confirmation window.
    template <class Operation>
    HRESULT RunPinOperation(KV_CALLBACK_CONTEXT& record, SKF_CALLBACK_CONTEXT* pCallback, Operation op);
};
