// CAPDUCrypto: the commands that use keys held in the token: SM2 decryption and signature of a
// digest, the raw RSA private-key operation, the signature under the token's administration key,
// the token's symmetric ciphers, and hashing in the token.
#pragma once

#include "apdu/APDU.h"

// An SM2 ciphertext is this much longer than its plaintext (the point C1 and the digest C3).
inline constexpr ULONG APDU_SM2_CIPHER_OVERHEAD = 97;
inline constexpr ULONG APDU_SM2_SIGNATURE_LEN = 64;  // r 32, s 32
inline constexpr ULONG APDU_SYM_DATA_MAX = 128;      // bytes of cipher output per command
inline constexpr ULONG APDU_HASH_MAX = 64;
inline constexpr size_t APDU_SYM_IV_LEN = 16;
// The data of these commands is built in working buffers of these sizes.
inline constexpr size_t APDU_CRYPTO_DATA_LEN = 320;
inline constexpr size_t APDU_DIGEST_DATA_LEN = 64;

// The direction flag of the symmetric commands: 1 encrypts, any other value decrypts.
inline constexpr uint8_t APDU_SYM_ENCRYPT = 1;

class CAPDUCrypto : public CAPDU {
public:
    using CAPDU::CAPDU;

    // The outputs of the private-key commands: *pulLength is the buffer's capacity on entry and
    // the bytes received on return; every result must arrive whole.
    HRESULT SM2Decrypt(const BYTE* pbyAuthCode, uint16_t wKeyId, const BYTE* pbyCipher, ULONG ulCipherLen,
                       BYTE* pbyOut, ULONG* pulLength);
    HRESULT SM2SignDigest(const BYTE* pbyAuthCode, uint16_t wKeyId, const BYTE* pbyDigest, ULONG ulDigestLen,
                          BYTE* pbyOut, ULONG* pulLength);
    // byKeyType KV_ALG_RSA1024 or KV_ALG_RSA2048: 128 or 256 bytes of result.
    HRESULT RSAPriKeyRaw(const BYTE* pbyAuthCode, uint16_t wKeyId, uint8_t byKeyType, const BYTE* pbyBlock,
                         ULONG ulBlockLen, BYTE* pbyOut, ULONG* pulLength);
    // byKeyType KV_ALG_RSA1024 (128-byte signature) or KV_ALG_SM2 (64 bytes).
    HRESULT SignWithAdminKey(const BYTE* pbyAuthCode, uint8_t byKeyType, const BYTE* pbyData, ULONG ulDataLen,
                             BYTE* pbyOut, ULONG* pulLength);

    // The token's symmetric ciphers. The flag, not the name, chooses the direction. wCipher: the
    // cipher identifier in the high byte, the mode in the low byte; pbyIV: 16 bytes.
    HRESULT SymEncryptInit(uint8_t byFlag, uint16_t wCipher, const BYTE* pbyIV);
    HRESULT SymDecryptInit(uint8_t byFlag, uint16_t wCipher, const BYTE* pbyIV);
    // The token answers with as many bytes as it was sent (at most 128); a reply of any other
    // length is a failure that writes nothing. *pulLength: the buffer's capacity on entry, the
    // bytes received on return. The finals answer the same way.
    HRESULT SymEncryptUpdate(uint8_t byFlag, const BYTE* pbyData, ULONG ulLength, BYTE* pbyOut,
                             ULONG* pulLength);
    HRESULT SymDecryptUpdate(uint8_t byFlag, const BYTE* pbyData, ULONG ulLength, BYTE* pbyOut,
                             ULONG* pulLength);
    // pbyData may be NULL when nothing remains.
    HRESULT SymEncryptFinal(uint8_t byFlag, const BYTE* pbyData, ULONG ulLength, BYTE* pbyOut,
                            ULONG* pulLength);
    HRESULT SymDecryptFinal(uint8_t byFlag, const BYTE* pbyData, ULONG ulLength, BYTE* pbyOut,
                            ULONG* pulLength);

    // byHashAlg: the KV_ALG_* hash identifier.
    HRESULT HashInit(uint8_t byHashAlg);
    HRESULT HashUpdate(const BYTE* pbyData, ULONG ulLength);
    // *pulLength: the buffer's capacity on entry, the digest's length on return (at most 64).
    HRESULT HashFinal(BYTE* pbyOut, ULONG* pulLength);

private:
    HRESULT PrivateKeyCommand(const APDU_COMMAND& command, const BYTE* pbyAuthCode, uint16_t wKeyId,
                              ConstBytes input, BYTE* pbyOut, ULONG* pulLength);
    HRESULT SymInit(uint8_t byFlag, uint16_t wCipher, const BYTE* pbyIV);
    HRESULT SymStep(uint8_t byEncryptIns, uint8_t byFlag, ConstBytes input, BYTE* pbyOut, ULONG* pulLength);
};
