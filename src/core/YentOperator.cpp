#include "core/YentOperator.h"

#include <winscard.h>

#include "apdu/APDUPinYent.h"
#include "apdu/WipedArray.h"
#include "common/Bytes.h"
#include "common/Steps.h"
#include "core/AsymKeyObject.h"
#include "core/DialogObject.h"
#include "core/GMSymKeyHandle.h"
#include "core/PinAnswer.h"
#include "skf.h"

namespace {

constexpr ULONG kYentFlashReadSize = 2048;
constexpr DWORD kButtonRetryPauseMs = 300;
constexpr size_t kAuthCodeLength = 16;
constexpr size_t kMaxPinLength = 0xFF;  // the record's one-byte length
constexpr size_t kSignatureRoom = 256;

const BYTE* Bytes(const char* text) { return reinterpret_cast<const BYTE*>(text); }

// Results that say the token has lost or refused the session key.
bool IsStaleSession(HRESULT result)
{
    constexpr uint32_t kBit29 = 0x20000000;
    const auto value = static_cast<uint32_t>(result);
    return ((value & 0xFFFF) == 0x107 && (value & kBit29) == 0) || result == KV_ERR_WRONG_LENGTH ||
           result == KV_ERR_DECRYPT_PAD || result == KV_ERR_SECURE_MESSAGING;
}

// Runs op, and once more after renew has set up a new session key when its result says the
// token no longer holds the session.
template <class Renew, class Operation>
HRESULT RetriedAfterLostSession(Renew renew, Operation op)
{
    const HRESULT first = FoldLowerResult(op());
    if (!IsStaleSession(first)) return first;
    KV_STEP("SetSessionKey", renew());
    return FoldLowerResult(op());
}

bool StopsTheWait(HRESULT status) { return status == SCARD_W_CANCELLED_BY_USER || status == SCARD_E_TIMEOUT; }

// Whether a try's result leaves the token no longer waiting for its button: the touch, or the
// token's own cancel or time-out. After any other failure the token still waits.
bool TheTokenEndedItsWait(HRESULT result)
{
    return result == KV_ERR_OK || result == KV_ERR_PRESS_BUTTON_CANCEL ||
           result == KV_ERR_PRESS_BUTTON_TIMEOUT;
}

// Packs PINs into the operation record: each behind its one-byte length.
bool PackPins(KV_CALLBACK_CONTEXT& record, BYTE byPinType,
              std::initializer_list<std::span<const uint8_t>> pins)
{
    ByteWriter writer(record.Args);
    writer.Put8(byPinType);
    for (const auto& pin : pins) {
        writer.Put8(static_cast<uint8_t>(pin.size()));
        writer.Put(pin);
    }
    return writer.Ok();
}

std::span<const uint8_t> PinSpan(const char* pin, size_t length) { return {Bytes(pin), length}; }

// The operation record of a PIN operation that may wait for the button. It holds the PINs, so it
// is wiped however the operation ends.
struct PinOperationRecord {
    PinOperationRecord(IDeviceOperator* op, BYTE code)
    {
        record.Handle = op;
        record.Code = code;
        record.Callback = &CDialogObject::SKFOperationCallback;
    }
    ~PinOperationRecord() { SecureWipe(record.Args, sizeof(record.Args)); }
    PinOperationRecord(const PinOperationRecord&) = delete;
    PinOperationRecord& operator=(const PinOperationRecord&) = delete;

    KV_CALLBACK_CONTEXT record;
};

// The record's PIN arguments, unpacked into wiped local buffers.
struct UnpackedPins {
    BYTE type = 0;
    WipedArray<kMaxPinLength> first;
    BYTE firstLength = 0;
    WipedArray<kMaxPinLength> second;
    BYTE secondLength = 0;
};

bool ReadPin(ByteReader& reader, WipedArray<kMaxPinLength>& pin, BYTE& length)
{
    std::span<const uint8_t> bytes;
    if (!reader.Get8(length) || !reader.Take(length, bytes)) return false;
    std::copy(bytes.begin(), bytes.end(), pin.data());
    return true;
}

}  // namespace

