// CAPDUChip: the token-management commands: label and serial number, device information, the
// chip serial number, the token's authentication public key with the maker's signature, and the
// flash area. All of them are plain commands.
#pragma once

#include "apdu/APDU.h"

inline constexpr ULONG APDU_DEVINFO_LEN = 288;
inline constexpr ULONG APDU_LABEL_LEN = 32;
inline constexpr ULONG APDU_SERIAL_LEN = 16;
inline constexpr ULONG APDU_FLASH_PAGE_LEN = 256;
inline constexpr ULONG APDU_FLASH_READ_LEN = 256;

// The token's authentication public key and the maker's signature over it, by the token's
// transport-key algorithm.
inline constexpr ULONG APDU_RSA_AUTH_KEY_LEN = 132;  // RSA-1024 modulus 128, public exponent 4
inline constexpr ULONG APDU_RSA_AUTH_SIGNATURE_LEN = 128;
inline constexpr ULONG APDU_SM2_AUTH_KEY_LEN = 64;        // X 32, Y 32
inline constexpr ULONG APDU_SM2_AUTH_SIGNATURE_LEN = 64;  // r 32, s 32

class CAPDUChip : public CAPDU {
public:
    using CAPDU::CAPDU;

    // pbyLabel: the 32-byte, zero-padded label.
    HRESULT SetTokenLabel(const BYTE* pbyLabel);
    // At most 16 bytes, sent unpadded.
    HRESULT SetTokenSN(const BYTE* pbySN, ULONG ulLength);

    // The reading commands: *pulLength is the buffer's capacity on entry and the number of bytes
    // received on return. They ask for 288, 32, 16 and 16 bytes and take what the token sends, up
    // to that: bytes of the device information it did not send keep what the caller put there.
    HRESULT GetDevInfo(BYTE* pbyOut, ULONG* pulLength);
    HRESULT GetTokenLabel(BYTE* pbyOut, ULONG* pulLength);
    HRESULT GetTokenSN(BYTE* pbyOut, ULONG* pulLength);
    HRESULT GetChipSN(BYTE* pbyOut, ULONG* pulLength);

    // byTransAlg: the token's transport-key algorithm (KV_ALG_3DES_2KEY or KV_ALG_3DES_3KEY on RSA
    // tokens, KV_ALG_SM4 on SM2 tokens), which fixes the sizes of both outputs (APDU_*_AUTH_*).
    HRESULT ExportAuthKey(uint8_t byTransAlg, BYTE* pbyKey, BYTE* pbySignature);

    HRESULT EraseFlash();
    // Writes one 256-byte page at the address.
    virtual HRESULT WriteFlash(ULONG ulAddress, const BYTE* pbyPage);
    virtual HRESULT ReadFlash(ULONG ulAddress, BYTE* pbyOut);

protected:
    HRESULT WriteFlashWith(uint8_t byINS, ULONG ulAddress, const BYTE* pbyPage);
    HRESULT ReadFlashWith(uint8_t byINS, ULONG ulReadSize, ULONG ulAddress, BYTE* pbyOut);

private:
    HRESULT ReadInfo(uint8_t byP1, ULONG ulSize, BYTE* pbyOut, ULONG* pulLength);
};
