// The operations of a device handle (DEVHANDLE) of GM/T 0016 that the device object carries.
#pragma once

#include <windows.h>

#include "skf.h"

// Carries what can be done with a connected device, from applications and keys to hashes and raw
// commands. The device exports check the arguments, take the device's lock and only then call a
// method here, so an implementation runs with that lock already held. Objects created here go back
// to the caller as handles.
class ISKFDevice {
public:
    virtual ~ISKFDevice() = default;

    // SKF_DevAuth refuses other lengths beforehand, so from there ulLen is 16; the same holds for
    // ChangeDevAuth and its key.
    virtual HRESULT DevAuth(BYTE* pbAuthData, ULONG ulLen) = 0;
    virtual HRESULT ChangeDevAuth(BYTE* pbKeyValue, ULONG ulKeyLen) = 0;
    virtual HRESULT CreateApplication(LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount,
                                      LPSTR szUserPin, DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                      HAPPLICATION* phApplication) = 0;
    virtual HRESULT EnumApplication(LPSTR pszAppNames, ULONG* pulSize) = 0;
    virtual HRESULT DeleteApplication(LPSTR szAppName) = 0;
    // Hands out the address of a new application object.
    virtual HRESULT OpenApplication(const char* pszAppName, HAPPLICATION* phApplication) = 0;
    // No count is handed back, so pbRandomData must have room for all ulRandomLen bytes.
    virtual HRESULT GenerateRandom(ULONG ulRandomLen, BYTE* pbRandomData) = 0;
    virtual HRESULT GenExtRSAKey(ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob) = 0;
    // Hands out the address of a new session-key object.
    virtual HRESULT SetSymmKey(const BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey) = 0;
    virtual HRESULT ExtRSAPubKeyOperation(const RSAPUBLICKEYBLOB* pRSAPubKeyBlob, const BYTE* pbInput,
                                          ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen) = 0;
    // Unlike the public-key operation above, the key blob and the input are not const, so a caller
    // must not rely on them being unchanged afterwards.
    virtual HRESULT ExtRSAPriKeyOperation(RSAPRIVATEKEYBLOB* pRSAPriKeyBlob, BYTE* pbInput, ULONG ulInputLen,
                                          BYTE* pbOutput, ULONG* pulOutputLen) = 0;
    virtual HRESULT RSAVerify(const RSAPUBLICKEYBLOB* pRSAPubKeyBlob, const BYTE* pbDatabuf, ULONG ulDatalen,
                              const BYTE* pbSignbuf, ULONG ulSignlen) = 0;
    // pbR and pbS: the 64-byte r and s fields of an ECCSIGNATUREBLOB.
    virtual HRESULT ECCVerify(const ECCPUBLICKEYBLOB* pECCPubKeyBlob, const BYTE* pbDatabuf, ULONG ulDatalen,
                              const BYTE* pbR, const BYTE* pbS) = 0;
    // No capacity is passed for pCipherText, so the caller must provide room for the whole
    // ciphertext beforehand.
    virtual HRESULT ExtECCEncrypt(const ECCPUBLICKEYBLOB* pECCPubKeyBlob, const BYTE* pbPlainText,
                                  ULONG ulPlainTextLen, ECCCIPHERBLOB* pCipherText) = 0;
    virtual HRESULT ExtECCDecrypt(ECCPRIVATEKEYBLOB* pECCPriKeyBlob, ECCCIPHERBLOB* pCipherText,
                                  BYTE* pbPlainText, ULONG* pulPlainTextLen) = 0;
    // The signature leaves through two pointers, in the order in which ECCVerify takes them.
    virtual HRESULT ExtECCSign(ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData, ULONG ulDataLen, BYTE* pbR,
                               BYTE* pbS) = 0;
    // Hands out the address of a new hash object.
    virtual HRESULT DigestInit(ULONG ulAlgID, const ECCPUBLICKEYBLOB* pPubKey, const BYTE* pucID,
                               ULONG ulIDLen, HANDLE* phHash) = 0;
    virtual HRESULT GetDeviceInfo(DEVINFO* pDevInfo) = 0;
    // nLabelLen leaves out the closing NUL: SKF_SetLabel passes 3 for "abc", and never more than
    // 32.
    virtual HRESULT SetTokenLabel(const char* pszLabel, ULONG nLabelLen) = 0;
    virtual HRESULT Transmit(const BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData, ULONG* pulDataLen) = 0;
};