CYentOperator::CYentOperator(CDeviceContext* pDeviceContext) : CDeviceOperator(pDeviceContext)
{
    m_nFlashReadSize = kYentFlashReadSize;
}

CYentOperator::~CYentOperator() = default;

bool CYentOperator::IsButtonToken() const { return Record()->GetDeviceMode() == KV_DEVICE_MODE_BUTTON; }

HRESULT CYentOperator::ButtonChallenge(BYTE byIns, BYTE byPinType, CAPDUPinYent*& pin,
                                       PinChallenge& challenge)
{
    pin = dynamic_cast<CAPDUPinYent*>(m_pDeviceContext->GetAPDUPin());
    KV_REQUIRE(pin, KV_ERR_NULL_PARAM);
    KV_STEP("GetChallengeCode", pin->GetChallengeCode(byIns, byPinType, challenge.challenge, challenge.key));
    return KV_ERR_OK;
}

HRESULT CYentOperator::VerifyPIN(BYTE byPinType, const char* pszPinBuf, BYTE byPinLen)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(m_pDeviceContext, KV_ERR_NULL_PARAM);
    KV_REQUIRE(Record(), KV_ERR_NULL_PARAM);
    KV_REQUIRE(pszPinBuf, KV_ERR_NULL_PARAM);
    CAPDUPinYent* pin = nullptr;
    PinChallenge challenge;
    KV_STEP("ButtonChallenge", ButtonChallenge(APDU_INS_VERIFY_PIN, byPinType, pin, challenge));
    PinAnswerBlock answer;
    KV_STEP("ComputePinAnswer", ComputePinAnswer(challenge, Bytes(pszPinBuf), byPinLen, answer));

    WipedArray<kAuthCodeLength> code;
    ULONG codeLength = code.size();
    const HRESULT answered =
        FoldLowerResult(pin->VerifyPIN_Response(answer.data(), answer.size(), code.data(), &codeLength));
    // The token's answer decides the authorisation: a refused PIN ends the one held before.
    const bool verified = answered == KV_ERR_OK;
    Record()->SetAuthCode(verified ? code.data() : nullptr, verified ? codeLength : 0);
    KV_STEP("VerifyPIN_Response", answered);
    return KV_ERR_OK;
}

HRESULT CYentOperator::ChangePIN(BYTE byPinType, const char* pszOldPin, BYTE byOldPinLen,
                                 const char* pszNewPin, BYTE byNewPinLen)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(m_pDeviceContext, KV_ERR_NULL_PARAM);
    KV_REQUIRE(Record(), KV_ERR_NULL_PARAM);
    // A changed PIN must be verified again, whatever the change came to.
    struct ClearOnExit {
        CDeviceInfo* record;
        ~ClearOnExit() { record->SetAuthCode(nullptr, 0); }
    } clear{Record()};
    KV_REQUIRE(pszOldPin, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pszNewPin, KV_ERR_NULL_PARAM);
    CAPDUPinYent* pin = nullptr;
    PinChallenge challenge;
    KV_STEP("ButtonChallenge", ButtonChallenge(APDU_INS_CHANGE_PIN, byPinType, pin, challenge));
    PinAnswerBlock answer;
    KV_STEP("ComputeChangeAnswer", ComputeChangeAnswer(challenge, Bytes(pszOldPin), byOldPinLen,
                                                       Bytes(pszNewPin), byNewPinLen, answer));
    KV_STEP("ChangePIN_Response", pin->ChangePIN_Response(answer.data(), answer.size()));
    LogOperation("ChgPin");
    return KV_ERR_OK;
}

HRESULT CYentOperator::InitTokenUser(BYTE byResetFlag, BYTE* pbyResetBuf, ULONG* pulLength)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(m_pDeviceContext, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pbyResetBuf, KV_ERR_NULL_PARAM);
    // The reset has no second try after a lost session, as the PIN operations have: it keeps the
    // session check of the plain operator, so that it also works as the first command of a connection.
    KV_STEP("CDeviceOperator::InitTokenUser",
            CDeviceOperator::InitTokenUser(byResetFlag, pbyResetBuf, pulLength));
    return KV_ERR_OK;
}

