// CSymKeyHandle: a host cipher handle with its own key, for streaming use, and the one-shot CBC
// encryption and decryption (zero vector, block padding) that protect the session key and the
// token commands.
#pragma once

#include <windows.h>

#include <cstdint>

#include "common/SecretBuffer.h"
#include "softcrypto/SoftCrypto.h"

class CSymKeyHandle {
public:
    CSymKeyHandle() = default;
    // Releases a cipher that was started and never finished, and wipes the key.
    virtual ~CSymKeyHandle();

    CSymKeyHandle(const CSymKeyHandle&) = delete;
    CSymKeyHandle& operator=(const CSymKeyHandle&) = delete;

    // Copies as many key bytes as the algorithm fixes; keyLength is not used.
    virtual HRESULT SetKey(uint16_t algId, const uint8_t* key, uint32_t keyLength);
    // cryptType KV_CRYPT_ENCRYPT or KV_CRYPT_DECRYPT; iv may be absent (all zero).
    virtual HRESULT Init(uint16_t algId, uint32_t cryptType, uint32_t mode, const uint8_t* iv);
    virtual HRESULT Update(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* outLength);
    // Ends the running cipher whatever the result; the key stays for a new Init.
    virtual HRESULT Final(uint8_t* out, uint32_t* outLength);

    // A keyed, started handle that the caller owns.
    static HRESULT Initialize(const uint8_t* key, const uint8_t* iv, uint16_t algId, uint32_t cryptType,
                              uint32_t mode, CSymKeyHandle** handle);
    // CBC with a zero vector and padding. out must hold the input length rounded up to the next
    // whole block (a whole block more when it is one already); RC4 keeps the length.
    static HRESULT Encrypt(uint16_t algId, const uint8_t* key, const uint8_t* in, uint32_t length,
                           uint8_t* out, uint32_t* outLength);
    // out must hold length bytes; the padding is checked and removed.
    static HRESULT Decrypt(uint16_t algId, const uint8_t* key, const uint8_t* in, uint32_t length,
                           uint8_t* out, uint32_t* outLength);

protected:
    // The running cipher, none outside Init .. Final.
    SYMKEY_CTX* m_pSymCtx = nullptr;
    uint8_t m_bEncrypt = 0;
    SecretBuffer m_symmKey;

private:
    void ReleaseContext();
};

// The name under which a software cipher handle is created.
using KV_SYMKEY_HANDLE = CSymKeyHandle;
