// The operation interface of one open token: every token operation the handle objects need is
// one of its slots, so that a class above CDeviceOperator can replace any of them.
#pragma once

#include <windows.h>

#include <cstdint>

#include "core/TokenRecords.h"

class CAsymKeyObject;
class CSymKeyHandle;

class IDeviceOperator {
public:
    virtual ~IDeviceOperator() = default;

    // Containers.
    virtual HRESULT EnumContainer(char* szNameList, ULONG* pulSize, ULONG ulReserved) = 0;
    virtual HRESULT CreateContainer(const char* szContainerName) = 0;
    virtual HRESULT DeleteContainer(const char* szContainerName) = 0;
    virtual HRESULT ReadContainer(KV_CONTAINER* pContainer, BOOL bFromMemoryOnly) = 0;

    // PINs.
    virtual HRESULT VerifyPIN(BYTE byPinType, const char* pszPinBuf, BYTE byPinLen) = 0;
    virtual HRESULT ChangePIN(BYTE byPinType, const char* pszOldPin, BYTE byOldPinLen, const char* pszNewPin,
                              BYTE byNewPinLen) = 0;
    virtual HRESULT UnlockPIN(BYTE byUnlockFlag, BYTE* pbyUnlockBuf, ULONG* pulLength) = 0;
    virtual HRESULT GetPINStatus(BYTE byPinType, BYTE* pbyRemainTries, BYTE* pbyFourthByte,
                                 BYTE* pbyDefaultPin, BYTE* pbyMaxTries) = 0;

    // Authentication and session key.
    virtual HRESULT ComputeExternAuthKey(const BYTE* pbyChipSN, ULONG ulSNLen, BYTE* pbyExternAuthKey) = 0;
    virtual HRESULT ExternalAuth(const BYTE* pbyExternAuthKey) = 0;
    virtual HRESULT SetSessionKey(BOOL bForce) = 0;
    virtual HRESULT ClearAuthCode() = 0;
    virtual HRESULT InitTokenUser(BYTE byResetFlag, BYTE* pbyResetBuf, ULONG* pulLength) = 0;

    // Keys.
    virtual HRESULT GenerateRandom(BYTE bySource, BYTE byLength, BYTE* pbyOutBuf) = 0;
    virtual HRESULT GenerateKeyPair(const char* szContainerName, BYTE byKeySpec, BYTE byAlgId,
                                    CAsymKeyObject** ppKey) = 0;
    virtual HRESULT ImportEncSessionKey(WORD wKeyFileId, const BYTE* pbWrappedKey, ULONG ulWrappedKeyLen) = 0;
    virtual HRESULT ImportKeyPair(const char* szContainerName, BYTE byKeySpec, BYTE byAlgId,
                                  const BYTE* pbKey, ULONG ulKeyLen, const BYTE* pbWrappedKey,
                                  ULONG ulWrappedKeyLen, CAsymKeyObject** ppKey) = 0;
    virtual HRESULT ExportPublicKey(const char* szContainerName, BYTE byKeySpec, BYTE* pbyAlgId, BYTE* pbKey,
                                    ULONG* pulSize) = 0;
    virtual HRESULT ImportCert(const char* szContainerName, BYTE byKeySpec, const BYTE* pbCert,
                               ULONG ulCertLen) = 0;
    virtual HRESULT ExportCert(const char* szContainerName, BYTE byKeySpec, BYTE* pbCert,
                               ULONG* pulCertLen) = 0;
    virtual HRESULT GetUserKey(const char* szContainerName, BYTE byKeySpec, BYTE* pbyAlgId,
                               CAsymKeyObject** ppKey) = 0;
    virtual HRESULT GetZValue(const char* szContainerName, BYTE* pbyZValue) = 0;

    // Hashing on the token.
    virtual HRESULT HashInit(BYTE byAlgId, void** phHash) = 0;
    virtual HRESULT HashUpdate(const BYTE* pbData, ULONG ulLength) = 0;
    virtual HRESULT HashFinal(BYTE* pbDigest, ULONG* pulLength) = 0;

    virtual HRESULT InitSymKey(BYTE byAlgId, ULONG ulCryptType, ULONG ulMode, const BYTE* pbKey,
                               const BYTE* pbIV, CSymKeyHandle** ppKeyHandle) = 0;
    virtual HRESULT SignWithAdminKey(const BYTE* pbData, ULONG ulLength, BYTE* pbSignature,
                                     ULONG* pulSignatureLen) = 0;

    // Token identity and management.
    virtual HRESULT GetChipSN(BYTE* pbyChipSN, ULONG* pnSNLen) = 0;
    virtual HRESULT EraseMF() = 0;
    virtual HRESULT EraseCOS() = 0;
    virtual HRESULT InitTokenFile() = 0;
    virtual HRESULT InitTokenApp() = 0;
    virtual HRESULT GetTokenAppInfo(char* pszAppName, BYTE* pAppInfo) = 0;
    virtual HRESULT GetDeviceInfo(KV_DEVINFO* pDevInfo) = 0;
    virtual HRESULT SetTokenLabel(const char* pszLabel, ULONG nLabelLen) = 0;
    virtual HRESULT GetTokenLabel(char* pszLabel, ULONG* pnLabelLen) = 0;
    virtual HRESULT SetTokenSN(const char* pszSN, ULONG nSNLen) = 0;
    virtual HRESULT GetTokenSN(char* pszSN, ULONG* pnSNLen) = 0;

    // Flash and token files.
    virtual HRESULT WriteFlash(ULONG ulPage, const BYTE* pbyInBuf, ULONG ulLength) = 0;
    virtual HRESULT ReadFlash(ULONG ulPage, BYTE* pbyOutBuf, ULONG ulLength) = 0;
    virtual HRESULT EraseFlash() = 0;
    virtual HRESULT GetCosFileInfo(WORD wFileId, BYTE byInfoKind, ULONG nBufSize, BYTE* pbyDataBuf) = 0;
    virtual HRESULT CreateCosFile(WORD wFileId, ULONG ulSize) = 0;
    virtual HRESULT DeleteCosFile(WORD wFileId) = 0;
    virtual HRESULT WriteCosFile(ULONG ulOffset, WORD wFileId, const BYTE* pbyInbuf, ULONG ulLength) = 0;
    virtual HRESULT ReadCosFile(ULONG ulOffset, WORD wFileId, BYTE* pbyOutbuf, ULONG* pulLength) = 0;
};
