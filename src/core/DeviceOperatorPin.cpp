// The PIN operations: verification, change, unblocking, application reset and PIN status. A
// successful verification leaves the token's authorisation code in the device handle record;
// any PIN change clears it.
#include <cstring>

#include "apdu/WipedArray.h"
#include "common/Steps.h"
#include "core/DeviceOperator.h"
#include "core/PinAnswer.h"

namespace {

constexpr BYTE kInsUnlockPin = 0x1A;
constexpr BYTE kInsResetApplication = 0x2B;
// P2 of an unblock or reset answer: who computed it.
constexpr BYTE kAnswerByLibrary = 0;
constexpr BYTE kAnswerByCaller = 1;

constexpr size_t kAuthCodeLength = 16;
constexpr ULONG kTokenSNRoom = 16;

const BYTE* Bytes(const char* text) { return reinterpret_cast<const BYTE*>(text); }

// Clears the stored authorisation code when it goes out of scope.
class AuthCodeClearer {
public:
    explicit AuthCodeClearer(CDeviceInfo* record) : m_record(record) {}
    ~AuthCodeClearer() { m_record->SetAuthCode(nullptr, 0); }
    AuthCodeClearer(const AuthCodeClearer&) = delete;
    AuthCodeClearer& operator=(const AuthCodeClearer&) = delete;

private:
    CDeviceInfo* m_record;
};

bool IsAdminFlag(BYTE byFlag)
{
    return byFlag == KV_PIN_FLAG_COMPUTE || byFlag == KV_PIN_FLAG_CHALLENGE || byFlag == KV_PIN_FLAG_ANSWER;
}

}  // namespace

HRESULT CDeviceOperator::VerifyPIN(BYTE byPinType, const char* pszPinBuf, BYTE byPinLen)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pszPinBuf, KV_ERR_NULL_PARAM);
    KV_STEP("SetSessionKey", SetSessionKey(FALSE));
    CAPDUPin* pin = m_pDeviceContext->GetAPDUPin();
    PinChallenge challenge;
    KV_STEP("VerifyPIN_Request", pin->VerifyPIN_Request(challenge.challenge, challenge.key));
    WipedArray<KV_PIN_ANSWER_LENGTH> answer;
    KV_STEP("ComputePinAnswer", ComputePinAnswer(challenge, Bytes(pszPinBuf), byPinLen, answer));

    WipedArray<kAuthCodeLength> code;
    ULONG codeLength = code.size();
    const HRESULT hResult = FoldLowerResult(
        pin->VerifyPIN_Response(byPinType, answer.data(), answer.size(), code.data(), &codeLength));
    if (hResult != KV_ERR_OK) {
        Record()->SetAuthCode(nullptr, 0);
        KV_FAIL("VerifyPIN_Response", "KV_ERR_OK != hResult", hResult);
    }
    Record()->SetAuthCode(code.data(), codeLength);
    return KV_ERR_OK;
}

HRESULT CDeviceOperator::ChangePIN(BYTE byPinType, const char* pszOldPin, BYTE byOldPinLen,
                                   const char* pszNewPin, BYTE byNewPinLen)
{
    const yent::trace::Operation operationScope;
    // A changed PIN must be verified again, whatever the change came to.
    const AuthCodeClearer clearer(Record());
    KV_REQUIRE(pszOldPin, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pszNewPin, KV_ERR_NULL_PARAM);
    KV_STEP("SetSessionKey", SetSessionKey(FALSE));
    CAPDUPin* pin = m_pDeviceContext->GetAPDUPin();
    PinChallenge challenge;
    KV_STEP("ChangePIN_Request", pin->ChangePIN_Request(challenge.challenge, challenge.key));
    WipedArray<KV_PIN_ANSWER_LENGTH> answer;
    KV_STEP("ComputeChangeAnswer", ComputeChangeAnswer(challenge, Bytes(pszOldPin), byOldPinLen,
                                                       Bytes(pszNewPin), byNewPinLen, answer));
    KV_STEP("ChangePIN_Response", pin->ChangePIN_Response(byPinType, answer.data(), answer.size()));
    LogOperation("ChgPin");
    return KV_ERR_OK;
}

