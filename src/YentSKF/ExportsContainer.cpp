// The container and key-pair exports: containers on an application handle; type, certificates,
// key pairs, signatures, public keys and session-key import on a container handle. Session-key
// export and key agreement are not offered by the token.
#include <windows.h>

#include <climits>
#include <cstring>

#include "YentSKF/ContainerObject.h"
#include "YentSKF/Exports.h"

using namespace yent::exports;

namespace {

// A plain static_cast, with no test of the object's kind as KeyOf and HashOf make. The handle must
// therefore name a live container object, and the exports test it against NULL before using the
// result.
CContainerObject* ContainerOf(HCONTAINER hContainer) { return static_cast<CContainerObject*>(hContainer); }
// The implicit upcast lets the compiler adjust the address if the interface is not the first base,
// and limits the exports to the members of IContainer.
IContainer* AsContainer(CContainerObject* container) { return container; }

// Inclusive limit in bytes: an ID of 32 passes and one of 33 is refused. The failure text in
// SKF_GenerateAgreementDataWithECC spells the number out, so both must change together.
constexpr ULONG kMaxAgreementIdLength = 32;
// The key size announced for an enveloped ECC key pair, whose import has no separate wrapped key
// to derive a size from.
constexpr ULONG kEccKeyBits = 256;
// Serves as divisor in the range test and as factor in the product, so the two cannot drift apart.
constexpr ULONG kBitsPerByte = 8;

// The wrapped key's length names the key pair's size in bits. A length whose bit count would not
// fit names no size (0), rather than wrapping round to one of the sizes taken.
ULONG WrappedKeyBits(ULONG ulWrappedKeyLen)
{
    // With the 32-bit ULONG of Windows the largest length taken is 536870911. A length of 128
    // gives 1024 and 256 gives 2048. Without the test, 536871040 times 8 would wrap round to 1024
    // as well and pass for a 128-byte key.
    return ulWrappedKeyLen > ULONG_MAX / kBitsPerByte ? 0 : ulWrappedKeyLen * kBitsPerByte;
}

}  // namespace

// A container name's own checks, shared by every export that names a container.
#define CHECK_CONTAINER_NAME(szContainerName)                                                      \
    do {                                                                                           \
        SAR_REQUIRE(szContainerName);                                                              \
        SAR_FAIL_IF(KV_CTNR_NAME_LENGTH < strlen(szContainerName), "CHECK szContainerName length", \
                    SAR_NAMELENERR);                                                               \
    } while (0)

extern "C" {

// The new container's handle comes back through phContainer, and the caller releases it with
// SKF_CloseContainer.
ULONG SKF_CALL SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer)
{
    return yent::ExportFrame(L"SKF_CreateContainer", [&]() -> HRESULT {
        // The macro tests for NULL before it calls strlen, and its checks return from this lambda.
        // A name of exactly KV_CTNR_NAME_LENGTH bytes, terminator not counted, is still accepted.
        CHECK_CONTAINER_NAME(szContainerName);
        SAR_REQUIRE(phContainer);
        SKF_CHECK_HANDLE(hApplication, "CHECK_APP_PCTX");
        CApplicationObject* application = ApplicationOf(hApplication);
        return SKF_LOCKED(LockOf(*application), "CreateContainer",
                          AsApplication(application)->CreateContainer(szContainerName, phContainer));
    });
}

// The container is named, not passed as a handle, and no CContainerObject is deleted here: a
// handle the caller still holds for it has to be closed separately.
ULONG SKF_CALL SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName)
{
    return yent::ExportFrame(L"SKF_DeleteContainer", [&]() -> HRESULT {
        CHECK_CONTAINER_NAME(szContainerName);
        SKF_CHECK_HANDLE(hApplication, "CHECK_APP_PCTX");
        CApplicationObject* application = ApplicationOf(hApplication);
        return SKF_LOCKED(LockOf(*application), "DeleteContainer",
                          AsApplication(application)->DeleteContainer(szContainerName));
    });
}

