// CApplicationObject: the object behind an application handle. A device operator over the
// token's context (shared, not owned) with its own container cache, it carries the PIN
// operations, the containers and the application's data objects.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <optional>

#include "YentSKF/DataObjectRecord.h"
#include "YentSKF/IApplication.h"
#include "common/Trace.h"
#include "core/DialogObject.h"

inline constexpr ULONG MIN_PIN_SIZE = 6;
inline constexpr ULONG MAX_PIN_SIZE = 16;
inline constexpr size_t KV_APP_NAME_ROOM = 64;

class CApplicationObject : public CDialogObject, public IApplication {
public:
    explicit CApplicationObject(CDeviceContext* pDeviceContext);
    ~CApplicationObject() override;

    // PINs.
    HRESULT VerifyPIN(ULONG ulPINType, const char* pszPinBuf, ULONG* pulRetryCount) override;
    HRESULT ChangePIN(ULONG ulPINType, const char* pszOldPin, const char* pszNewPin,
                      ULONG* pulRetryCount) override;
    HRESULT UnlockPIN(LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG* pulRetryCount) override;
    HRESULT GetPINStatus(ULONG ulPINType, ULONG* pulMaxRetryCount, ULONG* pulRemainRetryCount,
                         BOOL* pbDefaultPin) override;
    // Both the operator's slot and the application handle's.
    HRESULT ClearAuthCode() override;

    // Data objects.
    HRESULT EnumCosFile(char* pszFileList, ULONG* pulSize) override;
    HRESULT GetCosFileInfo(const char* szFileName, FILEATTRIBUTE* pFileInfo) override;
    HRESULT CreateCosFile(const char* szFileName, ULONG ulFileSize, ULONG ulReadRights,
                          ULONG ulWriteRights) override;
    HRESULT DeleteCosFile(const char* szFileName) override;
    HRESULT WriteCosFile(const char* szFileName, ULONG ulOffset, const BYTE* pbyInData,
                         ULONG ulSize) override;
    HRESULT ReadCosFile(const char* szFileName, ULONG ulOffset, ULONG ulSize, BYTE* pbyOutData,
                        ULONG* pulOutLen) override;

    // Containers.
    HRESULT EnumContainer(char* pszContainerNames, ULONG* pulNamesSize) override;
    HRESULT CreateContainer(const char* szContainerName, HCONTAINER* phContainer) override;
    // Both the operator's slot and the application handle's.
    HRESULT DeleteContainer(const char* szContainerName) override;
    HRESULT OpenContainer(const char* szContainerName, HCONTAINER* phContainer) override;

    void SetAppName(const char* pszAppName);

private:
    // Where a data object's content lies.
    struct ContentLayout {
        bool hasHeader = false;  // a multi-part stream
        ULONG length = 0;        // the content length
        ULONG parts = 1;
    };
    // The size of each kept record's first part, as the table's judgement found it.
    using FirstPartSizes = std::array<ULONG, MAX_DATA_RECORD_NUMBER>;

    // The helpers below write their steps' lines under the name of the operation they serve, so
    // that a failure has one line, the operation's.

    // The record table as the token holds it now.
    HRESULT LoadDataObjRecords();
    // Clears, in memory, every record whose object the token reports gone (the first part the
    // record names does not exist); the next table write removes them from the token. The first
    // part's size of every used record kept goes to sizes.
    HRESULT ClearMissingRecords(FirstPartSizes& sizes);
    // The table as the token holds it, less the records of objects that are gone.
    HRESULT LoadLiveRecords(FirstPartSizes& sizes);
    // Part k of the object of a record: the record names its first part, the others follow it.
    WORD ObjectPartId(int index, ULONG part) const;
    // Writes the table back whole into the file it was read from.
    HRESULT SaveDataObjRecord();
    int IsRecordExist(const char* pszAppName, const char* pszFileName) const;
    // The record of a name whose in-use flag is not cleared (0), for deleting an object.
    HRESULT FindNamedRecord(const char* szFileName, int* pIndex);
    // The record of a name that is in use, for the operations on an existing object.
    HRESULT FindUsedRecord(const char* szFileName, int* pIndex);
    // Reading or writing a read-protected object needs a verified PIN on this connection.
    HRESULT CheckReadRight(int index) const;
    // damageIsAnswer: a content that is incomplete or not in the library's format is an answer to
    // the caller, and its failure writes no line. firstPartSize: the first part's size when the
    // caller has just asked the token for it.
    HRESULT ProbeObjectContent(int index, ContentLayout* pLayout, bool damageIsAnswer,
                               std::optional<ULONG> firstPartSize = std::nullopt);
    HRESULT GetObjectContentByIndex(int index, BYTE* pbyOut, ULONG ulLength, const ContentLayout& layout);
    HRESULT WriteObject(int index, const BYTE* pbyData, ULONG ulLength);
    HRESULT CheckRawWrite(int index, const BYTE* pbyData, ULONG ulLength);
    HRESULT CheckStreamFits(int index, ULONG ulLength);
    HRESULT CreateDataObjectFiles(int index, ULONG ulSize);
    HRESULT ClearDataObjectFiles(int index);
    // A file's size; writes no line, its callers trace the query as their step.
    HRESULT ReadFileSize(WORD wFileId, ULONG* pulSize);

    char m_szAppName[KV_APP_NAME_ROOM] = {};
    DATA_OBJECT_RECORD m_objRec[MAX_DATA_RECORD_NUMBER] = {};
};
