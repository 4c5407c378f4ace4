// CMacKeyObject: the object behind a MAC handle. It computes the CBC-MAC of the data on the
// cipher handle of the session key it was made from, keeping the last block back so that only the
// final call produces the cipher block that becomes the MAC.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>

#include "YentSKF/SymKeyObject.h"

class CMacKeyObject : public CSymKeyObject {
public:
    CMacKeyObject(CDeviceContext* pDeviceContext, std::shared_ptr<CGMSymKeyHandle> pSymKeyHandle,
                  ULONG nAlgID, ULONG nBlockLen);

    HRESULT MacUpdate(const BYTE* pbData, ULONG ulDataLen) override;
    HRESULT MacFinal(BYTE* pbMacData, ULONG* pulMacDataLen) override;
    HRESULT Mac(const BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen) override;

private:
    // The last block given so far, not yet fed into the chain.
    BYTE m_byLastBlock[2 * KV_SYM_MAX_BLOCK_LENGTH] = {};
    bool m_bLastBlockHeld = false;
};
