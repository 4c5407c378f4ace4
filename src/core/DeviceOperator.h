// The device operator: every token operation of IDeviceOperator over one device context, with
// the operator's own container cache. The handle objects derive from it, so each of them is an
// operator over the token's shared context.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "common/Trace.h"
#include "core/DeviceContext.h"
#include "core/IDeviceOperator.h"
#include "core/TokenRecords.h"

inline constexpr ULONG KV_FLASH_PAGE_SIZE = 256;
inline constexpr ULONG KV_FLASH_READ_SIZE = 256;

// Initialize flag: read the device information only, without external authentication.
inline constexpr ULONG KV_INIT_SKIP_EXTERNAL_AUTH = 0x01;

// Unlock and reset flags.
inline constexpr BYTE KV_PIN_FLAG_COMPUTE = 1;    // the library answers the challenge from a code
inline constexpr BYTE KV_PIN_FLAG_CHALLENGE = 2;  // the serial number and a challenge for the caller
inline constexpr BYTE KV_PIN_FLAG_ANSWER = 3;     // the caller's ready answer is sent

class CDeviceOperator : public IDeviceOperator {
public:
    explicit CDeviceOperator(CDeviceContext* pDeviceContext);
    ~CDeviceOperator() override;

    CDeviceOperator(const CDeviceOperator&) = delete;
    CDeviceOperator& operator=(const CDeviceOperator&) = delete;

    // Containers.
    HRESULT EnumContainer(char* szNameList, ULONG* pulSize, ULONG ulReserved) override;
    HRESULT CreateContainer(const char* szContainerName) override;
    HRESULT DeleteContainer(const char* szContainerName) override;
    HRESULT ReadContainer(KV_CONTAINER* pContainer, BOOL bFromMemoryOnly) override;

    // PINs.
    HRESULT VerifyPIN(BYTE byPinType, const char* pszPinBuf, BYTE byPinLen) override;
    HRESULT ChangePIN(BYTE byPinType, const char* pszOldPin, BYTE byOldPinLen, const char* pszNewPin,
                      BYTE byNewPinLen) override;
    HRESULT UnlockPIN(BYTE byUnlockFlag, BYTE* pbyUnlockBuf, ULONG* pulLength) override;
    HRESULT GetPINStatus(BYTE byPinType, BYTE* pbyRemainTries, BYTE* pbyFourthByte, BYTE* pbyDefaultPin,
                         BYTE* pbyMaxTries) override;

    // Authentication and session key.
    HRESULT ComputeExternAuthKey(const BYTE* pbyChipSN, ULONG ulSNLen, BYTE* pbyExternAuthKey) override;
    HRESULT ExternalAuth(const BYTE* pbyExternAuthKey) override;
    HRESULT SetSessionKey(BOOL bForce) override;
    HRESULT ClearAuthCode() override;
    HRESULT InitTokenUser(BYTE byResetFlag, BYTE* pbyResetBuf, ULONG* pulLength) override;

    // Keys.
    HRESULT GenerateRandom(BYTE bySource, BYTE byLength, BYTE* pbyOutBuf) override;
    HRESULT GenerateKeyPair(const char* szContainerName, BYTE byKeySpec, BYTE byAlgId,
                            CAsymKeyObject** ppKey) override;
    HRESULT ImportEncSessionKey(WORD wKeyFileId, const BYTE* pbWrappedKey, ULONG ulWrappedKeyLen) override;
    HRESULT ImportKeyPair(const char* szContainerName, BYTE byKeySpec, BYTE byAlgId, const BYTE* pbKey,
                          ULONG ulKeyLen, const BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,
                          CAsymKeyObject** ppKey) override;
    HRESULT ExportPublicKey(const char* szContainerName, BYTE byKeySpec, BYTE* pbyAlgId, BYTE* pbKey,
                            ULONG* pulSize) override;
    HRESULT ImportCert(const char* szContainerName, BYTE byKeySpec, const BYTE* pbCert,
                       ULONG ulCertLen) override;
    HRESULT ExportCert(const char* szContainerName, BYTE byKeySpec, BYTE* pbCert, ULONG* pulCertLen) override;
    HRESULT GetUserKey(const char* szContainerName, BYTE byKeySpec, BYTE* pbyAlgId,
                       CAsymKeyObject** ppKey) override;
    HRESULT GetZValue(const char* szContainerName, BYTE* pbyZValue) override;

    // Hashing on the token.
    HRESULT HashInit(BYTE byAlgId, void** phHash) override;
    HRESULT HashUpdate(const BYTE* pbData, ULONG ulLength) override;
    HRESULT HashFinal(BYTE* pbDigest, ULONG* pulLength) override;