HRESULT CYentOperator::InitSymKey(BYTE byAlgId, ULONG ulCryptType, ULONG ulMode, const BYTE* pbKey,
                                  const BYTE* pbIV, CSymKeyHandle** ppKeyHandle)
{
    const yent::trace::Operation operationScope;
    if (byAlgId != KV_ALG_SM1) {
        KV_STEP("CDeviceOperator::InitSymKey",
                CDeviceOperator::InitSymKey(byAlgId, ulCryptType, ulMode, pbKey, pbIV, ppKeyHandle));
        return KV_ERR_OK;
    }
    KV_REQUIRE(ppKeyHandle, KV_ERR_NULL_PARAM);
    CGMSymKeyHandle* handle = nullptr;
    KV_STEP("CGMSymKeyHandle::Initialize",
            CGMSymKeyHandle::Initialize(&handle, m_pDeviceContext, pbKey, ulCryptType, ulMode, pbIV));
    *ppKeyHandle = handle;
    return KV_ERR_OK;
}

template <class Operation>
HRESULT CYentOperator::WithSessionRetry(Operation op)
{
    return RetriedAfterLostSession([&] { return SetSessionKey(TRUE); }, op);
}

HRESULT CYentOperator::VerifyPIN(BYTE byPinType, const char* pszPinBuf, size_t ulPinLen,
                                 SKF_CALLBACK_CONTEXT* pCallback)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(m_pDeviceContext, KV_ERR_NULL_PARAM);
    KV_REQUIRE(Record(), KV_ERR_NULL_PARAM);
    KV_REQUIRE(pszPinBuf, KV_ERR_NULL_PARAM);
    PinOperationRecord operation(this, CB_VERIFY_PIN);
    KV_FAIL_IF(
        ulPinLen > kMaxPinLength || !PackPins(operation.record, byPinType, {PinSpan(pszPinBuf, ulPinLen)}),
        "CHECK ulPinLen", SAR_PIN_LEN_RANGE);
    const auto length = static_cast<BYTE>(ulPinLen);
    SAR_STEP("RunPinOperation", RunPinOperation(operation.record, pCallback, [&](bool button) {
                 return button ? VerifyPIN(byPinType, pszPinBuf, length)
                               : CDeviceOperator::VerifyPIN(APDU_PIN_USER, pszPinBuf, length);
             }));
    return KV_ERR_OK;
}

HRESULT CYentOperator::ChangePIN(BYTE byPinType, const char* pszOldPin, size_t ulOldPinLen,
                                 const char* pszNewPin, size_t ulNewPinLen, SKF_CALLBACK_CONTEXT* pCallback)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(m_pDeviceContext, KV_ERR_NULL_PARAM);
    KV_REQUIRE(Record(), KV_ERR_NULL_PARAM);
    KV_REQUIRE(pszOldPin, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pszNewPin, KV_ERR_NULL_PARAM);
    PinOperationRecord operation(this, CB_CHANGE_PIN);
    KV_FAIL_IF(ulOldPinLen > kMaxPinLength || ulNewPinLen > kMaxPinLength ||
                   !PackPins(operation.record, byPinType,
                             {PinSpan(pszOldPin, ulOldPinLen), PinSpan(pszNewPin, ulNewPinLen)}),
               "CHECK PIN lengths", SAR_PIN_LEN_RANGE);
    const auto oldLength = static_cast<BYTE>(ulOldPinLen);
    const auto newLength = static_cast<BYTE>(ulNewPinLen);
    SAR_STEP("RunPinOperation", RunPinOperation(operation.record, pCallback, [&](bool button) {
                 return button ? ChangePIN(byPinType, pszOldPin, oldLength, pszNewPin, newLength)
                               : CDeviceOperator::ChangePIN(byPinType, pszOldPin, oldLength, pszNewPin,
                                                            newLength);
             }));
    return KV_ERR_OK;
}

