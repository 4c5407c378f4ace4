// The device cryptographic exports: random numbers from the token, and the public-key operations
// with a key the caller passes, which run on the host. Operations with a caller's private key
// are not offered.
#include <windows.h>

#include "YentSKF/Exports.h"
#include "softcrypto/AlgorithmIds.h"

using namespace yent::exports;

// The one body of SKF_ECCVerify and SKF_ExtECCVerify, which differ only in their name; expanded
// inside each, so that its lines carry that export's name.
#define SKF_ECC_VERIFY_EXPORT(exportName)                                                                  \
    yent::ExportFrame(exportName, [&]() -> HRESULT {                                                       \
        SAR_REQUIRE(pECCPubKeyBlob);                                                                       \
        SAR_REQUIRE(pbData);                                                                               \
        SAR_REQUIRE(pSignature);                                                                           \
        SKF_CHECK_HANDLE(hDev, "CHECK_DEV_PCTX");                                                          \
        CDeviceObject* device = DeviceOf(hDev);                                                            \
        return SKF_LOCKED(                                                                                 \
            LockOf(*device), "ECCVerify",                                                                  \
            AsDevice(device)->ECCVerify(pECCPubKeyBlob, pbData, ulDataLen, pSignature->r, pSignature->s)); \
    })

extern "C" {

// GenerateRandom takes the length before the buffer, the reverse of this export's order. The
// caller's buffer must hold ulRandomLen bytes; a length of 0 is not filtered out here.
ULONG SKF_CALL SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen)
{
    return yent::ExportFrame(L"SKF_GenRandom", [&]() -> HRESULT {
        SAR_REQUIRE(pbRandom);
        SKF_CHECK_HANDLE(hDev, "CHECK_DEV_PCTX");
        CDeviceObject* device = DeviceOf(hDev);
        return SKF_LOCKED(LockOf(*device), "GenerateRandom",
                          AsDevice(device)->GenerateRandom(ulRandomLen, pbRandom));
    });
}

// The blob would carry a private key back to the caller, unlike SKF_GenRSAKeyPair, whose blob
// holds just the public half. The bit length is passed on without a check.
ULONG SKF_CALL SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob)
{
    return yent::ExportFrame(L"SKF_GenExtRSAKey", [&]() -> HRESULT {
        SAR_REQUIRE(pBlob);
        SKF_CHECK_HANDLE(hDev, "CHECK_DEV_PCTX");
        CDeviceObject* device = DeviceOf(hDev);
        return SKF_LOCKED(LockOf(*device), "GenExtRSAKey", AsDevice(device)->GenExtRSAKey(ulBitsLen, pBlob));
    });
}

// The arithmetic needs no token, but the call still needs a device handle and waits for that
// token's mutex, so a long token operation elsewhere delays it. Data and signature lengths are
// passed on as given.
ULONG SKF_CALL SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                             BYTE* pbSignature, ULONG ulSignLen)
{
    return yent::ExportFrame(L"SKF_RSAVerify", [&]() -> HRESULT {
        SAR_REQUIRE(pRSAPubKeyBlob);
        SAR_REQUIRE(pbData);
        SAR_REQUIRE(pbSignature);
        SKF_CHECK_HANDLE(hDev, "CHECK_DEV_PCTX");
        CDeviceObject* device = DeviceOf(hDev);
        return SKF_LOCKED(
            LockOf(*device), "RSAVerify",
            AsDevice(device)->RSAVerify(pRSAPubKeyBlob, pbData, ulDataLen, pbSignature, ulSignLen));
    });
}

// pbOutput is not checked, so a call that only wants the output length can pass NULL and reach the
// device object; pulOutputLen is required in either case.
ULONG SKF_CALL SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput,
                                         ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen)
{
    return yent::ExportFrame(L"SKF_ExtRSAPubKeyOperation", [&]() -> HRESULT {
        SAR_REQUIRE(pRSAPubKeyBlob);
        SAR_REQUIRE(pbInput);
        SAR_REQUIRE(pulOutputLen);
        SKF_CHECK_HANDLE(hDev, "CHECK_DEV_PCTX");
        CDeviceObject* device = DeviceOf(hDev);
        return SKF_LOCKED(LockOf(*device), "ExtRSAPubKeyOperation",
                          AsDevice(device)->ExtRSAPubKeyOperation(pRSAPubKeyBlob, pbInput, ulInputLen,
                                                                  pbOutput, pulOutputLen));
    });
}

