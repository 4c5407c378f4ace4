// CDeviceObject: the object behind a device handle, one per connected token. It is a device
// operator over the token's context (which it owns) and carries the device-level operations of
// the interface: the application, random numbers, session keys from plain keys, the host-side
// public-key operations, hashing, the device information, the label and raw commands.
#pragma once

#include <windows.h>

#include "YentSKF/ISKFDevice.h"
#include "core/YentOperator.h"

// The token's one application.
inline constexpr char KV_APPLICATION_NAME[] = "TAMO";

class CDeviceObject : public CYentOperator, public ISKFDevice {
public:
    explicit CDeviceObject(CDeviceContext* pDeviceContext);
    ~CDeviceObject() override;

    HRESULT DevAuth(BYTE* pbAuthData, ULONG ulLen) override;
    HRESULT ChangeDevAuth(BYTE* pbKeyValue, ULONG ulKeyLen) override;
    HRESULT CreateApplication(LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount, LPSTR szUserPin,
                              DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                              HAPPLICATION* phApplication) override;
    HRESULT EnumApplication(LPSTR pszAppNames, ULONG* pulSize) override;
    HRESULT DeleteApplication(LPSTR szAppName) override;
    HRESULT OpenApplication(const char* pszAppName, HAPPLICATION* phApplication) override;
    using CYentOperator::GenerateRandom;
    HRESULT GenerateRandom(ULONG ulRandomLen, BYTE* pbRandomData) override;
    HRESULT GenExtRSAKey(ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob) override;
    HRESULT SetSymmKey(const BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey) override;
    HRESULT ExtRSAPubKeyOperation(const RSAPUBLICKEYBLOB* pRSAPubKeyBlob, const BYTE* pbInput,
                                  ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen) override;
    HRESULT ExtRSAPriKeyOperation(RSAPRIVATEKEYBLOB* pRSAPriKeyBlob, BYTE* pbInput, ULONG ulInputLen,
                                  BYTE* pbOutput, ULONG* pulOutputLen) override;
    HRESULT RSAVerify(const RSAPUBLICKEYBLOB* pRSAPubKeyBlob, const BYTE* pbDatabuf, ULONG ulDatalen,
                      const BYTE* pbSignbuf, ULONG ulSignlen) override;
    HRESULT ECCVerify(const ECCPUBLICKEYBLOB* pECCPubKeyBlob, const BYTE* pbDatabuf, ULONG ulDatalen,
                      const BYTE* pbR, const BYTE* pbS) override;
    HRESULT ExtECCEncrypt(const ECCPUBLICKEYBLOB* pECCPubKeyBlob, const BYTE* pbPlainText,
                          ULONG ulPlainTextLen, ECCCIPHERBLOB* pCipherText) override;
    HRESULT ExtECCDecrypt(ECCPRIVATEKEYBLOB* pECCPriKeyBlob, ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText,
                          ULONG* pulPlainTextLen) override;
    HRESULT ExtECCSign(ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData, ULONG ulDataLen, BYTE* pbR,
                       BYTE* pbS) override;
    HRESULT DigestInit(ULONG ulAlgID, const ECCPUBLICKEYBLOB* pPubKey, const BYTE* pucID, ULONG ulIDLen,
                       HANDLE* phHash) override;
    using CYentOperator::GetDeviceInfo;
    HRESULT GetDeviceInfo(DEVINFO* pDevInfo) override;
    // Both the operator's slot and the device handle's.
    HRESULT SetTokenLabel(const char* pszLabel, ULONG nLabelLen) override;
    HRESULT Transmit(const BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData, ULONG* pulDataLen) override;
};
