// The host cryptography: random numbers, the software symmetric ciphers (DES, triple DES, RC4,
// SM4), the host hashes (MD5, SHA-1, SHA-256, SHA-512, SHA-1 with MD5, SM3) and the public-key
// operations with RSA and SM2 public keys. Every function returns 0 or a failure code and writes
// one failure trace line when it fails.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "softcrypto/AlgorithmIds.h"
#include "softcrypto/SoftCryptoResults.h"

// ---- Random numbers ----

// Fills buffer with length random bytes; with allowZero 0 every 0x00 byte becomes 0x01.
HRESULT GenRand(uint8_t* buffer, uint32_t length, uint8_t allowZero);

// ---- Symmetric ciphers ----

// A running cipher: made by SymEncryptInit or SymDecryptInit, released by SymKeyFinal.
struct SYMKEY_CTX {
    void* keyCtx;     // DES_CTX (2, 3, 4), the dependency's RC4 state (8) or SM4_CTX (19)
    uint8_t algtype;  // the algorithm identifier
};

// iv may be absent (all zero); the key is as long as the algorithm fixes. Mode KV_MODE_ECB or
// (any other value) CBC; RC4 ignores mode and vector.
HRESULT SymEncryptInit(const uint8_t* iv, const uint8_t* key, SYMKEY_CTX** ctx, uint8_t algId, uint32_t mode);
HRESULT SymDecryptInit(const uint8_t* iv, const uint8_t* key, SYMKEY_CTX** ctx, uint8_t algId, uint32_t mode);
// Writes at most length plus one block less one byte.
HRESULT SymKeyUpdate(SYMKEY_CTX* ctx, const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* outLength);
// Writes at most two blocks and releases the context, whatever the result.
HRESULT SymKeyFinal(SYMKEY_CTX* ctx, uint8_t* out, uint32_t* outLength);
// Releases a context that is given up unfinished.
void SymKeyRelease(SYMKEY_CTX* ctx);

// ---- Hashes ----

struct KV_MD5_CTX;

// A running hash: made by Hash_Init, released by Hash_Final.
struct HASH_CTX {
    void* ctx;         // the algorithm context (the SHA-1 context for KV_ALG_SHA1_MD5)
    KV_MD5_CTX* ctx2;  // the MD5 context of KV_ALG_SHA1_MD5, else none
    uint8_t hashtype;  // the hash identifier
};

// Digest length of a host hash identifier; 0 for an identifier the host hashes lack.
size_t HashDigestLength(uint8_t hashId);

HRESULT Hash_Init(HASH_CTX** ctx, uint8_t hashId);
HRESULT Hash_Update(HASH_CTX* ctx, uint32_t length, const uint8_t* data);
// digest must hold HashDigestLength bytes. Releases the context once its arguments are present.
HRESULT Hash_Final(HASH_CTX* ctx, uint32_t* digestLength, uint8_t* digest);
// Releases a context that is given up unfinished.
void Hash_Release(HASH_CTX* ctx);
// MD5 of one buffer into 16 bytes of output.
HRESULT Hash_Digest(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* outLength);

// ---- Public keys ----

inline constexpr size_t KV_RSA_MAX_MODULUS_LENGTH = 256;
inline constexpr size_t KV_RSA_MAX_EXPONENT_LENGTH = 256;
inline constexpr size_t KV_SM2_COORDINATE_LENGTH = 32;

// RSA public key record: modulus and exponent big-endian at the start of their fields.
struct KV_RSA_PUBKEY {
    uint8_t Modulus[KV_RSA_MAX_MODULUS_LENGTH];
    uint32_t nLen;  // 1 to 256 (128 for KV_ALG_RSA1024, 256 for KV_ALG_RSA2048)
    uint8_t Exponent[KV_RSA_MAX_EXPONENT_LENGTH];
    uint32_t eLen;  // 1 to 256
};
static_assert(sizeof(KV_RSA_PUBKEY) == 520);

// SM2 public key record: X then Y, 32 bytes each, big-endian.
struct KV_SM2_PUBKEY {
    uint8_t X[KV_SM2_COORDINATE_LENGTH];
    uint8_t Y[KV_SM2_COORDINATE_LENGTH];
};
static_assert(sizeof(KV_SM2_PUBKEY) == 64);

inline constexpr uint32_t RSA_PADDING_PKCS1 = 1;  // any other value: no padding
inline constexpr size_t RSA_PKCS1_OVERHEAD = 11;
inline constexpr size_t SM2_SIGNATURE_LENGTH = 64;  // r then s
inline constexpr size_t SM2_CIPHER_OVERHEAD = 97;   // 0x04, C1 (64), C3 (32) around C2
inline constexpr size_t SM2_Z_LENGTH = 32;

// The raw public operation input^e mod n; output gets the modulus size, zero-padded on the left.
HRESULT RSA_PublicEncrypt(uint8_t* out, uint32_t* outLength, const uint8_t* in, uint32_t length,
                          const KV_RSA_PUBKEY* key);
// PKCS#1 v1.5 signature check of digest under hashId (MD5, SHA-1, SHA-256, SHA-512, SHA-1 with MD5).
HRESULT RSA_Verify(const KV_RSA_PUBKEY* key, const uint8_t* digest, uint8_t hashId, const uint8_t* signature,
                   uint32_t signatureLength);
// padding RSA_PADDING_PKCS1: PKCS#1 v1.5 block type 2; any other value: the raw operation. out must
// hold nLen bytes.
HRESULT RSA_Encrypt(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* outLength,
                    const KV_RSA_PUBKEY* key, uint32_t padding);

// Z of the key with the default user identity "1234567812345678".
HRESULT SM2_GetZVal(const KV_SM2_PUBKEY* key, uint8_t* z);
// digest e (32 bytes), signature r then s (32 bytes each).
HRESULT SM2_Verify(const KV_SM2_PUBKEY* key, const uint8_t* digest, const uint8_t* signature,
                   uint32_t signatureLength);
// Writes 0x04 || C1 || C2 || C3 (length + 97 bytes, which out must hold).
HRESULT SM2_Encrypt(const KV_SM2_PUBKEY* key, const uint8_t* in, uint32_t length, uint8_t* out,
                    uint32_t* outLength);
