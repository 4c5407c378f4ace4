/*
 * Sends the PIN and session commands, one exchange with the token per call. A method takes a
 * constant template, sets its instruction or P2 where these vary, builds the data in a bounded
 * buffer and passes both to Transact. The four challenge requests meet in ChallengeWith and the
 * answers in AnswerWith. A PIN operation takes two calls: the request fetches a challenge and key,
 * the caller computes the answer, and the response returns it under the same instruction. No state
 * is kept here between the two, so their order is the caller's to keep.
 */
#include "apdu/APDUPin.h"

#include <algorithm>

#include "apdu/WipedArray.h"
#include "common/Steps.h"

namespace {

constexpr uint8_t kRequest = 0x00;
constexpr uint8_t kAnswer = 0x01;

constexpr ULONG kPinStatusLen = 4;
// 16 + 132 = 148 bytes: the challenge, then the key directly behind it.
constexpr ULONG kChallengeReplyLen = APDU_CHALLENGE_LEN + APDU_CHALLENGE_KEY_LEN;

// The commands that set up a session use the plain class, because a secure command needs the
// session key they are about to establish.
constexpr APDU_COMMAND kSetSessionKey{APDU_CLA_PLAIN, 0x0A, 0x00, 0x00, 0};
constexpr APDU_COMMAND kExternalAuthRequest{APDU_CLA_PLAIN, 0x10, kRequest, 0x00,
                                            APDU_EXT_AUTH_CHALLENGE_LEN};
constexpr APDU_COMMAND kExternalAuthResponse{APDU_CLA_PLAIN, 0x10, kAnswer, 0x00, 0};
constexpr APDU_COMMAND kGetPINStatus{APDU_CLA_SECURE, 0x14, 0x00, 0x00, kPinStatusLen};
// The instruction 0x00 is a placeholder here and in kResponse; WithIns puts in the real one before
// sending.
constexpr APDU_COMMAND kChallenge{APDU_CLA_SECURE, 0x00, kRequest, 0x00, kChallengeReplyLen};
constexpr APDU_COMMAND kResponse{APDU_CLA_SECURE, 0x00, kAnswer, 0x00, 0};
// Separate from kResponse because a verification brings an authorisation code back, while the
// other answers expect no reply data.
constexpr APDU_COMMAND kVerifyPINResponse{APDU_CLA_SECURE, APDU_INS_VERIFY_PIN, kAnswer, 0x00,
                                          APDU_AUTH_CODE_LEN};
constexpr APDU_COMMAND kClearAuthCode{APDU_CLA_PLAIN, 0x1C, 0x00, 0x00, 0};

// Who computed an unblocking or reset answer.
constexpr uint8_t kAnswerByLibrary = 0x00;
constexpr uint8_t kAnswerByCaller = 0x01;
constexpr uint8_t kResetFlagLibrary = 1;

}  // namespace

HRESULT CAPDUPin::CheckSessionKey()
{
    const yent::trace::Operation operationScope;
    // The status itself is not wanted, so the four outputs are NULL. The query serves because it
    // travels in the secure class and so depends on the session key.
    KV_STEP("GetPINStatus", GetPINStatus(APDU_PIN_ADMIN, nullptr, nullptr, nullptr, nullptr));
    return KV_ERR_OK;
}

// Tells the token about the key and nothing more: the library's own copy, security mode and
// counter are set separately through CDeviceInfo::SetTransKey.
HRESULT CAPDUPin::SetSessionKey(const BYTE* pbyBlock, ULONG ulLength)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbyBlock, KV_ERR_NULL_PARAM);
    CommandData<APDU_PIN_DATA_LEN> data;
    // No length check is needed first: a block over 256 bytes marks the writer failed, and the
    // command is not sent.
    data.Writer().Put({pbyBlock, ulLength});
    KV_STEP("Transact", Transact(kSetSessionKey, data.Writer()));
    return KV_ERR_OK;
}

HRESULT CAPDUPin::ExternalAuth_Request(BYTE* pbyChallenge, ULONG* pulLength)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbyChallenge, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pulLength, KV_ERR_NULL_PARAM);
    KV_STEP("Transact", Transact(kExternalAuthRequest, ReplyInto(pbyChallenge, pulLength)));
    return KV_ERR_OK;
}