template <class Operation>
HRESULT CYentOperator::RunPinOperation(KV_CALLBACK_CONTEXT& record, SKF_CALLBACK_CONTEXT* pCallback,
                                       Operation op)
{
    const bool button = IsButtonToken();
    const HRESULT result = WithSessionRetry([&] { return op(button); });
    // Only a button token waits: another token's waiting status is a plain failure.
    if (!button || result != KV_ERR_WAIT_PRESS_BUTTON) {
        KV_STEP("PIN operation", result);
        return KV_ERR_OK;
    }
    const HRESULT confirmed = CDialogObject::SKFOperationCallback(record.Code, pCallback, &record);
    // A verification reported as not done leaves no authorisation behind: the token may have
    // completed it just after a cancel or the countdown settled the outcome, and the user, told
    // it was cancelled, must not be logged in. The token's first waiting answer had already
    // cleared the code held before, so nothing else is lost.
    if (confirmed != KV_ERR_OK && record.Code == CB_VERIFY_PIN) Record()->SetAuthCode(nullptr, 0);
    SAR_STEP("SKFOperationCallback", confirmed);
    return KV_ERR_OK;
}

HRESULT CYentOperator::GenerateKeyPair(const char* szContainerName, BYTE byKeySpec, BYTE byAlgId,
                                       SKF_CALLBACK_CONTEXT* pCallback)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(szContainerName, KV_ERR_NULL_PARAM);
    for (int triesLeft = 1;; --triesLeft) {
        const HRESULT result =
            FoldLowerResult(CDeviceOperator::GenerateKeyPair(szContainerName, byKeySpec, byAlgId, nullptr));
        if (result != KV_ERR_SECURITY_STATUS || triesLeft == 0) {
            KV_STEP("GenerateKeyPair", result);
            return KV_ERR_OK;
        }
        SAR_STEP("SKFOperationCallback",
                 CDialogObject::SKFOperationCallback(CB_INPUT_PIN, pCallback, nullptr));
    }
}

HRESULT CYentOperator::ImportKeyPair(const char* szContainerName, BYTE byAlgId, const BYTE* pbKey,
                                     ULONG ulKeyLen, const BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,
                                     SKF_CALLBACK_CONTEXT* pCallback)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(szContainerName, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pbKey, KV_ERR_NULL_PARAM);
    for (int triesLeft = 1;; --triesLeft) {
        const HRESULT result =
            FoldLowerResult(CDeviceOperator::ImportKeyPair(szContainerName, KV_KEY_EXCHANGE, byAlgId, pbKey,
                                                           ulKeyLen, pbWrappedKey, ulWrappedKeyLen, nullptr));
        if (result != KV_ERR_SECURITY_STATUS || triesLeft == 0) {
            KV_STEP("ImportKeyPair", result);
            return KV_ERR_OK;
        }
        SAR_STEP("SKFOperationCallback",
                 CDialogObject::SKFOperationCallback(CB_INPUT_PIN, pCallback, nullptr));
    }
}

