// The operations of a container handle (HCONTAINER) of GM/T 0016: the container's keys,
// certificates, signatures and the import of wrapped session keys.
#pragma once

#include <windows.h>

#include "skf.h"

class IContainer {
public:
    virtual ~IContainer() = default;

    virtual HRESULT GetContainerValid(ULONG* pulAlgId, WORD* pnExchKeyFID, WORD* pnExchCertFID,
                                      WORD* pnSignKeyFID, WORD* pnSignCertFID) = 0;
    virtual HRESULT GetContainerType(ULONG* pulContainerType) = 0;
    virtual HRESULT ImportCertificate(BOOL bSignFlag, const BYTE* pbCert, ULONG ulCertLen) = 0;
    virtual HRESULT ExportCertificate(BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen) = 0;
    // ulBits: 1024 or 2048 (pKeyBlob an RSAPUBLICKEYBLOB) or an SM2 algorithm identifier
    // (pKeyBlob an ECCPUBLICKEYBLOB).
    virtual HRESULT GenerateKeyPair(ULONG ulBits, void* pKeyBlob) = 0;
    // ulBits 256: an SM2 pair in an ENVELOPEDKEYBLOB. Without a wrapped key the blob is announced
    // with its fixed size and its cipher bytes follow as its CipherLen says; beside a wrapped key
    // ulEncryptedKeyLen is the caller's length, which must hold the whole blob.
    virtual HRESULT ImportKeyPair(ULONG ulSymAlgId, const BYTE* pbWrappedKeyBuf, ULONG ulWrappedKeyLen,
                                  ULONG ulBits, const BYTE* pbEncryptedKeyBuf, ULONG ulEncryptedKeyLen) = 0;
    virtual HRESULT RSASignData(const BYTE* pbData, ULONG ulInlen, BYTE* pbOutbuf, ULONG* pulOutlen) = 0;
    virtual HRESULT RSAExportSessionKey(ULONG ulAlgId, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData,
                                        ULONG* pulDataLen, HANDLE* phSessionKey) = 0;
    // pbR and pbS: the 64-byte r and s fields of the caller's ECCSIGNATUREBLOB.
    virtual HRESULT ECCSignData(const BYTE* pbData, ULONG ulInlen, BYTE* pbR, BYTE* pbS) = 0;
    virtual HRESULT ECCExportSessionKey(ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey, ECCCIPHERBLOB* pData,
                                        HANDLE* phSessionKey) = 0;
    virtual HRESULT GenerateAgreementDataWithECC(ULONG ulAlgId, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob,
                                                 BYTE* pbID, ULONG ulIDLen, HANDLE* phAgreementHandle) = 0;
    virtual HRESULT GenerateAgreementDataAndKeyWithECC(ULONG ulAlgId, ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
                                                       ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob,
                                                       ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                                       ULONG ulIDLen, BYTE* pbSponsorID, ULONG ulSponsorIDLen,
                                                       HANDLE* phKeyHandle) = 0;
    virtual HRESULT ExportPublicKey(BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen) = 0;
    // Hands out the address of a new session-key object.
    virtual HRESULT ImportSessionKey(ULONG ulAlgId, const BYTE* pbWrapedData, ULONG ulWrapedLen,
                                     HANDLE* phKey) = 0;
};