HRESULT CAPDUPin::ExternalAuth_Response(const BYTE* pbyCryptogram, ULONG ulLength)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbyCryptogram, KV_ERR_NULL_PARAM);
    CommandData<APDU_PIN_DATA_LEN> data;
    data.Writer().Put({pbyCryptogram, ulLength});
    KV_STEP("Transact", Transact(kExternalAuthResponse, data.Writer()));
    return KV_ERR_OK;
}

HRESULT CAPDUPin::GetPINStatus(uint8_t byPinType, BYTE* pbyMaxRetry, BYTE* pbyRemainRetry,
                               BYTE* pbyDefaultPin, BYTE* pbyFourth)
{
    const yent::trace::Operation operationScope;
    CommandData<2> data;
    data.Writer().PutZeros(2);
    // A token may answer with fewer than the four bytes: those it did not send read as 0.
    BYTE status[kPinStatusLen] = {};
    // Carries the capacity in and the received count out. The count is not looked at afterwards,
    // since the zeroed array already covers a short reply.
    ULONG received = sizeof status;
    KV_STEP("Transact",
            Transact(WithP2(kGetPINStatus, byPinType), data.Writer(), ReplyInto(status, &received)));
    // The pointers stand in the order of the reply bytes. A reply of just 0A 03 gives 10 maximum
    // tries, 3 remaining, and 0 for the other two outputs.
    BYTE* const outputs[kPinStatusLen] = {pbyMaxRetry, pbyRemainRetry, pbyDefaultPin, pbyFourth};
    for (size_t i = 0; i < kPinStatusLen; ++i) {
        if (outputs[i]) *outputs[i] = status[i];
    }
    return KV_ERR_OK;
}

// Sets the instruction and leaves P2 at 0, so the token does not learn the PIN type until the
// answer arrives.
HRESULT CAPDUPin::GetChallengeCode(uint8_t byINS, BYTE* pbyChallenge, BYTE* pbyKey)
{
    const yent::trace::Operation operationScope;
    KV_STEP("ChallengeWith", ChallengeWith(WithIns(kChallenge, byINS), pbyChallenge, pbyKey));
    return KV_ERR_OK;
}

// The four request wrappers differ in their instruction alone; each must match the one its
// response method sends.
HRESULT CAPDUPin::VerifyPIN_Request(BYTE* pbyChallenge, BYTE* pbyKey)
{
    const yent::trace::Operation operationScope;
    KV_STEP("GetChallengeCode", GetChallengeCode(APDU_INS_VERIFY_PIN, pbyChallenge, pbyKey));
    return KV_ERR_OK;
}

HRESULT CAPDUPin::ChangePIN_Request(BYTE* pbyChallenge, BYTE* pbyKey)
{
    const yent::trace::Operation operationScope;
    KV_STEP("GetChallengeCode", GetChallengeCode(APDU_INS_CHANGE_PIN, pbyChallenge, pbyKey));
    return KV_ERR_OK;
}

HRESULT CAPDUPin::UnlockPIN_Request(BYTE* pbyChallenge, BYTE* pbyKey)
{
    const yent::trace::Operation operationScope;
    KV_STEP("GetChallengeCode", GetChallengeCode(APDU_INS_UNLOCK_PIN, pbyChallenge, pbyKey));
    return KV_ERR_OK;
}

HRESULT CAPDUPin::ResetApplication_Request(BYTE* pbyChallenge, BYTE* pbyKey)
{
    const yent::trace::Operation operationScope;
    KV_STEP("GetChallengeCode", GetChallengeCode(APDU_INS_RESET_APP, pbyChallenge, pbyKey));
    return KV_ERR_OK;
}

HRESULT CAPDUPin::ResetResponse(uint8_t byINS, uint8_t byP2, const BYTE* pbyAnswer, ULONG ulLength)
{
    const yent::trace::Operation operationScope;
    KV_STEP("AnswerWith", AnswerWith(WithP2(WithIns(kResponse, byINS), byP2), pbyAnswer, ulLength));
    return KV_ERR_OK;
}

// The two output pointers are checked here because ReplyInto needs them; the answer pointer is
// checked in AnswerWith. The code goes to the caller, and keeping it for later commands is a
// separate call to CDeviceInfo::SetAuthCode.
HRESULT CAPDUPin::VerifyPIN_Response(uint8_t byPinType, const BYTE* pbyAnswer, ULONG ulLength,
                                     BYTE* pbyAuthCode, ULONG* pulCodeLen)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbyAuthCode, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pulCodeLen, KV_ERR_NULL_PARAM);
    KV_STEP("AnswerWith", AnswerWith(WithP2(kVerifyPINResponse, byPinType), pbyAnswer, ulLength,
                                     ReplyInto(pbyAuthCode, pulCodeLen)));
    return KV_ERR_OK;
}

