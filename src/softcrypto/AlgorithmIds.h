// The one-byte algorithm identifiers, cipher modes and crypt types shared by the host
// cryptography, the token commands and the device core.
#pragma once

#include <cstdint>

inline constexpr uint8_t KV_ALG_RSA1024 = 1;
inline constexpr uint8_t KV_ALG_DES = 2;
inline constexpr uint8_t KV_ALG_3DES_2KEY = 3;
inline constexpr uint8_t KV_ALG_3DES_3KEY = 4;
inline constexpr uint8_t KV_ALG_RSA2048 = 7;
inline constexpr uint8_t KV_ALG_RC4 = 8;
inline constexpr uint8_t KV_ALG_MD5 = 10;
inline constexpr uint8_t KV_ALG_SHA1 = 11;
inline constexpr uint8_t KV_ALG_SHA256 = 12;
inline constexpr uint8_t KV_ALG_SHA512 = 13;
inline constexpr uint8_t KV_ALG_SHA1_MD5 = 14;
inline constexpr uint8_t KV_ALG_SM1 = 16;
inline constexpr uint8_t KV_ALG_SM2 = 17;
inline constexpr uint8_t KV_ALG_SM3 = 18;
inline constexpr uint8_t KV_ALG_SM4 = 19;
// Held by a device handle record until the token has named its transport-key algorithm.
inline constexpr uint8_t KV_ALG_UNKNOWN = 255;

// Any mode other than ECB selects CBC.
inline constexpr uint32_t KV_MODE_ECB = 1;
inline constexpr uint32_t KV_MODE_CBC = 2;

inline constexpr uint32_t KV_CRYPT_ENCRYPT = 1;
inline constexpr uint32_t KV_CRYPT_DECRYPT = 2;

// Success value of the algorithm cores; they report failure as 0.
inline constexpr int ALG_OPENSSL_OK = 1;
inline constexpr int ALG_FAILED = 0;

inline constexpr size_t DES_KEY_LENGTH = 8;
inline constexpr size_t DES2_KEY_LENGTH = 16;
inline constexpr size_t DES3_KEY_LENGTH = 24;
inline constexpr size_t RC4_KEY_LENGTH = 16;
inline constexpr size_t SM4_KEY_LENGTH = 16;
inline constexpr size_t DES_BLOCK_SIZE = 8;
inline constexpr size_t SM4_BLOCK_SIZE = 16;

inline constexpr size_t KV_MD5_DIGEST_LENGTH = 16;
inline constexpr size_t KV_SHA1_DIGEST_LENGTH = 20;
inline constexpr size_t KV_SHA256_DIGEST_LENGTH = 32;
inline constexpr size_t KV_SHA512_DIGEST_LENGTH = 64;
inline constexpr size_t KV_SHA1_MD5_DIGEST_LENGTH = KV_SHA1_DIGEST_LENGTH + KV_MD5_DIGEST_LENGTH;
inline constexpr size_t SM3_DIGEST_LENGTH = 32;
inline constexpr size_t KV_MAX_DIGEST_LENGTH = KV_SHA512_DIGEST_LENGTH;

// Key length fixed by a host cipher identifier; 0 for an identifier the host ciphers lack.
constexpr size_t SymKeyLength(uint8_t algId)
{
    switch (algId) {
        case KV_ALG_DES:
            return DES_KEY_LENGTH;
        case KV_ALG_3DES_2KEY:
            return DES2_KEY_LENGTH;
        case KV_ALG_3DES_3KEY:
            return DES3_KEY_LENGTH;
        case KV_ALG_RC4:
            return RC4_KEY_LENGTH;
        case KV_ALG_SM4:
            return SM4_KEY_LENGTH;
        default:
            return 0;
    }
}

// Block length of a host cipher identifier; 1 for the stream cipher, 0 for none.
constexpr size_t SymBlockLength(uint8_t algId)
{
    switch (algId) {
        case KV_ALG_DES:
        case KV_ALG_3DES_2KEY:
        case KV_ALG_3DES_3KEY:
            return DES_BLOCK_SIZE;
        case KV_ALG_RC4:
            return 1;
        case KV_ALG_SM4:
            return SM4_BLOCK_SIZE;
        default:
            return 0;
    }
}
