/*
 * Moves the PIN type from the answer to the challenge request, and otherwise reuses the base
 * class's ChallengeWith and AnswerWith. The overloads are told apart by their argument lists, so a
 * caller must use this class's forms for both halves of an exchange.
 */
#include "apdu/APDUPinYent.h"

#include "common/Steps.h"

namespace {

constexpr APDU_COMMAND kChallenge{APDU_CLA_SECURE, 0x00, 0x00, 0x00,
                                  APDU_CHALLENGE_LEN + APDU_CHALLENGE_KEY_LEN};
constexpr APDU_COMMAND kVerifyPINResponse{APDU_CLA_SECURE, APDU_INS_VERIFY_PIN, 0x01, 0x00,
                                          APDU_AUTH_CODE_LEN};
constexpr APDU_COMMAND kChangePINResponse{APDU_CLA_SECURE, APDU_INS_CHANGE_PIN, 0x01, 0x00, 0};

}  // namespace

// The inherited VerifyPIN_Request and ChangePIN_Request call the three-argument form, which sends
// P2 0; a chosen PIN type travels only through this one.
HRESULT CAPDUPinYent::GetChallengeCode(uint8_t byINS, uint8_t byPinType, BYTE* pbyChallenge, BYTE* pbyKey)
{
    const yent::trace::Operation operationScope;
    KV_STEP("ChallengeWith",
            ChallengeWith(WithP2(WithIns(kChallenge, byINS), byPinType), pbyChallenge, pbyKey));
    return KV_ERR_OK;
}

// Takes no PIN type: P2 stays 0 from the template.
HRESULT CAPDUPinYent::VerifyPIN_Response(const BYTE* pbyAnswer, ULONG ulLength, BYTE* pbyAuthCode,
                                         ULONG* pulCodeLen)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbyAuthCode, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pulCodeLen, KV_ERR_NULL_PARAM);
    KV_STEP("AnswerWith",
            AnswerWith(kVerifyPINResponse, pbyAnswer, ulLength, ReplyInto(pbyAuthCode, pulCodeLen)));
    return KV_ERR_OK;
}

HRESULT CAPDUPinYent::ChangePIN_Response(const BYTE* pbyAnswer, ULONG ulLength)
{
    const yent::trace::Operation operationScope;
    KV_STEP("AnswerWith", AnswerWith(kChangePINResponse, pbyAnswer, ulLength));
    return KV_ERR_OK;
}
