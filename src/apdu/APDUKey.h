// CAPDUKey: the commands that produce random numbers, generate key pairs in the token, export
// public keys, import symmetric keys and key pairs, and write and read certificate files.
#pragma once

#include "apdu/APDU.h"
#include "softcrypto/SoftCrypto.h"

inline constexpr ULONG APDU_RANDOM_MAX = 255;  // the count travels in one byte
// The data of the authorised key commands is built in a working buffer of this size.
inline constexpr size_t APDU_KEY_DATA_LEN = 512;
// The private-key block of an RSA key-pair import, sent in pieces of 256 bytes.
inline constexpr ULONG APDU_RSA1024_BLOCK_LEN = 512;
inline constexpr ULONG APDU_RSA2048_BLOCK_LEN = 768;

class CAPDUKey : public CAPDU {
public:
    using CAPDU::CAPDU;

    // Exactly ulCount (at most 255) random bytes from the token into pbyOut.
    HRESULT GenRandom(ULONG ulCount, BYTE* pbyOut);

    // pbyAuthCode: the 16-byte PIN authorisation code, in front of every authorised command.
    HRESULT GenRsaKeyPair(const BYTE* pbyAuthCode, uint8_t byKeyType, uint16_t wKeyId);
    HRESULT GenSm2KeyPair(const BYTE* pbyAuthCode, uint16_t wKeyId);

    // The public key of a token key pair: KV_ALG_RSA1024 or KV_ALG_RSA2048 into an RSA record,
    // KV_ALG_SM2 into an SM2 record. The whole key must arrive.
    HRESULT ExportPublicKey(uint16_t wKeyId, uint8_t byKeyType, KV_RSA_PUBKEY* pRsaKey);
    HRESULT ExportPublicKey(uint16_t wKeyId, uint8_t byKeyType, KV_SM2_PUBKEY* pSm2Key);

    // The key travels in the clear inside the secure-messaging envelope.
    HRESULT ImportSymKey(uint16_t wKeyId, const BYTE* pbyKey, ULONG ulKeyLen);
    // The key comes wrapped under the public key of a token key pair.
    HRESULT ImportEncSymKey(const BYTE* pbyAuthCode, uint16_t wKeyId, const BYTE* pbyWrapped, ULONG ulLength);
    // pbyBlock holds the private-key block: 768 bytes for KV_ALG_RSA2048, else 512.
    HRESULT ImportRsaKeyPair(const BYTE* pbyAuthCode, uint8_t byKeyType, uint16_t wKeyId,
                             const BYTE* pbyBlock, ULONG ulBlockLen, BOOL bFlag);
    HRESULT ImportSm2KeyPair(const BYTE* pbyAuthCode, uint16_t wKeyId, const BYTE* pbyBlob, ULONG ulLength);

    // One piece of a certificate; byFlags from PieceFlags.
    HRESULT WriteCert(uint8_t byFlags, const BYTE* pbyAuthCode, uint16_t wFileId, uint16_t wOffset,
                      const BYTE* pbyPiece, ULONG ulLength);
    // *pulLength: the bytes asked for (at most 0xFFFF) on entry, the bytes received on return.
    HRESULT ReadCert(uint16_t wFileId, uint16_t wOffset, BYTE* pbyOut, ULONG* pulLength);

private:
    // A command whose data are the authorisation prefix followed by tail.
    HRESULT Authorised(const APDU_COMMAND& command, const BYTE* pbyAuthCode, uint16_t wId, ConstBytes tail);
    HRESULT ExportPublicKeyInto(uint16_t wKeyId, uint16_t wReplyLen, BYTE* pbyReply);
};