    HRESULT InitSymKey(BYTE byAlgId, ULONG ulCryptType, ULONG ulMode, const BYTE* pbKey, const BYTE* pbIV,
                       CSymKeyHandle** ppKeyHandle) override;
    HRESULT SignWithAdminKey(const BYTE* pbData, ULONG ulLength, BYTE* pbSignature,
                             ULONG* pulSignatureLen) override;

    // Token identity and management.
    HRESULT GetChipSN(BYTE* pbyChipSN, ULONG* pnSNLen) override;
    HRESULT EraseMF() override;
    HRESULT EraseCOS() override;
    HRESULT InitTokenFile() override;
    HRESULT InitTokenApp() override;
    HRESULT GetTokenAppInfo(char* pszAppName, BYTE* pAppInfo) override;
    HRESULT GetDeviceInfo(KV_DEVINFO* pDevInfo) override;
    HRESULT SetTokenLabel(const char* pszLabel, ULONG nLabelLen) override;
    HRESULT GetTokenLabel(char* pszLabel, ULONG* pnLabelLen) override;
    HRESULT SetTokenSN(const char* pszSN, ULONG nSNLen) override;
    HRESULT GetTokenSN(char* pszSN, ULONG* pnSNLen) override;

    // Flash and token files.
    HRESULT WriteFlash(ULONG ulPage, const BYTE* pbyInBuf, ULONG ulLength) override;
    HRESULT ReadFlash(ULONG ulPage, BYTE* pbyOutBuf, ULONG ulLength) override;
    HRESULT EraseFlash() override;
    HRESULT GetCosFileInfo(WORD wFileId, BYTE byInfoKind, ULONG nBufSize, BYTE* pbyDataBuf) override;
    HRESULT CreateCosFile(WORD wFileId, ULONG ulSize) override;
    HRESULT DeleteCosFile(WORD wFileId) override;
    HRESULT WriteCosFile(ULONG ulOffset, WORD wFileId, const BYTE* pbyInbuf, ULONG ulLength) override;
    HRESULT ReadCosFile(ULONG ulOffset, WORD wFileId, BYTE* pbyOutbuf, ULONG* pulLength) override;

    // The asymmetric key object of a key already on the token; the caller owns it.
    virtual HRESULT NewAsymKey(BYTE byAlgId, WORD wKeyFileId, CAsymKeyObject** ppKey);

    // First use of a freshly opened token (under the device mutex) and last use.
    HRESULT Initialize(ULONG ulFlags);
    HRESULT Finalize();

    // The container cache.
    HRESULT GetContainerInfo(const char* szContainerName, BYTE byKeySpec, BOOL bFromMemoryOnly,
                             BYTE* pbyAlgId, WORD* pwKeyFileId, WORD* pwCertFileId);
    HRESULT UpdateContainerKeyType(const char* szContainerName, BYTE byKeySpec, BYTE byAlgId);
    HRESULT UpdateContainerCertFlag(const char* szContainerName, BYTE byKeySpec);

    // Certificate files.
    HRESULT WriteCertFile(WORD wFileId, const BYTE* pbCert, ULONG ulCertLen);
    HRESULT ReadCertFile(BYTE* pbCert, WORD wFileId, ULONG* pulCertLen);

    // Appends one record to the token's operation log.
    HRESULT RecordKurvLog(const char* szTag);

    CDeviceContext* GetDeviceContext() const { return m_pDeviceContext; }

protected:
    CDeviceInfo* Record() const { return m_pDeviceContext->GetDeviceHandle(); }
    // The token's log after an operation that succeeded: its result is only traced.
    void LogOperation(const char* szTag);
    // The cached record of a name, or nullptr.
    KV_CONTAINER* FindCachedContainer(const char* szContainerName);

    CDeviceContext* m_pDeviceContext;
    std::vector<KV_CONTAINER> m_vecContainer;
    ULONG m_nFlashPageSize = KV_FLASH_PAGE_SIZE;
    ULONG m_nFlashReadSize = KV_FLASH_READ_SIZE;

private:
    // UnlockPIN's and InitTokenUser's exchange with the token after their checks.
    HRESULT RunAdminExchange(BYTE ins, const char* logTag, BYTE byFlag, BYTE* pbyBuf, ULONG* pulLength);
    // Initialize's steps under the mutex; their lines go out under Initialize's name.
    HRESULT ReadAndAuthenticate(ULONG ulFlags);
};
