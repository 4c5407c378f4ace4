// The public-key blobs of GM/T 0016 and the host key records: RSA moduli stand left-aligned in
// the 256-byte modulus field, SM2 coordinates in the last 32 bytes of their 64-byte fields.
#pragma once

#include <windows.h>

#include "common/Trace.h"
#include "skf.h"
#include "softcrypto/SoftCrypto.h"

inline constexpr ULONG KV_SM2_FIELD_LENGTH = 64;
inline constexpr ULONG KV_SM2_KEY_BITS = 256;

// The SM2 value of a 64-byte blob field: its last 32 bytes.
inline const BYTE* Sm2FieldValue(const BYTE* field)
{
    return field + KV_SM2_FIELD_LENGTH - KV_SM2_COORDINATE_LENGTH;
}
inline BYTE* Sm2FieldValue(BYTE* field) { return field + KV_SM2_FIELD_LENGTH - KV_SM2_COORDINATE_LENGTH; }

// The host record of an RSA blob whose modulus length lies in minLength .. 256 bytes, else
// SAR_MODULUSLENERR, with its failure line under the operation that asks for it.
HRESULT RsaPublicKeyFromBlob(const RSAPUBLICKEYBLOB& blob, ULONG minLength, KV_RSA_PUBKEY& key);
// The host record of an SM2 blob of 256 bits, else SAR_MODULUSLENERR.
HRESULT Sm2PublicKeyFromBlob(const ECCPUBLICKEYBLOB& blob, KV_SM2_PUBKEY& key);

// Fills the blob fields the library writes from a host record; the other bytes stay as they are.
void FillRsaBlob(const KV_RSA_PUBKEY& key, ULONG ulBitLen, RSAPUBLICKEYBLOB& blob);
void FillSm2Blob(const KV_SM2_PUBKEY& key, ECCPUBLICKEYBLOB& blob);