// Takes the same arguments and makes the same checks as SKF_CreateContainer; what differs is the
// operation called on the application.
ULONG SKF_CALL SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer)
{
    return yent::ExportFrame(L"SKF_OpenContainer", [&]() -> HRESULT {
        CHECK_CONTAINER_NAME(szContainerName);
        SAR_REQUIRE(phContainer);
        SKF_CHECK_HANDLE(hApplication, "CHECK_APP_PCTX");
        CApplicationObject* application = ApplicationOf(hApplication);
        return SKF_LOCKED(LockOf(*application), "OpenContainer",
                          AsApplication(application)->OpenContainer(szContainerName, phContainer));
    });
}

// Ends the handle, not the container: the host object is deleted, while removing the container
// from the token is the business of SKF_DeleteContainer. The handle must not be used again
// afterwards, as it points to freed memory.
ULONG SKF_CALL SKF_CloseContainer(HCONTAINER hContainer)
{
    return yent::ExportFrame(L"SKF_CloseContainer", [&]() -> HRESULT {
        // NULL is refused with SAR_INVALIDHANDLEERR, although deleting a null pointer would pass
        // silently.
        SKF_CHECK_HANDLE(hContainer, "CHECK_CNTR_PCTX");
        // No lock: the object's destructor leaves the token and the shared context alone.
        delete ContainerOf(hContainer);
        return SAR_OK;
    });
}

// szContainerName receives names here, so CHECK_CONTAINER_NAME must not be applied to it: the
// buffer's content means nothing yet, and a NULL buffer is the SKF way to ask for the size.
ULONG SKF_CALL SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize)
{
    return yent::ExportFrame(L"SKF_EnumContainer", [&]() -> HRESULT {
        SAR_REQUIRE(pulSize);
        SKF_CHECK_HANDLE(hApplication, "CHECK_APP_PCTX");
        CApplicationObject* application = ApplicationOf(hApplication);
        return SKF_LOCKED(LockOf(*application), "EnumContainer",
                          AsApplication(application)->EnumContainer(szContainerName, pulSize));
    });
}

// A container object leads to its token's device context just as an application object does, so
// calls through either kind of handle on one token wait for each other.
ULONG SKF_CALL SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType)
{
    return yent::ExportFrame(L"SKF_GetContainerType", [&]() -> HRESULT {
        SAR_REQUIRE(pulContainerType);
        SKF_CHECK_HANDLE(hContainer, "CHECK_CNTR_PCTX");
        CContainerObject* container = ContainerOf(hContainer);
        return SKF_LOCKED(LockOf(*container), "GetContainerType",
                          AsContainer(container)->GetContainerType(pulContainerType));
    });
}

// In the SKF interface bSignFlag chooses between the signature certificate (TRUE) and the
// encryption certificate (FALSE). The length is passed on as given, zero included.
ULONG SKF_CALL SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen)
{
    return yent::ExportFrame(L"SKF_ImportCertificate", [&]() -> HRESULT {
        SAR_REQUIRE(pbCert);
        SKF_CHECK_HANDLE(hContainer, "CHECK_CNTR_PCTX");
        CContainerObject* container = ContainerOf(hContainer);
        return SKF_LOCKED(LockOf(*container), "ImportCertificate",
                          AsContainer(container)->ImportCertificate(bSignFlag, pbCert, ulCertLen));
    });
}

// Only the length pointer is required. A NULL pbCert reaches ExportCertificate, as the SKF size
// query needs it to.
ULONG SKF_CALL SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen)
{
    return yent::ExportFrame(L"SKF_ExportCertificate", [&]() -> HRESULT {
        SAR_REQUIRE(pulCertLen);
        SKF_CHECK_HANDLE(hContainer, "CHECK_CNTR_PCTX");
        CContainerObject* container = ContainerOf(hContainer);
        return SKF_LOCKED(LockOf(*container), "ExportCertificate",
                          AsContainer(container)->ExportCertificate(bSignFlag, pbCert, pulCertLen));
    });
}

// GenerateKeyPair is overloaded: SKF_GenECCKeyPair also passes a ULONG first, so the blob's
// pointer type is what picks the RSA version. The bit length is not judged here but handed to the
// container.
ULONG SKF_CALL SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob)
{
    return yent::ExportFrame(L"SKF_GenRSAKeyPair", [&]() -> HRESULT {
        SAR_REQUIRE(pBlob);
        SKF_CHECK_HANDLE(hContainer, "CHECK_CNTR_PCTX");
        CContainerObject* container = ContainerOf(hContainer);
        return SKF_LOCKED(LockOf(*container), "GenerateKeyPair",
                          AsContainer(container)->GenerateKeyPair(ulBitsLen, pBlob));
    });
}

