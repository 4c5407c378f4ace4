// The operations of an application handle (HAPPLICATION) of GM/T 0016: PINs, data objects and
// containers.
#pragma once

#include <windows.h>

#include "skf.h"

// Separates the exports from the object behind an application handle: the file exports check their
// arguments, take the application's lock and then call the matching method here, whose HRESULT
// becomes the export's result. Implementations reached that way can count on a non-null file name
// within the length limit, but not on non-null output buffers.
class IApplication {
public:
    virtual ~IApplication() = default;

    virtual HRESULT VerifyPIN(ULONG ulPINType, const char* pszPinBuf, ULONG* pulRetryCount) = 0;
    virtual HRESULT ChangePIN(ULONG ulPINType, const char* pszOldPin, const char* pszNewPin,
                              ULONG* pulRetryCount) = 0;
    virtual HRESULT UnlockPIN(LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG* pulRetryCount) = 0;
    virtual HRESULT GetPINStatus(ULONG ulPINType, ULONG* pulMaxRetryCount, ULONG* pulRemainRetryCount,
                                 BOOL* pbDefaultPin) = 0;
    virtual HRESULT ClearAuthCode() = 0;

    // pszFileList may be null when the call comes from SKF_EnumFiles; pulSize may not.
    virtual HRESULT EnumCosFile(char* pszFileList, ULONG* pulSize) = 0;
    virtual HRESULT GetCosFileInfo(const char* szFileName, FILEATTRIBUTE* pFileInfo) = 0;
    virtual HRESULT CreateCosFile(const char* szFileName, ULONG ulFileSize, ULONG ulReadRights,
                                  ULONG ulWriteRights) = 0;
    virtual HRESULT DeleteCosFile(const char* szFileName) = 0;
    virtual HRESULT WriteCosFile(const char* szFileName, ULONG ulOffset, const BYTE* pbyInData,
                                 ULONG ulSize) = 0;
    // SKF_ReadFile leaves the range and a null pbyOutData to the implementation, so both must be
    // dealt with here.
    virtual HRESULT ReadCosFile(const char* szFileName, ULONG ulOffset, ULONG ulSize, BYTE* pbyOutData,
                                ULONG* pulOutLen) = 0;

    virtual HRESULT EnumContainer(char* pszContainerNames, ULONG* pulNamesSize) = 0;
    // Hands out the address of a new container object.
    virtual HRESULT CreateContainer(const char* szContainerName, HCONTAINER* phContainer) = 0;
    virtual HRESULT DeleteContainer(const char* szContainerName) = 0;
    virtual HRESULT OpenContainer(const char* szContainerName, HCONTAINER* phContainer) = 0;
};
