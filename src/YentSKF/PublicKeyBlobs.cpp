#include "YentSKF/PublicKeyBlobs.h"

#include <algorithm>
#include <cstring>

#include "common/Steps.h"

namespace {

constexpr ULONG kBitsPerByte = 8;

}  // namespace

HRESULT RsaPublicKeyFromBlob(const RSAPUBLICKEYBLOB& blob, ULONG minLength, KV_RSA_PUBKEY& key)
{
    const ULONG nModLen = blob.BitLen / kBitsPerByte;
    SAR_FAIL_IF(nModLen < minLength || nModLen > MAX_RSA_MODULUS_LEN, "CHECK nModLen", SAR_MODULUSLENERR);
    std::memset(&key, 0, sizeof key);
    std::memcpy(key.Modulus, blob.Modulus, nModLen);
    key.nLen = nModLen;
    std::memcpy(key.Exponent, blob.PublicExponent, MAX_RSA_EXPONENT_LEN);
    key.eLen = MAX_RSA_EXPONENT_LEN;
    return SAR_OK;
}

HRESULT Sm2PublicKeyFromBlob(const ECCPUBLICKEYBLOB& blob, KV_SM2_PUBKEY& key)
{
    SAR_FAIL_IF(blob.BitLen / kBitsPerByte != KV_SM2_COORDINATE_LENGTH, "CHECK BitLen", SAR_MODULUSLENERR);
    std::memcpy(key.X, Sm2FieldValue(blob.XCoordinate), KV_SM2_COORDINATE_LENGTH);
    std::memcpy(key.Y, Sm2FieldValue(blob.YCoordinate), KV_SM2_COORDINATE_LENGTH);
    return SAR_OK;
}

void FillRsaBlob(const KV_RSA_PUBKEY& key, ULONG ulBitLen, RSAPUBLICKEYBLOB& blob)
{
    blob.AlgID = SGD_RSA;
    blob.BitLen = ulBitLen;
    std::memcpy(blob.Modulus, key.Modulus, std::min<size_t>(key.nLen, MAX_RSA_MODULUS_LEN));
    // The exponent stands right-aligned in its 4 bytes.
    const size_t eLen = std::min<size_t>(key.eLen, MAX_RSA_EXPONENT_LEN);
    std::memset(blob.PublicExponent, 0, MAX_RSA_EXPONENT_LEN);
    std::memcpy(blob.PublicExponent + MAX_RSA_EXPONENT_LEN - eLen, key.Exponent, eLen);
}

void FillSm2Blob(const KV_SM2_PUBKEY& key, ECCPUBLICKEYBLOB& blob)
{
    blob.BitLen = KV_SM2_KEY_BITS;
    std::memcpy(Sm2FieldValue(blob.XCoordinate), key.X, KV_SM2_COORDINATE_LENGTH);
    std::memcpy(Sm2FieldValue(blob.YCoordinate), key.Y, KV_SM2_COORDINATE_LENGTH);
}