HRESULT CAPDUPin::ChangePIN_Response(uint8_t byPinType, const BYTE* pbyAnswer, ULONG ulLength)
{
    const yent::trace::Operation operationScope;
    const APDU_COMMAND command = WithP2(WithIns(kResponse, APDU_INS_CHANGE_PIN), byPinType);
    KV_STEP("AnswerWith", AnswerWith(command, pbyAnswer, ulLength));
    return KV_ERR_OK;
}

// Takes the P2 value itself, not a flag as ResetApplication_Response does: here 0 means the
// library's answer and 1 the caller's.
HRESULT CAPDUPin::UnlockPIN_Response(uint8_t byP2, const BYTE* pbyAnswer, ULONG ulLength)
{
    const yent::trace::Operation operationScope;
    KV_STEP("ResetResponse", ResetResponse(APDU_INS_UNLOCK_PIN, byP2, pbyAnswer, ulLength));
    return KV_ERR_OK;
}

HRESULT CAPDUPin::ResetApplication_Response(uint8_t byFlag, const BYTE* pbyAnswer, ULONG ulLength)
{
    const yent::trace::Operation operationScope;
    // Flag and P2 run opposite ways for a library answer, 1 against 0, so the flag cannot be
    // passed straight through.
    const uint8_t p2 = byFlag == kResetFlagLibrary ? kAnswerByLibrary : kAnswerByCaller;
    KV_STEP("ResetResponse", ResetResponse(APDU_INS_RESET_APP, p2, pbyAnswer, ulLength));
    return KV_ERR_OK;
}

// Clears the token's side. The copy in CDeviceInfo is dropped separately, by SetAuthCode with
// NULL.
HRESULT CAPDUPin::ClearAuthCode()
{
    const yent::trace::Operation operationScope;
    CommandData<2> data;
    data.Writer().PutZeros(2);
    KV_STEP("Transact", Transact(kClearAuthCode, data.Writer()));
    return KV_ERR_OK;
}

// Receives the whole reply in a local buffer and then splits it, so a short reply cannot leave old
// bytes in the outputs. The outputs carry no lengths: the caller must provide 16 and 132 bytes.
HRESULT CAPDUPin::ChallengeWith(const APDU_COMMAND& command, BYTE* pbyChallenge, BYTE* pbyKey)
{
    KV_REQUIRE(pbyChallenge, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pbyKey, KV_ERR_NULL_PARAM);
    CommandData<2> data;
    data.Writer().PutZeros(2);
    // A token may answer with fewer than the 148 bytes: the outputs are still written in full, with
    // zeros for the bytes it did not send.
    WipedArray<kChallengeReplyLen> reply;
    ULONG received = kChallengeReplyLen;
    KV_STEP("Transact", Transact(command, data.Writer(), ReplyInto(reply.data(), &received)));
    // Bytes 0 to 15 are the challenge and bytes 16 to 147 the key. A reply of only 16 bytes
    // therefore yields a complete challenge and a key of zeros.
    std::copy_n(reply.data(), APDU_CHALLENGE_LEN, pbyChallenge);
    std::copy_n(reply.data() + APDU_CHALLENGE_LEN, APDU_CHALLENGE_KEY_LEN, pbyKey);
    return KV_ERR_OK;
}

// The pointer must not be NULL even for an empty answer; with length 0 the two leading zero bytes
// travel alone.
HRESULT CAPDUPin::AnswerWith(const APDU_COMMAND& command, const BYTE* pbyAnswer, ULONG ulLength,
                             const APDU_REPLY& reply)
{
    KV_REQUIRE(pbyAnswer, KV_ERR_NULL_PARAM);
    CommandData<APDU_PIN_DATA_LEN> data;
    // An answer of 254 bytes fills the buffer exactly, 2 + 254 = 256. One of 255 does not fit,
    // which marks the writer failed and keeps the command from being sent.
    data.Writer().PutZeros(2).Put({pbyAnswer, ulLength});
    KV_STEP("Transact", Transact(command, data.Writer(), reply));
    return KV_ERR_OK;
}
