// The SM2 public-key algorithms of GM/T 0003 on the recommended curve: the identity digest Z,
// signature verification, the key derivation function and encryption. The host never signs or
// decrypts: private keys stay on the token. The functions return 1 for success (or a valid
// signature) and 0 otherwise.
#pragma once

#include <openssl/bn.h>

#include <cstddef>
#include <cstdint>

inline constexpr size_t SM2_NUMBER_LENGTH = 32;
inline constexpr size_t SM2_ID_LENGTH = 16;

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA), every number as 32 bytes big-endian.
int _SM2_CalculateZValue(const uint8_t* id, const uint8_t* a, const uint8_t* b, const uint8_t* xG,
                         const uint8_t* yG, const uint8_t* xA, const uint8_t* yA, uint8_t* z);
// Z with the default identity "1234567812345678" and the recommended curve.
int _SM2_CalculateDefaultZValue(const uint8_t* xA, const uint8_t* yA, uint8_t* z);

// Whether (xA, yA), 32 bytes each, is a point of the curve with both coordinates below p.
int _SM2_IsPublicKeyValid(const uint8_t* xA, const uint8_t* yA);

int _SM2_verify_ex(const uint8_t* r, const uint8_t* s, const uint8_t* xA, const uint8_t* yA,
                   const uint8_t* e);
int _SM2_verify(const BIGNUM* r, const BIGNUM* s, const BIGNUM* xA, const BIGNUM* yA, const BIGNUM* e);

// klenBits / 8 bytes of SM3(Z || ct) for ct = 1, 2, ...; Z is 64 bytes. The length in bits is
// 64-bit wide: a message of 512 MiB or more has more than 2^32 bits.
int _SM2_KDF(uint8_t* out, const uint8_t* z, uint64_t klenBits);
int _SM2_IsAllZero(const uint8_t* buffer, size_t length);

// 0x04 || x1 || y1 || C2 || C3 into out (mlen + 97 bytes); mlen must not be 0.
int _SM2_encrypt(size_t mlen, const uint8_t* M, const BIGNUM* xA, const BIGNUM* yA, uint8_t* out);

// A number as 32 bytes big-endian, left-padded with zeros; 0 when it needs more.
int _SM2_BN2Bytes(const BIGNUM* number, uint8_t* out);
// Exactly 32 bytes big-endian into number.
int _SM2_Bytes2BN(const uint8_t* in, BIGNUM* number);