// The one body of UnlockPIN and InitTokenUser, which differ in their challenge instruction and
// log tag. Flag 1: answer the challenge from the caller's code. Flag 2: hand the caller the token
// serial number and a fresh challenge (the buffer holds 32 bytes). Flag 3: send the caller's
// answer.
HRESULT CDeviceOperator::RunAdminExchange(BYTE ins, const char* logTag, BYTE byFlag, BYTE* pbyBuf,
                                          ULONG* pulLength)
{
    CAPDUPin* pin = m_pDeviceContext->GetAPDUPin();
    PinChallenge challenge;
    if (byFlag == KV_PIN_FLAG_CHALLENGE) {
        KV_STEP("GetChallengeCode", pin->GetChallengeCode(ins, challenge.challenge, challenge.key));
        ULONG serialLength = kTokenSNRoom;
        KV_STEP("GetAPDUChip()->GetTokenSN",
                m_pDeviceContext->GetAPDUChip()->GetTokenSN(pbyBuf, &serialLength));
        std::memcpy(pbyBuf + serialLength, challenge.challenge, KV_PIN_CHALLENGE_LENGTH);
        *pulLength = serialLength + KV_PIN_CHALLENGE_LENGTH;
        return KV_ERR_OK;
    }
    if (byFlag == KV_PIN_FLAG_COMPUTE) {
        KV_STEP("GetChallengeCode", pin->GetChallengeCode(ins, challenge.challenge, challenge.key));
        WipedArray<KV_PIN_ANSWER_LENGTH> answer;
        KV_STEP("ComputePinAnswer", ComputePinAnswer(challenge, pbyBuf, *pulLength, answer));
        KV_STEP("ResetResponse", pin->ResetResponse(ins, kAnswerByLibrary, answer.data(), answer.size()));
    } else {
        KV_STEP("ResetResponse", pin->ResetResponse(ins, kAnswerByCaller, pbyBuf, *pulLength));
    }
    LogOperation(logTag);
    return KV_ERR_OK;
}

HRESULT CDeviceOperator::UnlockPIN(BYTE byUnlockFlag, BYTE* pbyUnlockBuf, ULONG* pulLength)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbyUnlockBuf, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pulLength, KV_ERR_NULL_PARAM);
    KV_STEP("SetSessionKey", SetSessionKey(FALSE));
    KV_FAIL_IF(!IsAdminFlag(byUnlockFlag), "CHECK byUnlockFlag", KV_ERR_BAD_FLAG);
    return RunAdminExchange(kInsUnlockPin, "UnlkPin", byUnlockFlag, pbyUnlockBuf, pulLength);
}

HRESULT CDeviceOperator::InitTokenUser(BYTE byResetFlag, BYTE* pbyResetBuf, ULONG* pulLength)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbyResetBuf, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pulLength, KV_ERR_NULL_PARAM);
    KV_STEP("SetSessionKey", SetSessionKey(FALSE));
    KV_FAIL_IF(!IsAdminFlag(byResetFlag), "CHECK byResetFlag", KV_ERR_BAD_FLAG);
    return RunAdminExchange(kInsResetApplication, "RstApp", byResetFlag, pbyResetBuf, pulLength);
}

HRESULT CDeviceOperator::GetPINStatus(BYTE byPinType, BYTE* pbyRemainTries, BYTE* pbyFourthByte,
                                      BYTE* pbyDefaultPin, BYTE* pbyMaxTries)
{
    const yent::trace::Operation operationScope;
    KV_STEP("SetSessionKey", SetSessionKey(FALSE));
    // The token's order: maximum tries, remaining tries, default-PIN flag, fourth byte.
    KV_STEP("GetAPDUPin()->GetPINStatus",
            m_pDeviceContext->GetAPDUPin()->GetPINStatus(byPinType, pbyMaxTries, pbyRemainTries,
                                                         pbyDefaultPin, pbyFourthByte));
    return KV_ERR_OK;
}

HRESULT CDeviceOperator::ClearAuthCode()
{
    const yent::trace::Operation operationScope;
    KV_STEP("GetAPDUPin()->ClearAuthCode", m_pDeviceContext->GetAPDUPin()->ClearAuthCode());
    Record()->SetAuthCode(nullptr, 0);
    return KV_ERR_OK;
}