HRESULT CYentOperator::WaitPressButton(std::atomic<HRESULT>* pStatus, void* pRecord)
{
    const yent::trace::Operation operationScope;
    auto* record = static_cast<KV_CALLBACK_CONTEXT*>(pRecord);
    KV_REQUIRE(record, KV_ERR_NULL_PARAM);
    KV_REQUIRE(record->Handle, KV_ERR_NULL_PARAM);

    UnpackedPins pins;
    WipedArray<KV_CALLBACK_ARGS_SIZE> data;
    uint16_t dataLength = 0;
    BYTE signature[kSignatureRoom] = {};
    ByteReader reader(record->Args);
    auto* op = static_cast<IDeviceOperator*>(record->Handle);
    auto* key = static_cast<CAsymKeyObject*>(record->Handle);
    CDeviceContext* const context = ContextOfRecord(record);
    switch (record->Code) {
        case CB_VERIFY_PIN:
        case CB_CHANGE_PIN: {
            const bool ok =
                reader.Get8(pins.type) && ReadPin(reader, pins.first, pins.firstLength) &&
                (record->Code == CB_VERIFY_PIN || ReadPin(reader, pins.second, pins.secondLength));
            KV_FAIL_IF(!ok, "Unpack PIN", KV_ERR_DATA_LENGTH);
            break;
        }
        case CB_SIGN_HASH: {
            std::span<const uint8_t> bytes;
            KV_FAIL_IF(!reader.GetLE16(dataLength) || !reader.Take(dataLength, bytes), "Unpack data",
                       KV_ERR_DATA_LENGTH);
            std::copy(bytes.begin(), bytes.end(), data.data());
            break;
        }
        case CB_INIT_TOKEN_USER: {
            uint32_t length = 0;
            std::span<const uint8_t> bytes;
            KV_FAIL_IF(!reader.Get8(pins.type) || !reader.GetLE32(length) || !reader.Take(length, bytes),
                       "Unpack reset", KV_ERR_DATA_LENGTH);
            std::copy(bytes.begin(), bytes.end(), data.data());
            dataLength = static_cast<uint16_t>(length);
            break;
        }
        default:
            KV_FAIL("CHECK Code", "Code", KV_ERR_BAD_FLAG);
    }

    ULONG signatureLength = sizeof(signature);
    for (;;) {
        HRESULT hResult = KV_ERR_OK;
        switch (record->Code) {
            case CB_VERIFY_PIN:
                hResult = op->VerifyPIN(pins.type, reinterpret_cast<const char*>(pins.first.data()),
                                        pins.firstLength);
                break;
            case CB_CHANGE_PIN:
                hResult = op->ChangePIN(pins.type, reinterpret_cast<const char*>(pins.first.data()),
                                        pins.firstLength, reinterpret_cast<const char*>(pins.second.data()),
                                        pins.secondLength);
                break;
            case CB_SIGN_HASH:
                signatureLength = sizeof(signature);
                hResult = key->SignDigest(data.data(), dataLength, signature, &signatureLength);
                break;
            default: {
                ULONG length = dataLength;
                hResult = op->InitTokenUser(pins.type, data.data(), &length);
                break;
            }
        }
        hResult = FoldLowerResult(hResult);
        if (hResult != KV_ERR_WAIT_PRESS_BUTTON) {
            if (!TheTokenEndedItsWait(hResult)) CancelPressButton(context);
            if (hResult == KV_ERR_OK && record->Code == CB_SIGN_HASH) {
                ByteWriter writer(record->Args);
                writer.PutLE16(static_cast<uint16_t>(signatureLength));
                writer.Put(std::span<const uint8_t>(signature, signatureLength));
                KV_FAIL_IF(!writer.Ok(), "Write signature", KV_ERR_BUFFER_TOO_SMALL);
            }
            return hResult;
        }
        const HRESULT status =
            record->Callback
                ? record->Callback(CB_QUERY_STATUS, reinterpret_cast<SKF_CALLBACK_CONTEXT*>(pStatus), nullptr)
                : KV_ERR_OK;
        if (StopsTheWait(status)) {
            CancelPressButton(context);
            return status;
        }
        Sleep(kButtonRetryPauseMs);
    }
}

CDeviceContext* CYentOperator::ContextOfRecord(const KV_CALLBACK_CONTEXT* pRecord)
{
    if (!pRecord || !pRecord->Handle) return nullptr;
    switch (pRecord->Code) {
        case CB_VERIFY_PIN:
        case CB_CHANGE_PIN:
        case CB_INIT_TOKEN_USER:
            return static_cast<CDeviceOperator*>(static_cast<IDeviceOperator*>(pRecord->Handle))
                ->GetDeviceContext();
        case CB_SIGN_HASH:
            return static_cast<CAsymKeyObject*>(pRecord->Handle)->GetDeviceContext();
        default:
            return nullptr;
    }
}

HRESULT CYentOperator::CancelPressButton(CDeviceContext* pDeviceContext)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pDeviceContext, KV_ERR_NULL_PARAM);
    // A try whose reply was lost on its way leaves the host without the counter the token chose
    // next: the token refuses the query as a lost session and goes on waiting, so the query goes
    // again under a new session key.
    KV_STEP("GetAPDUPin()->GetPINStatus",
            RetriedAfterLostSession([&] { return pDeviceContext->SetSessionKey(TRUE); },
                                    [&] {
                                        return pDeviceContext->GetAPDUPin()->GetPINStatus(
                                            APDU_PIN_USER, nullptr, nullptr, nullptr, nullptr);
                                    }));
    return KV_ERR_OK;
}
