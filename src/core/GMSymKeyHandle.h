// The symmetric cipher handle whose key and cipher run on the token (SM1 or SM4, ECB or CBC).
// The key is imported once under secure messaging; data stream through the token in pieces of
// at most 128 bytes while the host keeps the incomplete last block and does the PKCS#7 padding.
#pragma once

#include <windows.h>

#include <cstdint>

#include "apdu/WipedArray.h"
#include "core/DeviceContext.h"
#include "softcrypto/SymKeyHandle.h"

inline constexpr ULONG KV_GMSYM_PIECE_LEN = 128;
inline constexpr ULONG KV_GMSYM_BUFFER_LEN = 256;
inline constexpr ULONG KV_GMSYM_PADDING_NONE = 0;
inline constexpr ULONG KV_GMSYM_PADDING_PKCS7 = 1;

class CGMSymKeyHandle : public CSymKeyHandle {
public:
    explicit CGMSymKeyHandle(CDeviceContext* pDevCtx) : m_pDevCtx(pDevCtx) {}

    // A keyed, started handle that the caller owns: the key under the SM1 slot word of the mode.
    static HRESULT Initialize(CGMSymKeyHandle** ppHandle, CDeviceContext* pDevCtx, const BYTE* pbKey,
                              ULONG ulCryptType, ULONG ulMode, const BYTE* pbIV);

    // wKeyWord: (algorithm << 8) | mode, the slot under which the token keeps the key.
    HRESULT SetKey(uint16_t wKeyWord, const uint8_t* pbKey, uint32_t ulKeyLen) override;
    // Starts a run with padding; the five-argument form chooses.
    HRESULT Init(uint16_t wAlgId, uint32_t ulCryptType, uint32_t ulMode, const uint8_t* pbIV) override;
    HRESULT Init(uint16_t wAlgId, uint32_t ulCryptType, uint32_t ulMode, const uint8_t* pbIV,
                 ULONG ulPadding);
    // *pulOutLen: the capacity on entry, the bytes written on return (a multiple of 16). pbOut may
    // be pbIn itself or begin before it: no reply is written over input not yet read.
    HRESULT Update(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen) override;
    // pbOut NULL: a size query that sends nothing; otherwise pbOut must hold 16 bytes.
    HRESULT Final(uint8_t* pbOut, uint32_t* pulOutLen) override;

    ULONG HeldBytes() const { return m_nFinalLen; }
    // The room an Update of ulInLen bytes asks for: the whole blocks of the held bytes and the
    // input together, which exceeds the input's length when the held bytes complete a block.
    ULONG UpdateRoom(ULONG ulInLen) const;

private:
    // The parts of Update and Final; their lines go out under the name of Update or Final.
    HRESULT SendPiece(const uint8_t* pbPiece, ULONG ulLength, uint8_t* pbOut);
    HRESULT FinalEncrypt(uint8_t* pbOut, uint32_t* pulOutLen);
    HRESULT FinalDecrypt(uint8_t* pbOut, uint32_t* pulOutLen);

    CDeviceContext* m_pDevCtx;
    ULONG m_nPadding = KV_GMSYM_PADDING_NONE;
    ULONG m_nFinalLen = 0;
    // The held-back bytes (plaintext when encrypting), wiped with the handle.
    WipedArray<KV_GMSYM_BUFFER_LEN> m_buffer;
};

// The name under which an on-token cipher handle is created.
using KV_GMSYMKEY_HANDLE = CGMSymKeyHandle;
