// The result codes of the host cryptography: Windows and cryptographic-provider values in result
// form, each named after the condition that produces it here.
#pragma once

#include "common/ResultCodes.h"

inline constexpr HRESULT SOFT_ERR_INVALID_ARG =
    yent::ResultCode(0x80070057);                                            // a required pointer is missing
inline constexpr HRESULT SOFT_ERR_NO_MEMORY = yent::ResultCode(0x80070008);  // a cipher context or state
inline constexpr HRESULT SOFT_ERR_OUT_OF_MEMORY =
    yent::ResultCode(0x8007000E);  // a hash context, a work buffer
inline constexpr HRESULT SOFT_ERR_BAD_ALGORITHM =
    yent::ResultCode(0x80090029);                                         // unknown algorithm identifier
inline constexpr HRESULT SOFT_ERR_SETUP = yent::ResultCode(0x80070210);   // keying or creating a context
inline constexpr HRESULT SOFT_ERR_UPDATE = yent::ResultCode(0x80070211);  // a cipher update step
inline constexpr HRESULT SOFT_ERR_FINAL = yent::ResultCode(0x800700EA);   // a final step, wrong padding
inline constexpr HRESULT SOFT_ERR_RANDOM = yent::ResultCode(0x80070064);  // the random generator
inline constexpr HRESULT SOFT_ERR_OPERATION =
    yent::ResultCode(0x80071770);  // hash update, RSA or SM2 encryption
inline constexpr HRESULT SOFT_ERR_RSA_RAW = yent::ResultCode(0x80071771);     // the raw RSA operation
inline constexpr HRESULT SOFT_ERR_BAD_KEY = yent::ResultCode(0x80090003);     // an unusable RSA key record
inline constexpr HRESULT SOFT_ERR_BAD_LENGTH = yent::ResultCode(0x80090004);  // PKCS#1 input too long
inline constexpr HRESULT SOFT_ERR_BAD_SIGNATURE =
    yent::ResultCode(0x80090006);  // a signature that does not verify
inline constexpr HRESULT SOFT_ERR_NUMBER_MEMORY =
    yent::ResultCode(0x8009000E);  // a big number in SM2 encryption
inline constexpr HRESULT SOFT_ERR_BAD_PUBLIC_KEY =
    yent::ResultCode(0x80090015);                                          // an unusable SM2 public key
inline constexpr HRESULT SOFT_ERR_Z_VALUE = yent::ResultCode(0x80090020);  // the SM2 identity digest