// Shares ImportKeyPair with the ECC import. In this case the wrapped key and the encrypted key
// pair are two separate buffers, and both must be present.
ULONG SKF_CALL SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey,
                                    ULONG ulWrappedKeyLen, BYTE* pbEncryptedData, ULONG ulEncryptedDataLen)
{
    return yent::ExportFrame(L"SKF_ImportRSAKeyPair", [&]() -> HRESULT {
        SAR_REQUIRE(pbWrappedKey);
        SAR_REQUIRE(pbEncryptedData);
        SKF_CHECK_HANDLE(hContainer, "CHECK_CNTR_PCTX");
        CContainerObject* container = ContainerOf(hContainer);
        // The wrapped key's length is passed twice, in bytes and in bits: 256 bytes go along with
        // 2048 bits. For a length too large to convert, the byte count is passed unchanged beside
        // a bit count of 0.
        return SKF_LOCKED(LockOf(*container), "ImportKeyPair",
                          AsContainer(container)->ImportKeyPair(ulSymAlgId, pbWrappedKey, ulWrappedKeyLen,
                                                                WrappedKeyBits(ulWrappedKeyLen),
                                                                pbEncryptedData, ulEncryptedDataLen));
    });
}

// pbSignature may be NULL and is passed on so, which in the SKF interface asks for the signature's
// length through pulSignLen.
ULONG SKF_CALL SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                               ULONG* pulSignLen)
{
    return yent::ExportFrame(L"SKF_RSASignData", [&]() -> HRESULT {
        SAR_REQUIRE(pbData);
        SAR_REQUIRE(pulSignLen);
        SKF_CHECK_HANDLE(hContainer, "CHECK_CNTR_PCTX");
        CContainerObject* container = ContainerOf(hContainer);
        return SKF_LOCKED(LockOf(*container), "RSASignData",
                          AsContainer(container)->RSASignData(pbData, ulDataLen, pbSignature, pulSignLen));
    });
}

// pbData and phSessionKey are not checked here, while the ECC counterpart insists on its
// phSessionKey. The two exports thus answer a NULL session-key pointer at different points.
ULONG SKF_CALL SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB* pPubKey,
                                       BYTE* pbData, ULONG* pulDataLen, HANDLE* phSessionKey)
{
    return yent::ExportFrame(L"SKF_RSAExportSessionKey", [&]() -> HRESULT {
        SAR_REQUIRE(pPubKey);
        SAR_REQUIRE(pulDataLen);
        SKF_CHECK_HANDLE(hContainer, "CHECK_CNTR_PCTX");
        CContainerObject* container = ContainerOf(hContainer);
        return SKF_LOCKED(
            LockOf(*container), "RSAExportSessionKey",
            AsContainer(container)->RSAExportSessionKey(ulAlgId, pPubKey, pbData, pulDataLen, phSessionKey));
    });
}

// The algorithm is checked before the pointers, so a wrong ulAlgId together with a NULL pBlob is
// reported as SAR_INVALIDPARAMERR.
ULONG SKF_CALL SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob)
{
    return yent::ExportFrame(L"SKF_GenECCKeyPair", [&]() -> HRESULT {
        // The condition states the failure, hence the &&: a value is refused when it equals
        // neither identifier. An || would refuse both of them too, since no value can equal two
        // different identifiers at once.
        SKF_CHECK_RULE(SGD_SM2 != ulAlgId && SGD_SM2_1 != ulAlgId, "CHECK ulAlgId",
                       "SGD_SM2 != ulAlgId && SGD_SM2_1 != ulAlgId", SAR_INVALIDPARAMERR);
        SAR_REQUIRE(pBlob);
        SKF_CHECK_HANDLE(hContainer, "CHECK_CNTR_PCTX");
        CContainerObject* container = ContainerOf(hContainer);
        return SKF_LOCKED(LockOf(*container), "GenerateKeyPair",
                          AsContainer(container)->GenerateKeyPair(ulAlgId, pBlob));
    });
}