// Mirrors the public-key operation with a private-key blob. The pointer checks run and the mutex
// is taken before the device object gives its answer, so a NULL argument is reported in preference
// to that answer.
ULONG SKF_CALL SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob, BYTE* pbInput,
                                         ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen)
{
    return yent::ExportFrame(L"SKF_ExtRSAPriKeyOperation", [&]() -> HRESULT {
        SAR_REQUIRE(pRSAPriKeyBlob);
        SAR_REQUIRE(pbInput);
        SAR_REQUIRE(pulOutputLen);
        SKF_CHECK_HANDLE(hDev, "CHECK_DEV_PCTX");
        CDeviceObject* device = DeviceOf(hDev);
        return SKF_LOCKED(LockOf(*device), "ExtRSAPriKeyOperation",
                          AsDevice(device)->ExtRSAPriKeyOperation(pRSAPriKeyBlob, pbInput, ulInputLen,
                                                                  pbOutput, pulOutputLen));
    });
}

// The macro refers to hDev, pECCPubKeyBlob, pbData, ulDataLen and pSignature by name, so the
// parameters here and in SKF_ExtECCVerify must keep exactly these names.
ULONG SKF_CALL SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                             PECCSIGNATUREBLOB pSignature)
{
    // The literal must be wide, as ExportFrame takes a const wchar_t*; it becomes the name of the
    // trace scope.
    return SKF_ECC_VERIFY_EXPORT(L"SKF_ECCVerify");
}

// The cipher blob is the caller's memory and no size for it is passed, so the caller must have
// allotted it for a plaintext of ulPlainTextLen bytes before calling.
ULONG SKF_CALL SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText,
                                 ULONG ulPlainTextLen, PECCCIPHERBLOB pCipherText)
{
    return yent::ExportFrame(L"SKF_ExtECCEncrypt", [&]() -> HRESULT {
        SAR_REQUIRE(pECCPubKeyBlob);
        SAR_REQUIRE(pbPlainText);
        SAR_REQUIRE(pCipherText);
        SKF_CHECK_HANDLE(hDev, "CHECK_DEV_PCTX");
        CDeviceObject* device = DeviceOf(hDev);
        return SKF_LOCKED(
            LockOf(*device), "ExtECCEncrypt",
            AsDevice(device)->ExtECCEncrypt(pECCPubKeyBlob, pbPlainText, ulPlainTextLen, pCipherText));
    });
}

// pbPlainText may be NULL here and is handed on, while pulPlainTextLen is required; both pointers
// that are read, the key and the cipher blob, are checked first.
ULONG SKF_CALL SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                                 PECCCIPHERBLOB pCipherText, BYTE* pbPlainText, ULONG* pulPlainTextLen)
{
    return yent::ExportFrame(L"SKF_ExtECCDecrypt", [&]() -> HRESULT {
        SAR_REQUIRE(pECCPriKeyBlob);
        SAR_REQUIRE(pCipherText);
        SAR_REQUIRE(pulPlainTextLen);
        SKF_CHECK_HANDLE(hDev, "CHECK_DEV_PCTX");
        CDeviceObject* device = DeviceOf(hDev);
        return SKF_LOCKED(
            LockOf(*device), "ExtECCDecrypt",
            AsDevice(device)->ExtECCDecrypt(pECCPriKeyBlob, pCipherText, pbPlainText, pulPlainTextLen));
    });
}

// What is signed is a finished digest, not a message: the caller does the hashing beforehand.
ULONG SKF_CALL SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData,
                              ULONG ulDataLen, PECCSIGNATUREBLOB pSignature)
{
    return yent::ExportFrame(L"SKF_ExtECCSign", [&]() -> HRESULT {
        SAR_REQUIRE(pECCPriKeyBlob);
        SAR_REQUIRE(pbData);
        // An SM3 digest has 32 bytes, so 31 or 33 are refused with SAR_INDATALENERR. This stands
        // before the check of pSignature, so a wrong length is reported even when that pointer is
        // NULL too.
        SAR_FAIL_IF(SM3_DIGEST_LENGTH != ulDataLen, "CHECK ulDataLen", SAR_INDATALENERR);
        SAR_REQUIRE(pSignature);
        SKF_CHECK_HANDLE(hDev, "CHECK_DEV_PCTX");
        CDeviceObject* device = DeviceOf(hDev);
        // Past the length check SM3_DIGEST_LENGTH and ulDataLen are equal, so passing the constant
        // changes nothing. The r and s fields are written in the caller's structure.
        return SKF_LOCKED(LockOf(*device), "ExtECCSign",
                          AsDevice(device)->ExtECCSign(pECCPriKeyBlob, pbData, SM3_DIGEST_LENGTH,
                                                       pSignature->r, pSignature->s));
    });
}

// Takes the same path as SKF_ECCVerify down to the step name "ECCVerify"; in the trace the two are
// told apart by the export name. Unlike SKF_ExtECCSign it sets no rule for ulDataLen before
// calling the device object.
ULONG SKF_CALL SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                                ULONG ulDataLen, PECCSIGNATUREBLOB pSignature)
{
    return SKF_ECC_VERIFY_EXPORT(L"SKF_ExtECCVerify");
}

}  // extern "C"
