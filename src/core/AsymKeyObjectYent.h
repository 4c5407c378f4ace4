// Signing with a key of a button token: asks for the user PIN once when the token wants it, and
// hands a signature that waits for the button to the confirmation window.
#pragma once

#include <windows.h>

#include "core/AsymKeyObject.h"
#include "core/YentOperator.h"

class CAsymKeyObjectYent {
public:
    CAsymKeyObjectYent() = delete;

    static HRESULT PrikeySign(SKF_CALLBACK_CONTEXT* pCallback, CAsymKeyObject* pKey, const BYTE* pbIn,
                              ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen);
};