// The key material travels in one structure, so ImportKeyPair gets nullptr and 0 for the wrapped
// key and the whole blob as its encrypted data. The symmetric algorithm is taken from the blob,
// not from a parameter.
ULONG SKF_CALL SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob)
{
    return yent::ExportFrame(L"SKF_ImportECCKeyPair", [&]() -> HRESULT {
        // Must precede the call, whose arguments read ulSymmAlgID out of the blob.
        SAR_REQUIRE(pEnvelopedKeyBlob);
        SKF_CHECK_HANDLE(hContainer, "CHECK_CNTR_PCTX");
        CContainerObject* container = ContainerOf(hContainer);
        // The blob is announced with its fixed size; the container reads its lengths itself.
        return SKF_LOCKED(LockOf(*container), "ImportKeyPair",
                          AsContainer(container)->ImportKeyPair(
                              pEnvelopedKeyBlob->ulSymmAlgID, nullptr, 0, kEccKeyBits,
                              reinterpret_cast<BYTE*>(pEnvelopedKeyBlob), sizeof(ENVELOPEDKEYBLOB)));
    });
}

// The signature is written straight into the caller's r and s fields, so there is no length to
// return and no size query. The data length is left to ECCSignData.
ULONG SKF_CALL SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                               PECCSIGNATUREBLOB pSignature)
{
    return yent::ExportFrame(L"SKF_ECCSignData", [&]() -> HRESULT {
        SAR_REQUIRE(pbData);
        // The call below goes through this pointer to reach r and s, so it cannot be left for the
        // container to test.
        SAR_REQUIRE(pSignature);
        SKF_CHECK_HANDLE(hContainer, "CHECK_CNTR_PCTX");
        CContainerObject* container = ContainerOf(hContainer);
        return SKF_LOCKED(
            LockOf(*container), "ECCSignData",
            AsContainer(container)->ECCSignData(pbData, ulDataLen, pSignature->r, pSignature->s));
    });
}

// The three pointers are required together, unlike in the RSA export, which has a length output
// and lets its data buffer be NULL.
ULONG SKF_CALL SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey,
                                       PECCCIPHERBLOB pData, HANDLE* phSessionKey)
{
    return yent::ExportFrame(L"SKF_ECCExportSessionKey", [&]() -> HRESULT {
        SAR_REQUIRE(pPubKey);
        SAR_REQUIRE(pData);
        SAR_REQUIRE(phSessionKey);
        SKF_CHECK_HANDLE(hContainer, "CHECK_CNTR_PCTX");
        CContainerObject* container = ContainerOf(hContainer);
        return SKF_LOCKED(LockOf(*container), "ECCExportSessionKey",
                          AsContainer(container)->ECCExportSessionKey(ulAlgId, pPubKey, pData, phSessionKey));
    });
}

ULONG SKF_CALL SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                                ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                                ULONG ulIDLen, HANDLE* phAgreementHandle)
{
    return yent::ExportFrame(L"SKF_GenerateAgreementDataWithECC", [&]() -> HRESULT {
        SAR_REQUIRE(pTempECCPubKeyBlob);
        SAR_REQUIRE(pbID);
        // SKF_CHECK_RULE logs the text given here, so the literal 32 has to follow
        // kMaxAgreementIdLength by hand. A length of 0 passes this check.
        SKF_CHECK_RULE(ulIDLen > kMaxAgreementIdLength, "CHECK ulIDLen", "ulIDLen > 32", SAR_INDATALENERR);
        SAR_REQUIRE(phAgreementHandle);
        SKF_CHECK_HANDLE(hContainer, "CHECK_CNTR_PCTX");
        CContainerObject* container = ContainerOf(hContainer);
        return SKF_LOCKED(LockOf(*container), "GenerateAgreementDataWithECC",
                          AsContainer(container)->GenerateAgreementDataWithECC(
                              ulAlgId, pTempECCPubKeyBlob, pbID, ulIDLen, phAgreementHandle));
    });
}

