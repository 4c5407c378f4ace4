// The asymmetric key objects: one private key in a key file on the token (RSA-1024, RSA-2048 or
// SM2). The token signs and decrypts with it; the library encrypts and verifies on the host with
// the public key it reads from the token. A key object holds no key bytes.
#pragma once

#include <windows.h>

#include <cstdint>

#include "core/DeviceContext.h"

// Operation codes of GetOutputLength.
inline constexpr ULONG KV_OP_ENCRYPT = 1;
inline constexpr ULONG KV_OP_DECRYPT = 2;
inline constexpr ULONG KV_OP_SIGN = 4;
inline constexpr ULONG KV_OP_VERIFY = 8;

// What the base bodies return: the library's not-supported number, which the fold of a lower
// layer turns into KV_ERR_NOT_SUPPORTED.
inline constexpr HRESULT KV_KEY_OP_NOT_SUPPORTED = 0x108;

// The host operations' own failures, whatever the host function reported.
inline constexpr HRESULT KV_ERR_HOST_ENCRYPT = yent::ResultCode(0x80070211);
inline constexpr HRESULT KV_ERR_HOST_VERIFY = yent::ResultCode(0x80070212);

class CAsymKeyObject {
public:
    CAsymKeyObject() = default;
    virtual ~CAsymKeyObject() = default;

    CAsymKeyObject(const CAsymKeyObject&) = delete;
    CAsymKeyObject& operator=(const CAsymKeyObject&) = delete;

    virtual void SetDeviceContext(CDeviceContext* pDevCtx) { m_pDevCtx = pDevCtx; }
    virtual CDeviceContext* GetDeviceContext() const { return m_pDevCtx; }
    virtual void SetKeyFileID(WORD wKeyFileId) { m_wKeyFileId = wKeyFileId; }
    virtual WORD GetKeyFileID() const { return m_wKeyFileId; }
    virtual BYTE GetAlgID() const { return m_byAlgId; }
    virtual void SetAlgID(BYTE byAlgId) { m_byAlgId = byAlgId; }

    virtual ULONG GetOutputLength(ULONG ulOperation, ULONG ulInputLen) const;
    virtual HRESULT Decrypt(const BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen);
    virtual HRESULT SignDigest(const BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen);
    virtual HRESULT Encrypt(const BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen);
    virtual HRESULT Verify(BYTE byHashAlg, const BYTE* pbHash, ULONG ulHashLen, const BYTE* pbSignature,
                           ULONG ulSignatureLen);

    // Signs through SignDigest after checking the output room and the token's session.
    HRESULT PrikeySign(const BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen);

protected:
    // The key's public half, read from the token into a record of the key's kind.
    template <class PublicRecord>
    HRESULT ExportPublicKey(PublicRecord* pRecord);
    const BYTE* AuthCode() const { return m_pDevCtx->GetDeviceHandle()->GetAuthCode(); }
    CAPDUCrypto* Crypto() const { return m_pDevCtx->GetAPDUCrypto(); }

    CDeviceContext* m_pDevCtx = nullptr;
    WORD m_wKeyFileId = 0;
    BYTE m_byAlgId = 0;
};

class CSM2DevObj : public CAsymKeyObject {
public:
    ULONG GetOutputLength(ULONG ulOperation, ULONG ulInputLen) const override;
    HRESULT Decrypt(const BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen) override;
    HRESULT SignDigest(const BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen) override;
    HRESULT Encrypt(const BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen) override;
    HRESULT Verify(BYTE byHashAlg, const BYTE* pbHash, ULONG ulHashLen, const BYTE* pbSignature,
                   ULONG ulSignatureLen) override;
};

class CRSADevObj : public CAsymKeyObject {
public:
    void SetAlgID(BYTE byAlgId) override;
    ULONG GetOutputLength(ULONG ulOperation, ULONG ulInputLen) const override;
    HRESULT Decrypt(const BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen) override;
    HRESULT SignDigest(const BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen) override;
    HRESULT Encrypt(const BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen) override;
    HRESULT Verify(BYTE byHashAlg, const BYTE* pbHash, ULONG ulHashLen, const BYTE* pbSignature,
                   ULONG ulSignatureLen) override;

private:
    // The modulus length in bytes.
    LONG m_nSignlen = 128;
};
