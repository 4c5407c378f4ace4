// The file exports: the application's data objects, created, deleted, listed, described, read
// and written whole.
#include <windows.h>

#include <cstring>

#include "YentSKF/Exports.h"

using namespace yent::exports;

// A file name's own checks, shared by every export that names a file.
#define CHECK_FILE_NAME(szFileName)                                                        \
    do {                                                                                   \
        SAR_REQUIRE(szFileName);                                                           \
        SKF_CHECK_RULE(strlen(szFileName) > MAX_FILE_NAME_SIZE, "CHECK szFileName length", \
                       "strlen(szFileName) > 32", SAR_NAMELENERR);                         \
    } while (0)

extern "C" {

// Checks come first and the lock last, so a call with a bad name or handle ends before it has to
// wait for the lock. The same object is then used twice: LockOf finds the lock to hold, and
// AsApplication gives the interface that carries the operation.
ULONG SKF_CALL SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize,
                              ULONG ulReadRights, ULONG ulWriteRights)
{
    return yent::ExportFrame(L"SKF_CreateFile", [&]() -> HRESULT {
        // The limit counts bytes, since strlen does: a name of 16 two-byte characters is 32 bytes
        // and passes, while 17 of them make 34 and end in SAR_NAMELENERR. The size and both rights
        // get no check in this export and go on as given.
        CHECK_FILE_NAME(szFileName);
        SKF_CHECK_HANDLE(hApplication, "CHECK_APP_PCTX");
        CApplicationObject* application = ApplicationOf(hApplication);
        return SKF_LOCKED(
            LockOf(*application), "CreateCosFile",
            AsApplication(application)->CreateCosFile(szFileName, ulFileSize, ulReadRights, ulWriteRights));
    });
}

// Applies the same name rule as SKF_CreateFile, so a name that creation accepts on length is not
// refused here on length.
ULONG SKF_CALL SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName)
{
    return yent::ExportFrame(L"SKF_DeleteFile", [&]() -> HRESULT {
        CHECK_FILE_NAME(szFileName);
        SKF_CHECK_HANDLE(hApplication, "CHECK_APP_PCTX");
        CApplicationObject* application = ApplicationOf(hApplication);
        return SKF_LOCKED(LockOf(*application), "DeleteCosFile",
                          AsApplication(application)->DeleteCosFile(szFileName));
    });
}

ULONG SKF_CALL SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize)
{
    return yent::ExportFrame(L"SKF_EnumFiles", [&]() -> HRESULT {
        // Only the size pointer is required. szFileList goes on unchecked, null included, so the
        // answer to a null list is EnumCosFile's to give.
        SAR_REQUIRE(pulSize);
        SKF_CHECK_HANDLE(hApplication, "CHECK_APP_PCTX");
        CApplicationObject* application = ApplicationOf(hApplication);
        return SKF_LOCKED(LockOf(*application), "EnumCosFile",
                          AsApplication(application)->EnumCosFile(szFileList, pulSize));
    });
}

ULONG SKF_CALL SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo)
{
    return yent::ExportFrame(L"SKF_GetFileInfo", [&]() -> HRESULT {
        CHECK_FILE_NAME(szFileName);
        // The name is checked before the output pointer and the handle, so when several arguments
        // are wrong the error returned is the one for the name.
        SAR_REQUIRE(pFileInfo);
        SKF_CHECK_HANDLE(hApplication, "CHECK_APP_PCTX");
        CApplicationObject* application = ApplicationOf(hApplication);
        return SKF_LOCKED(LockOf(*application), "GetCosFileInfo",
                          AsApplication(application)->GetCosFileInfo(szFileName, pFileInfo));
    });
}

ULONG SKF_CALL SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize,
                            BYTE* pbOutData, ULONG* pulOutLen)
{
    return yent::ExportFrame(L"SKF_ReadFile", [&]() -> HRESULT {
        CHECK_FILE_NAME(szFileName);
        // pulOutLen must be there, but pbOutData is passed on even when null. The offset and size
        // are not compared with the file's size here; that is left to ReadCosFile.
        SAR_REQUIRE(pulOutLen);
        SKF_CHECK_HANDLE(hApplication, "CHECK_APP_PCTX");
        CApplicationObject* application = ApplicationOf(hApplication);
        return SKF_LOCKED(
            LockOf(*application), "ReadCosFile",
            AsApplication(application)->ReadCosFile(szFileName, ulOffset, ulSize, pbOutData, pulOutLen));
    });
}

ULONG SKF_CALL SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbInData,
                             ULONG ulSize)
{
    return yent::ExportFrame(L"SKF_WriteFile", [&]() -> HRESULT {
        CHECK_FILE_NAME(szFileName);
        // The input pointer is required whatever ulSize is, so a write of zero bytes still needs a
        // non-null pbInData. No count of written bytes is handed back: the result code is all the
        // caller gets.
        SAR_REQUIRE(pbInData);
        SKF_CHECK_HANDLE(hApplication, "CHECK_APP_PCTX");
        CApplicationObject* application = ApplicationOf(hApplication);
        return SKF_LOCKED(LockOf(*application), "WriteCosFile",
                          AsApplication(application)->WriteCosFile(szFileName, ulOffset, pbInData, ulSize));
    });
}

}  // extern "C"
