// The one home of the PIN challenge and answer: a PIN never travels to the token in the clear.
// The token hands out a challenge with an RSA-1024 key, and the library answers with the MD5 of
// the PIN's MD5 and the challenge, encrypted under that key as one PKCS #1 v1.5 block.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "apdu/WipedArray.h"
#include "common/Trace.h"

inline constexpr size_t KV_PIN_CHALLENGE_LENGTH = 16;
inline constexpr size_t KV_PIN_CHALLENGE_KEY_LENGTH = 132;  // modulus 128, exponent 4
inline constexpr size_t KV_PIN_ANSWER_LENGTH = 128;

// The encrypted answer block; it stands for the PIN, so it is wiped after use.
using PinAnswerBlock = WipedArray<KV_PIN_ANSWER_LENGTH>;

// What a challenge request returns.
struct PinChallenge {
    BYTE challenge[KV_PIN_CHALLENGE_LENGTH] = {};
    BYTE key[KV_PIN_CHALLENGE_KEY_LENGTH] = {};
};

// The answer to a challenge for a PIN or code. The lines of these two go out under the name of
// the PIN operation they serve.
HRESULT ComputePinAnswer(const PinChallenge& challenge, const BYTE* pbySecret, ULONG ulSecretLen,
                         PinAnswerBlock& answer);

// The answer of a PIN change: the old PIN's answer digest followed by the new PIN's MD5, as one
// encrypted block.
HRESULT ComputeChangeAnswer(const PinChallenge& challenge, const BYTE* pbyOldPin, ULONG ulOldPinLen,
                            const BYTE* pbyNewPin, ULONG ulNewPinLen, PinAnswerBlock& answer);
