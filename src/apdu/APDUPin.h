// CAPDUPin: the commands that authenticate the library to the token, install the session key,
// report PIN status and carry the challenge and answer of PIN verification, PIN change, PIN
// unblocking and application reset.
#pragma once

#include "apdu/APDU.h"

// PIN types of GM/T 0016.
inline constexpr uint8_t APDU_PIN_ADMIN = 0;
inline constexpr uint8_t APDU_PIN_USER = 1;

// The challenge instructions: GetChallengeCode asks with one (P1 0), the answer goes back with the
// same instruction (P1 1).
inline constexpr uint8_t APDU_INS_VERIFY_PIN = 0x18;
inline constexpr uint8_t APDU_INS_CHANGE_PIN = 0x16;
inline constexpr uint8_t APDU_INS_UNLOCK_PIN = 0x1A;
inline constexpr uint8_t APDU_INS_RESET_APP = 0x2B;

inline constexpr ULONG APDU_CHALLENGE_LEN = 16;
inline constexpr ULONG APDU_CHALLENGE_KEY_LEN = 132;  // RSA-1024 modulus 128, public exponent 4
inline constexpr ULONG APDU_EXT_AUTH_CHALLENGE_LEN = 16;
// The data of these commands is built in a working buffer of this size; an answer travels behind
// two zero bytes, so it may be at most 254 bytes long.
inline constexpr size_t APDU_PIN_DATA_LEN = 256;

class CAPDUPin : public CAPDU {
public:
    using CAPDU::CAPDU;

    // Succeeds exactly when the token accepts a secure command under the current session key.
    HRESULT CheckSessionKey();
    // pbyBlock: the new session key, enciphered and wrapped for the token.
    HRESULT SetSessionKey(const BYTE* pbyBlock, ULONG ulLength);

    // *pulLength: the buffer's capacity on entry, the challenge's length on return (at most 16).
    HRESULT ExternalAuth_Request(BYTE* pbyChallenge, ULONG* pulLength);
    HRESULT ExternalAuth_Response(const BYTE* pbyCryptogram, ULONG ulLength);

    // The four status bytes (maximum tries, remaining tries, default-PIN flag, a fourth byte);
    // a NULL output is skipped, a byte the token did not send reads as 0.
    HRESULT GetPINStatus(uint8_t byPinType, BYTE* pbyMaxRetry, BYTE* pbyRemainRetry, BYTE* pbyDefaultPin,
                         BYTE* pbyFourth);

    // The challenge (16 bytes) and the RSA key (132 bytes) under which the answer is encrypted;
    // both outputs are written in full, zero where the token sent nothing.
    HRESULT GetChallengeCode(uint8_t byINS, BYTE* pbyChallenge, BYTE* pbyKey);
    HRESULT VerifyPIN_Request(BYTE* pbyChallenge, BYTE* pbyKey);
    HRESULT ChangePIN_Request(BYTE* pbyChallenge, BYTE* pbyKey);
    HRESULT UnlockPIN_Request(BYTE* pbyChallenge, BYTE* pbyKey);
    HRESULT ResetApplication_Request(BYTE* pbyChallenge, BYTE* pbyKey);

    // The answer of an unblocking or reset; byP2 0 when the library computed it, 1 when the
    // caller brought it.
    HRESULT ResetResponse(uint8_t byINS, uint8_t byP2, const BYTE* pbyAnswer, ULONG ulLength);
    // *pulCodeLen: the buffer's capacity on entry, the authorisation code's length on return.
    HRESULT VerifyPIN_Response(uint8_t byPinType, const BYTE* pbyAnswer, ULONG ulLength, BYTE* pbyAuthCode,
                               ULONG* pulCodeLen);
    HRESULT ChangePIN_Response(uint8_t byPinType, const BYTE* pbyAnswer, ULONG ulLength);
    HRESULT UnlockPIN_Response(uint8_t byP2, const BYTE* pbyAnswer, ULONG ulLength);
    // byFlag 1: the library computed the answer (P2 0); any other flag: the caller's (P2 1).
    HRESULT ResetApplication_Response(uint8_t byFlag, const BYTE* pbyAnswer, ULONG ulLength);

    // The token forgets the PIN authorisation.
    HRESULT ClearAuthCode();

protected:
    HRESULT ChallengeWith(const APDU_COMMAND& command, BYTE* pbyChallenge, BYTE* pbyKey);
    HRESULT AnswerWith(const APDU_COMMAND& command, const BYTE* pbyAnswer, ULONG ulLength,
                       const APDU_REPLY& reply = {});
};
