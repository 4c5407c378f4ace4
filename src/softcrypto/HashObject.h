// CHashObject: the software hash behind a hash handle. It keeps the finished digest, so
// a second final call returns it again.
#pragma once

#include <windows.h>

#include <cstdint>

#include "common/HandleObject.h"
#include "softcrypto/SoftCrypto.h"

class CHashObject : public CHandleObject {
public:
    // Releases the hash contexts of a hash that was never finished.
    ~CHashObject() override;

    // A new object that the caller owns.
    static HRESULT Initialize(uint8_t hashId, CHashObject** object);

    HRESULT Update(uint32_t length, const uint8_t* data);
    // digestLength: in the room in out (when out is given), out the digest length. Without out
    // the hash is finished all the same.
    HRESULT Final(uint32_t* digestLength, uint8_t* out);
    // Update and Final in one call; without out only the length is reported and nothing hashed.
    HRESULT Digest(uint32_t* digestLength, const uint8_t* data, uint32_t dataLength, uint8_t* out);

    uint32_t GetDigestLength() const;

private:
    CHashObject(HASH_CTX* main, HASH_CTX* second, uint8_t hashId);

    HASH_CTX* m_pHashCtx;     // none once the digest is finished
    HASH_CTX* m_pHashCtx2nd;  // the MD5 half of KV_ALG_SHA1_MD5, else none
    uint8_t m_byHashID;
    uint8_t m_digest[KV_MAX_DIGEST_LENGTH] = {};
    uint32_t m_digestLength = 0;  // 0 until the digest is finished
};

// The name under which a hash object is created.
using KV_HASH_OBJECT = CHashObject;
