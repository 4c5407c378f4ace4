// CSymKeyObject: the object behind a session-key handle. It translates the interface's algorithm
// identifier into the token's cipher and mode, checks lengths, and runs every block through the
// on-token cipher handle, which it shares with the MAC objects made from it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>

#include "common/HandleObject.h"
#include "core/DeviceContext.h"
#include "core/GMSymKeyHandle.h"
#include "skf.h"

// Identifier of a two-key triple-DES session key imported under a container key; the token runs
// no cipher of the interface for it.
inline constexpr ULONG KV_SGD_3DES_2KEY_ECB = 0x01000000;
inline constexpr ULONG KV_SYM_KEY_LENGTH = 16;
inline constexpr ULONG KV_SYM_MAX_BLOCK_LENGTH = 16;

class CSymKeyObject : public CHandleObject {
public:
    explicit CSymKeyObject(CDeviceContext* pDeviceContext);
    ~CSymKeyObject() override;

    // Chooses cipher, mode and block length for ulAlgID and, for the token's ciphers, makes the
    // cipher handle; with pbKey (16 bytes) the key is brought onto the token.
    HRESULT SetSymmKey(const BYTE* pbKey, ULONG ulAlgID);

    // bEncrypt 1 starts an encryption, any other value a decryption.
    HRESULT EncInit(const BLOCKCIPHERPARAM* pEncryptParam, BOOL bEncrypt);
    // pbOut NULL: a size query answered with the input length. pbOut may be pbData itself, or lie
    // before it or after its end; one that begins inside the input is refused.
    HRESULT EncUpdate(const BYTE* pbData, ULONG ulDataLen, BYTE* pbOut, ULONG* pulOutLen);
    // pbOut must hold one block; *pulOutLen receives the bytes produced.
    HRESULT EncFinal(BYTE* pbOut, ULONG* pulOutLen);
    // One block in one call, in the direction of the last EncInit.
    HRESULT Encrypt(const BYTE* pbData, ULONG ulDataLen, BYTE* pbOut, ULONG* pulOutLen);

    // Makes a MAC object on this key's cipher handle and hands out its address.
    HRESULT MacInit(const BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac);
    virtual HRESULT MacUpdate(const BYTE* pbData, ULONG ulDataLen);
    virtual HRESULT MacFinal(BYTE* pbMacData, ULONG* pulMacDataLen);
    virtual HRESULT Mac(const BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen);

    CDeviceContext* GetDeviceContext() const { return m_pDeviceContext; }

protected:
    // The output of one Encrypt call: one block, and a padding block more when encrypting with
    // padding.
    ULONG OneBlockOutputLength() const;

    // Shared by the key and every MAC object made from it; released with the last of them.
    std::shared_ptr<CGMSymKeyHandle> m_pSymKeyHandle;
    CDeviceContext* m_pDeviceContext;
    BYTE m_byMode = 0;
    ULONG m_nAlgID = 0;
    ULONG m_nBlockLen = 0;
    // What the last EncInit of this object started, so that a size query of Encrypt can tell the
    // padding block.
    BOOL m_bEncrypting = FALSE;
    ULONG m_ulPaddingType = 0;
};
