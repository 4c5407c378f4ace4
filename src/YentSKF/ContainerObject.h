// CContainerObject: the object behind a container handle. A device operator over the token's
// context (shared, not owned) whose own cache holds the container's record, it carries the
// container's keys, certificates, signatures and the import of wrapped session keys.
#pragma once

#include <windows.h>

#include <optional>

#include "YentSKF/IContainer.h"
#include "common/Trace.h"
#include "core/DialogObject.h"
#include "core/TokenRecords.h"

class CContainerObject : public CDialogObject, public IContainer {
public:
    explicit CContainerObject(CDeviceContext* pDeviceContext);
    ~CContainerObject() override;

    HRESULT GetContainerValid(ULONG* pulAlgId, WORD* pnExchKeyFID, WORD* pnExchCertFID, WORD* pnSignKeyFID,
                              WORD* pnSignCertFID) override;
    HRESULT GetContainerType(ULONG* pulContainerType) override;
    HRESULT ImportCertificate(BOOL bSignFlag, const BYTE* pbCert, ULONG ulCertLen) override;
    HRESULT ExportCertificate(BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen) override;
    using CDialogObject::GenerateKeyPair;
    HRESULT GenerateKeyPair(ULONG ulBits, void* pKeyBlob) override;
    using CDialogObject::ImportKeyPair;
    HRESULT ImportKeyPair(ULONG ulSymAlgId, const BYTE* pbWrappedKeyBuf, ULONG ulWrappedKeyLen, ULONG ulBits,
                          const BYTE* pbEncryptedKeyBuf, ULONG ulEncryptedKeyLen) override;
    HRESULT RSASignData(const BYTE* pbData, ULONG ulInlen, BYTE* pbOutbuf, ULONG* pulOutlen) override;
    HRESULT RSAExportSessionKey(ULONG ulAlgId, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData, ULONG* pulDataLen,
                                HANDLE* phSessionKey) override;
    HRESULT ECCSignData(const BYTE* pbData, ULONG ulInlen, BYTE* pbR, BYTE* pbS) override;
    HRESULT ECCExportSessionKey(ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey, ECCCIPHERBLOB* pData,
                                HANDLE* phSessionKey) override;
    HRESULT GenerateAgreementDataWithECC(ULONG ulAlgId, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                         ULONG ulIDLen, HANDLE* phAgreementHandle) override;
    HRESULT GenerateAgreementDataAndKeyWithECC(ULONG ulAlgId, ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
                                               ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob,
                                               ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                               ULONG ulIDLen, BYTE* pbSponsorID, ULONG ulSponsorIDLen,
                                               HANDLE* phKeyHandle) override;
    using CDialogObject::ExportPublicKey;
    HRESULT ExportPublicKey(BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen) override;
    HRESULT ImportSessionKey(ULONG ulAlgId, const BYTE* pbWrapedData, ULONG ulWrapedLen,
                             HANDLE* phKey) override;

    // The name the container was opened with, at most 40 characters.
    void SetContainerName(const char* szContainerName);
    // A single-certificate container has only an exchange key pair.
    void SetSingleCert() { m_bSingleCert = 1; }

private:
    // The helpers below write their steps' lines under the name of the operation they serve, so
    // that a failure has one line, the operation's.

    // The container's keys and certificates as the cache knows them.
    struct KeySlots {
        ULONG ulAlgId = 0;
        WORD nExchKeyFID = 0;
        WORD nExchCertFID = 0;
        WORD nSignKeyFID = 0;
        WORD nSignCertFID = 0;
    };
    HRESULT ReadKeySlots(KeySlots* pSlots);
    // The key a signature uses and whether it has a certificate, after the default-PIN rule.
    HRESULT ChooseSigningKey(const KeySlots& slots, WORD* pwKeyFileId);
    // Signs with a key object made for the key file; the object is gone when this returns.
    HRESULT SignWithKey(BYTE byAlgId, WORD wKeyFileId, const BYTE* pbData, ULONG ulInlen, BYTE* pbOut,
                        ULONG* pulOutLen);
    // The usage a key (bCertificate false) or certificate request for bSignFlag reaches in this
    // container.
    HRESULT ChooseUsage(BOOL bSignFlag, bool bCertificate, BYTE* pbyUsage);
    // The usage a public key or certificate request for bSignFlag reaches.
    static HRESULT UsageFor(BOOL bSignFlag, WORD wSignFID, WORD wExchFID, HRESULT missingExchange,
                            BYTE* pbyUsage);
    // callerLength: the bytes the caller gave at pbBlob, when it gave their number.
    HRESULT BuildSm2ImportBuffer(ULONG ulSymAlgId, const BYTE* pbBlob, std::optional<ULONG> callerLength,
                                 BYTE* pbyBuffer, ULONG* pulLength);
    // The public key of a usage as an interface blob; pbBlob NULL: its size only.
    HRESULT ExportBlob(BYTE byUsage, ULONG ulRequestedBits, BYTE* pbBlob, ULONG* pulBlobLen);

    char m_szContainerName[KV_CTNR_NAME_LENGTH + 1] = {};
    ULONG m_bSingleCert = 0;
};
