// CAPDUPinYent: the PIN commands of a token with a touch button, where the PIN type travels with
// the challenge request and the answers carry P2 0. Used for verification and change only.
#pragma once

#include "apdu/APDUPin.h"

class CAPDUPinYent : public CAPDUPin {
public:
    using CAPDUPin::CAPDUPin;
    using CAPDUPin::ChangePIN_Response;
    using CAPDUPin::GetChallengeCode;
    using CAPDUPin::VerifyPIN_Response;

    HRESULT GetChallengeCode(uint8_t byINS, uint8_t byPinType, BYTE* pbyChallenge, BYTE* pbyKey);
    HRESULT VerifyPIN_Response(const BYTE* pbyAnswer, ULONG ulLength, BYTE* pbyAuthCode, ULONG* pulCodeLen);
    HRESULT ChangePIN_Response(const BYTE* pbyAnswer, ULONG ulLength);
};