// hContainer is declared as a plain HANDLE but is used as a container handle like the others. The
// two ID lengths are not compared with kMaxAgreementIdLength here; they go to the container as
// received.
ULONG SKF_CALL SKF_GenerateAgreementDataAndKeyWithECC(HANDLE hContainer, ULONG ulAlgId,
                                                      ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
                                                      ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob,
                                                      ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                                      ULONG ulIDLen, BYTE* pbSponsorID, ULONG ulSponsorIDLen,
                                                      HANDLE* phKeyHandle)
{
    return yent::ExportFrame(L"SKF_GenerateAgreementDataAndKeyWithECC", [&]() -> HRESULT {
        SAR_REQUIRE(pSponsorECCPubKeyBlob);
        SAR_REQUIRE(pSponsorTempECCPubKeyBlob);
        SAR_REQUIRE(pTempECCPubKeyBlob);
        SAR_REQUIRE(pbID);
        SAR_REQUIRE(pbSponsorID);
        SAR_REQUIRE(phKeyHandle);
        SKF_CHECK_HANDLE(hContainer, "CHECK_CNTR_PCTX");
        CContainerObject* container = ContainerOf(hContainer);
        return SKF_LOCKED(LockOf(*container), "GenerateAgreementDataAndKeyWithECC",
                          AsContainer(container)->GenerateAgreementDataAndKeyWithECC(
                              ulAlgId, pSponsorECCPubKeyBlob, pSponsorTempECCPubKeyBlob, pTempECCPubKeyBlob,
                              pbID, ulIDLen, pbSponsorID, ulSponsorIDLen, phKeyHandle));
    });
}

// Takes no lock: without an object behind the handle there is no device context to lock. The
// checks still come first, so a NULL argument gets its own error and a complete call gets
// SAR_NOTSUPPORTYETERR.
ULONG SKF_CALL SKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                      ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG /*ulIDLen*/,
                                      HANDLE* phKeyHandle)
{
    return yent::ExportFrame(L"SKF_GenerateKeyWithECC", [&]() -> HRESULT {
        SAR_REQUIRE(pECCPubKeyBlob);
        SAR_REQUIRE(pTempECCPubKeyBlob);
        SAR_REQUIRE(pbID);
        SAR_REQUIRE(phKeyHandle);
        // Tells a NULL handle (SAR_INVALIDHANDLEERR) from any other value, which falls through to
        // the refusal below.
        SKF_CHECK_HANDLE(hAgreementHandle, "CHECK_KEY_PCTX");
        // The library never gives out an agreement handle, so whatever the caller passes here
        // names no object of ours and is not looked at.
        KV_FAIL("GenerateKeyWithECC", "SAR_OK != hResult", SAR_NOTSUPPORTYETERR);
    });
}

// One export serves both key kinds, which is why the blob is untyped bytes with a length. A NULL
// pbBlob is passed on, as an SKF caller uses it to learn the size to allocate.
ULONG SKF_CALL SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen)
{
    return yent::ExportFrame(L"SKF_ExportPublicKey", [&]() -> HRESULT {
        SAR_REQUIRE(pulBlobLen);
        SKF_CHECK_HANDLE(hContainer, "CHECK_CNTR_PCTX");
        CContainerObject* container = ContainerOf(hContainer);
        return SKF_LOCKED(LockOf(*container), "ExportPublicKey",
                          AsContainer(container)->ExportPublicKey(bSignFlag, pbBlob, pulBlobLen));
    });
}

// The wrapped key is used up in this call, while the handle stored through phKey stays with the
// caller. KeyOf later reads such a handle as a CHandleObject pointer, so the address stored must
// be that of this base, or its dynamic_cast works on the wrong bytes.
ULONG SKF_CALL SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData,
                                    ULONG ulWrapedLen, HANDLE* phKey)
{
    return yent::ExportFrame(L"SKF_ImportSessionKey", [&]() -> HRESULT {
        SAR_REQUIRE(pbWrapedData);
        SAR_REQUIRE(phKey);
        SKF_CHECK_HANDLE(hContainer, "CHECK_CNTR_PCTX");
        CContainerObject* container = ContainerOf(hContainer);
        return SKF_LOCKED(
            LockOf(*container), "ImportSessionKey",
            AsContainer(container)->ImportSessionKey(ulAlgId, pbWrapedData, ulWrapedLen, phKey));
    });
}

}  // extern "C"
