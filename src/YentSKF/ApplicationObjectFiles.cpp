// The application's data objects laid over the token's numbered files: the record table, the
// content parts and the stream header of a content larger than one part.
//
// Every operation reads the table afresh from the token first, so that two application handles,
// in one process or in several, never write back each other's stale copy. An object is read from
// the first part its record names, wherever another writer or an earlier layout put it; this
// library lays down, writes and removes an object at its slot's own files. A record whose first
// part the token no longer has is dropped from the copy as it is read for a listing or a change,
// so the next table written frees its name and its slot.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "YentSKF/ApplicationObject.h"
#include "common/Bytes.h"
#include "common/Steps.h"

namespace {

constexpr BYTE kFileInfoSize = 0;
constexpr ULONG kFileSizeRoom = 4;
constexpr ULONG kMagicLength = sizeof DATA_OBJECT_MAGIC;

// A record whose stored name lengths do not fit their fields is neither listed nor matched, and
// is left as it is.
bool HasValidNames(const DATA_OBJECT_RECORD& record)
{
    return record.dwAppNameLen <= DATA_OBJECT_NAME_ROOM && record.dwFileNameLen <= DATA_OBJECT_NAME_ROOM;
}

// The content results of an object whose first part is there but whose content is incomplete or
// not in the library's format: it is left out of the listing and kept, since a misread must not
// destroy it. Any other failure (the link, the token) fails the listing.
bool IsDamagedContent(HRESULT hResult)
{
    return hResult == KV_ERR_FILE_NO_EXISTS || hResult == SAR_INDATALENERR;
}

// The number of parts of a stream of a content of the given length.
ULONG StreamParts(ULONG length)
{
    return (length + DATA_OBJECT_HEADER_LEN + MAX_FILE_CONTENT_LEN - 1) / MAX_FILE_CONTENT_LEN;
}

// The first bytes of a part 0 in the form the library writes: the magic and a length that needs
// more than one part. Anything else is raw content.
bool IsStreamHeader(std::span<const uint8_t> head, ULONG partSize, ULONG* pulTotal)
{
    if (partSize != MAX_FILE_CONTENT_LEN || head.size() < DATA_OBJECT_HEADER_LEN) return false;
    if (std::memcmp(head.data(), DATA_OBJECT_MAGIC, kMagicLength) != 0) return false;
    ByteReader reader(head.subspan(kMagicLength));
    uint32_t total = 0;
    reader.GetLE32(total);
    *pulTotal = total;
    return total > MAX_FILE_CONTENT_LEN;
}

}  // namespace

HRESULT CApplicationObject::ReadFileSize(WORD wFileId, ULONG* pulSize)
{
    BYTE info[kFileSizeRoom] = {};
    const HRESULT queried =
        FoldExportResult(CDeviceOperator::GetCosFileInfo(wFileId, kFileInfoSize, sizeof info, info));
    if (queried != SAR_OK) return queried;
    // The token's size is a 16-bit number, already in host order.
    *pulSize = static_cast<ULONG>(info[0] | (info[1] << 8));
    return SAR_OK;
}

HRESULT CApplicationObject::LoadDataObjRecords()
{
    DATA_OBJECT_RECORD table[MAX_DATA_RECORD_NUMBER] = {};
    ULONG length = sizeof table;
    SAR_STEP("ReadCosFile", CDeviceOperator::ReadCosFile(0, DATA_OBJECT_RECORD_FILE,
                                                         reinterpret_cast<BYTE*>(table), &length));
    SAR_FAIL_IF(length != sizeof table, "CHECK table length", SAR_INDATALENERR);
    std::memcpy(m_objRec, table, sizeof m_objRec);
    return SAR_OK;
}

HRESULT CApplicationObject::SaveDataObjRecord()
{
    const yent::trace::Operation operationScope;
    // The table was read whole at the start of this operation, under the device mutex: the file
    // is there and holds it, and asking for its size could only say so.
    SAR_STEP("WriteCosFile",
             CDeviceOperator::WriteCosFile(0, DATA_OBJECT_RECORD_FILE,
                                           reinterpret_cast<const BYTE*>(m_objRec), sizeof m_objRec));
    return SAR_OK;
}

HRESULT CApplicationObject::ClearMissingRecords(FirstPartSizes& sizes)
{
    // Only the token's word that the first part does not exist means the object is gone.
    sizes = {};
    for (size_t i = 0; i < MAX_DATA_RECORD_NUMBER; ++i) {
        DATA_OBJECT_RECORD& record = m_objRec[i];
        if (record.bUsedFlag != DATA_OBJECT_IN_USE || !HasValidNames(record)) continue;
        const HRESULT queried = ReadFileSize(ObjectPartId(static_cast<int>(i), 0), &sizes[i]);
        if (queried == KV_ERR_FILE_NO_EXISTS) {
            record = {};
            continue;
        }
        SAR_STEP("GetCosFileInfo", queried);
    }
    return SAR_OK;
}

HRESULT CApplicationObject::LoadLiveRecords(FirstPartSizes& sizes)
{
    SAR_STEP("LoadDataObjRecords", LoadDataObjRecords());
    SAR_STEP("ClearMissingRecords", ClearMissingRecords(sizes));
    return SAR_OK;
}

WORD CApplicationObject::ObjectPartId(int index, ULONG part) const
{
    return static_cast<WORD>(m_objRec[index].wFileId + part);
}

int CApplicationObject::IsRecordExist(const char* pszAppName, const char* pszFileName) const
{
    const size_t appLength = std::strlen(pszAppName);
    const size_t fileLength = std::strlen(pszFileName);
    for (size_t i = 0; i < MAX_DATA_RECORD_NUMBER; ++i) {
        const DATA_OBJECT_RECORD& record = m_objRec[i];
        if (!HasValidNames(record)) continue;
        if (record.dwAppNameLen != appLength || record.dwFileNameLen != fileLength) continue;
        if (std::memcmp(record.szAppName, pszAppName, appLength) == 0 &&
            std::memcmp(record.szFileName, pszFileName, fileLength) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

HRESULT CApplicationObject::FindNamedRecord(const char* szFileName, int* pIndex)
{
    SAR_REQUIRE(szFileName);
    SAR_STEP("LoadDataObjRecords", LoadDataObjRecords());
    const int index = IsRecordExist(m_szAppName, szFileName);
    SAR_FAIL_IF(index < 0, "IsRecordExist", SAR_FILE_NOT_EXIST);
    SAR_FAIL_IF(m_objRec[index].bUsedFlag == 0, "CHECK bUsedFlag", SAR_NOTEXPORTERR);
    *pIndex = index;
    return SAR_OK;
}

HRESULT CApplicationObject::FindUsedRecord(const char* szFileName, int* pIndex)
{
    int index = -1;
    SAR_STEP("FindNamedRecord", FindNamedRecord(szFileName, &index));
    SAR_FAIL_IF(m_objRec[index].bUsedFlag != DATA_OBJECT_IN_USE, "CHECK bUsedFlag", SAR_NOTEXPORTERR);
    *pIndex = index;
    return SAR_OK;
}

HRESULT CApplicationObject::CheckReadRight(int index) const
{
    const bool loggedIn = Record()->GetAuthCodeLen() != 0;
    SAR_FAIL_IF(m_objRec[index].bReadProtected == DATA_OBJECT_READ_PROTECTED && !loggedIn, "CHECK read right",
                SAR_USER_NOT_LOGGED_IN);
    return SAR_OK;
}

HRESULT CApplicationObject::ProbeObjectContent(int index, ContentLayout* pLayout, bool damageIsAnswer,
                                               std::optional<ULONG> firstPartSize)
{
    SAR_FAIL_IF(index < 0 || static_cast<size_t>(index) >= MAX_DATA_RECORD_NUMBER, "CHECK index", SAR_OBJERR);
    SAR_FAIL_IF(m_objRec[index].bUsedFlag != DATA_OBJECT_IN_USE, "CHECK bUsedFlag", SAR_INVALIDPARAMERR);
    // A damaged content that the caller takes as its answer goes back before its check, so that
    // it writes no failure line; every other failure is written where it is found.
    const auto isAnswer = [&](HRESULT code) { return damageIsAnswer && IsDamagedContent(code); };
    const WORD part0 = ObjectPartId(index, 0);
    ULONG size0 = firstPartSize.value_or(0);
    if (!firstPartSize) {
        const HRESULT queried0 = ReadFileSize(part0, &size0);
        if (isAnswer(queried0)) return queried0;
        SAR_STEP("GetCosFileInfo", queried0);
    }
    if (damageIsAnswer && size0 > MAX_FILE_CONTENT_LEN) return SAR_INDATALENERR;
    SAR_FAIL_IF(size0 > MAX_FILE_CONTENT_LEN, "CHECK part size", SAR_INDATALENERR);

    ContentLayout layout;
    layout.length = size0;
    if (size0 == MAX_FILE_CONTENT_LEN) {
        BYTE head[DATA_OBJECT_HEADER_LEN] = {};
        ULONG headLength = sizeof head;
        const HRESULT read = FoldExportResult(CDeviceOperator::ReadCosFile(0, part0, head, &headLength));
        if (isAnswer(read)) return read;
        SAR_STEP("ReadCosFile", read);
        ULONG total = 0;
        if (IsStreamHeader({head, headLength}, size0, &total)) {
            if (damageIsAnswer && total > MAX_DATA_OBJECT_SIZE) return SAR_INDATALENERR;
            SAR_FAIL_IF(total > MAX_DATA_OBJECT_SIZE, "CHECK header total", SAR_INDATALENERR);
            layout.hasHeader = true;
            layout.length = total;
            layout.parts = StreamParts(total);
        }
    }
    for (ULONG part = 1; part < layout.parts; ++part) {
        ULONG size = 0;
        const HRESULT queried = ReadFileSize(ObjectPartId(index, part), &size);
        if (isAnswer(queried)) return queried;
        SAR_STEP("GetCosFileInfo", queried);
        if (damageIsAnswer && size > MAX_FILE_CONTENT_LEN) return SAR_INDATALENERR;
        SAR_FAIL_IF(size > MAX_FILE_CONTENT_LEN, "CHECK part size", SAR_INDATALENERR);
    }
    *pLayout = layout;
    return SAR_OK;
}

// Reads a whole content into pbyOut (ulLength bytes, the layout's length, zero-filled by the
// caller): bytes the parts do not supply stay zero, bytes beyond the length are ignored.
HRESULT CApplicationObject::GetObjectContentByIndex(int index, BYTE* pbyOut, ULONG ulLength,
                                                    const ContentLayout& layout)
{
    const yent::trace::Operation operationScope;
    std::unique_ptr<BYTE[]> part(new (std::nothrow) BYTE[MAX_FILE_CONTENT_LEN]());
    SAR_FAIL_IF(!part, "new BYTE[]", E_OUTOFMEMORY);
    ULONG done = 0;
    for (ULONG k = 0; k < layout.parts; ++k) {
        const WORD fileId = ObjectPartId(index, k);
        ULONG size = 0;
        SAR_STEP("GetCosFileInfo", ReadFileSize(fileId, &size));
        SAR_FAIL_IF(size > MAX_FILE_CONTENT_LEN, "CHECK part size", SAR_INDATALENERR);
        if (size == 0) continue;
        ULONG read = size;
        SAR_STEP("ReadCosFile", CDeviceOperator::ReadCosFile(0, fileId, part.get(), &read));
        const ULONG skip = layout.hasHeader && k == 0 ? DATA_OBJECT_HEADER_LEN : 0;
        if (read <= skip) continue;
        const ULONG take = std::min(read - skip, ulLength - done);
        std::memcpy(pbyOut + done, part.get() + skip, take);
        done += take;
    }
    return SAR_OK;
}

HRESULT CApplicationObject::EnumCosFile(char* pszFileList, ULONG* pulSize)
{
    const yent::trace::Operation operationScope;
    SAR_REQUIRE(pulSize);
    // The judgement's one question to each used record's first part serves the listing too.
    FirstPartSizes firstPartSizes;
    const HRESULT loaded = LoadLiveRecords(firstPartSizes);
    if (loaded != SAR_OK) *pulSize = 0;
    SAR_STEP("LoadLiveRecords", loaded);

    char list[MAX_DATA_RECORD_NUMBER * (DATA_OBJECT_NAME_ROOM + 1) + 1] = {};
    ULONG size = 0;
    for (size_t i = 0; i < MAX_DATA_RECORD_NUMBER; ++i) {
        const DATA_OBJECT_RECORD& record = m_objRec[i];
        if (record.bUsedFlag != DATA_OBJECT_IN_USE || !HasValidNames(record)) continue;
        ContentLayout layout;
        const HRESULT probed = ProbeObjectContent(static_cast<int>(i), &layout, true, firstPartSizes[i]);
        if (IsDamagedContent(probed)) {
            KV_TRACE_NOTE(L"content not readable: left out of the list", 0);
            continue;
        }
        if (probed != SAR_OK) *pulSize = 0;
        SAR_STEP("ProbeObjectContent", probed);
        std::memcpy(list + size, record.szFileName, record.dwFileNameLen);
        size += record.dwFileNameLen + 1;
    }
    if (size != 0) ++size;

    const ULONG capacity = *pulSize;
    *pulSize = size;
    if (!pszFileList) return SAR_OK;
    SAR_FAIL_IF(capacity < size, "CHECK *pulSize", SAR_BUFFER_TOO_SMALL);
    std::memcpy(pszFileList, list, size);
    return SAR_OK;
}

HRESULT CApplicationObject::GetCosFileInfo(const char* szFileName, FILEATTRIBUTE* pFileInfo)
{
    const yent::trace::Operation operationScope;
    int index = -1;
    SAR_STEP("FindUsedRecord", FindUsedRecord(szFileName, &index));
    ContentLayout layout;
    SAR_STEP("ProbeObjectContent", ProbeObjectContent(index, &layout, false));
    if (!pFileInfo) return SAR_OK;
    FILEATTRIBUTE info = {};
    // The name and zeros behind it.
    std::memcpy(info.FileName, szFileName, strnlen(szFileName, sizeof info.FileName));
    info.FileSize = layout.length;
    const bool protectedObject = m_objRec[index].bReadProtected == DATA_OBJECT_READ_PROTECTED;
    info.ReadRights = protectedObject ? SECURE_USER_ACCOUNT : SECURE_ANYONE_ACCOUNT;
    info.WriteRights = info.ReadRights;
    *pFileInfo = info;
    return SAR_OK;
}

HRESULT CApplicationObject::CreateCosFile(const char* szFileName, ULONG ulFileSize, ULONG ulReadRights,
                                          ULONG /*ulWriteRights: only the read right is stored*/)
{
    const yent::trace::Operation operationScope;
    SAR_REQUIRE(szFileName);
    const size_t nameLength = std::strlen(szFileName);
    SAR_FAIL_IF(nameLength > DATA_OBJECT_NAME_ROOM, "CHECK szFileName length", SAR_NAMELENERR);
    SAR_FAIL_IF(ulFileSize > MAX_DATA_OBJECT_SIZE, "CHECK ulFileSize", SAR_INDATALENERR);
    FirstPartSizes firstPartSizes;
    SAR_STEP("LoadLiveRecords", LoadLiveRecords(firstPartSizes));
    SAR_FAIL_IF(IsRecordExist(m_szAppName, szFileName) >= 0, "IsRecordExist", SAR_FILE_ALREADY_EXIST);
    int index = -1;
    for (size_t i = 0; i < MAX_DATA_RECORD_NUMBER && index < 0; ++i) {
        const uint8_t flag = m_objRec[i].bUsedFlag;
        if (flag == 0 || flag == DATA_OBJECT_FREE_ERASED) index = static_cast<int>(i);
    }
    SAR_FAIL_IF(index < 0, "CHECK free record", SAR_NO_ROOM);
    SAR_STEP("CreateDataObjectFiles", CreateDataObjectFiles(index, ulFileSize));

    const DATA_OBJECT_RECORD previous = m_objRec[index];
    DATA_OBJECT_RECORD& record = m_objRec[index];
    record = {};
    record.bUsedFlag = DATA_OBJECT_IN_USE;
    record.bReadProtected = ulReadRights != SECURE_ANYONE_ACCOUNT ? DATA_OBJECT_READ_PROTECTED : 0;
    record.byReserved1 = DATA_OBJECT_RESERVED_MARK;
    record.wFileId = DataObjectPartId(index, 0);
    record.dwAppNameLen = static_cast<uint32_t>(std::strlen(m_szAppName));
    std::memcpy(record.szAppName, m_szAppName, record.dwAppNameLen);
    record.dwFileNameLen = static_cast<uint32_t>(nameLength);
    std::memcpy(record.szFileName, szFileName, nameLength);
    const HRESULT saved = SaveDataObjRecord();
    // The copy in memory stays what the token holds.
    if (saved != SAR_OK) m_objRec[index] = previous;
    SAR_STEP("SaveDataObjRecord", saved);
    return SAR_OK;
}

HRESULT CApplicationObject::DeleteCosFile(const char* szFileName)
{
    const yent::trace::Operation operationScope;
    // Any record of the name whose flag is not 0, also one the library never wrote (marked 0xFF or
    // neither free nor in use): it is not listed, and would otherwise hold its name for ever.
    int index = -1;
    SAR_STEP("FindNamedRecord", FindNamedRecord(szFileName, &index));
    const DATA_OBJECT_RECORD previous = m_objRec[index];
    // The table written here also drops the records of objects that are gone.
    FirstPartSizes firstPartSizes;
    SAR_STEP("ClearMissingRecords", ClearMissingRecords(firstPartSizes));
    m_objRec[index] = {};
    const HRESULT written = CDeviceOperator::WriteCosFile(
        0, DATA_OBJECT_RECORD_FILE, reinterpret_cast<const BYTE*>(m_objRec), sizeof m_objRec);
    if (FoldExportResult(written) != SAR_OK) m_objRec[index] = previous;
    SAR_STEP("WriteCosFile", written);
    SAR_STEP("ClearDataObjectFiles", ClearDataObjectFiles(index));
    return SAR_OK;
}

HRESULT CApplicationObject::WriteCosFile(const char* szFileName, ULONG ulOffset, const BYTE* pbyInData,
                                         ULONG ulSize)
{
    const yent::trace::Operation operationScope;
    SAR_FAIL_IF(ulOffset != 0, "CHECK ulOffset", SAR_INVALIDPARAMERR);
    SAR_REQUIRE(pbyInData);
    int index = -1;
    SAR_STEP("FindUsedRecord", FindUsedRecord(szFileName, &index));
    SAR_STEP("CheckReadRight", CheckReadRight(index));
    SAR_STEP("WriteObject", WriteObject(index, pbyInData, ulSize));
    return SAR_OK;
}

HRESULT CApplicationObject::ReadCosFile(const char* szFileName, ULONG /*ulOffset*/, ULONG /*ulSize*/,
                                        BYTE* pbyOutData, ULONG* pulOutLen)
{
    const yent::trace::Operation operationScope;
    SAR_REQUIRE(pulOutLen);
    const ULONG capacity = *pulOutLen;
    *pulOutLen = 0;
    // A content is always read whole from its start.
    int index = -1;
    SAR_STEP("FindUsedRecord", FindUsedRecord(szFileName, &index));
    SAR_STEP("CheckReadRight", CheckReadRight(index));
    ContentLayout layout;
    SAR_STEP("ProbeObjectContent", ProbeObjectContent(index, &layout, false));
    *pulOutLen = layout.length;
    if (!pbyOutData) return SAR_OK;
    SAR_FAIL_IF(capacity < layout.length, "CHECK *pulOutLen", SAR_BUFFER_TOO_SMALL);
    std::unique_ptr<BYTE[]> content(new (std::nothrow) BYTE[layout.length + 1]());
    SAR_FAIL_IF(!content, "new BYTE[]", E_OUTOFMEMORY);
    const HRESULT outcome = GetObjectContentByIndex(index, content.get(), layout.length, layout);
    if (outcome != SAR_OK) *pulOutLen = 0;
    SAR_STEP("GetObjectContentByIndex", outcome);
    std::memcpy(pbyOutData, content.get(), layout.length);
    return SAR_OK;
}

HRESULT CApplicationObject::CheckRawWrite(int index, const BYTE* pbyData, ULONG ulLength)
{
    const WORD part0 = DataObjectPartId(index, 0);
    ULONG size0 = 0;
    SAR_STEP("GetCosFileInfo", ReadFileSize(part0, &size0));
    SAR_FAIL_IF(ulLength > size0, "CHECK part room", SAR_INDATALENERR);
    if (size0 != MAX_FILE_CONTENT_LEN || ulLength == 0) return SAR_OK;
    // The first bytes as they will stand: a raw content that would read back as a stream header
    // is refused.
    BYTE head[DATA_OBJECT_HEADER_LEN] = {};
    if (ulLength < DATA_OBJECT_HEADER_LEN) {
        ULONG headLength = sizeof head;
        SAR_STEP("ReadCosFile", CDeviceOperator::ReadCosFile(0, part0, head, &headLength));
    }
    std::memcpy(head, pbyData, std::min<ULONG>(ulLength, sizeof head));
    ULONG total = 0;
    SAR_FAIL_IF(IsStreamHeader(head, size0, &total), "CHECK raw content", SAR_INDATAERR);
    return SAR_OK;
}

HRESULT CApplicationObject::CheckStreamFits(int index, ULONG ulLength)
{
    ULONG remaining = ulLength + DATA_OBJECT_HEADER_LEN;
    for (ULONG part = 0; remaining != 0; ++part) {
        const ULONG piece = std::min(remaining, MAX_FILE_CONTENT_LEN);
        ULONG size = 0;
        SAR_STEP("GetCosFileInfo", ReadFileSize(DataObjectPartId(index, part), &size));
        SAR_FAIL_IF(size < piece, "CHECK part room", SAR_INDATALENERR);
        remaining -= piece;
    }
    return SAR_OK;
}

HRESULT CApplicationObject::WriteObject(int index, const BYTE* pbyData, ULONG ulLength)
{
    const yent::trace::Operation operationScope;
    SAR_FAIL_IF(ulLength > MAX_DATA_OBJECT_SIZE, "CHECK ulLength", SAR_INDATALENERR);
    if (ulLength <= MAX_FILE_CONTENT_LEN) {
        SAR_STEP("CheckRawWrite", CheckRawWrite(index, pbyData, ulLength));
        if (ulLength == 0) return SAR_OK;
        SAR_STEP("WriteCosFile",
                 CDeviceOperator::WriteCosFile(0, DataObjectPartId(index, 0), pbyData, ulLength));
        return SAR_OK;
    }

    // Every part must hold its piece before the first byte goes out.
    SAR_STEP("CheckStreamFits", CheckStreamFits(index, ulLength));
    std::unique_ptr<BYTE[]> first(new (std::nothrow) BYTE[MAX_FILE_CONTENT_LEN]);
    SAR_FAIL_IF(!first, "new BYTE[]", E_OUTOFMEMORY);
    ByteWriter writer({first.get(), MAX_FILE_CONTENT_LEN});
    writer.Put({reinterpret_cast<const uint8_t*>(DATA_OBJECT_MAGIC), kMagicLength}).PutLE32(ulLength);
    writer.Put({pbyData, MAX_FILE_CONTENT_LEN - DATA_OBJECT_HEADER_LEN});
    SAR_STEP("WriteCosFile", CDeviceOperator::WriteCosFile(0, DataObjectPartId(index, 0), first.get(),
                                                           static_cast<ULONG>(writer.Size())));
    ULONG done = MAX_FILE_CONTENT_LEN - DATA_OBJECT_HEADER_LEN;
    for (ULONG part = 1; done < ulLength; ++part) {
        const ULONG piece = std::min(ulLength - done, MAX_FILE_CONTENT_LEN);
        SAR_STEP("WriteCosFile",
                 CDeviceOperator::WriteCosFile(0, DataObjectPartId(index, part), pbyData + done, piece));
        done += piece;
    }
    return SAR_OK;
}

HRESULT CApplicationObject::CreateDataObjectFiles(int index, ULONG ulSize)
{
    const yent::trace::Operation operationScope;
    const bool stream = ulSize > MAX_FILE_CONTENT_LEN;
    ULONG remaining = stream ? ulSize + DATA_OBJECT_HEADER_LEN : ulSize;
    for (ULONG part = 0; part == 0 || remaining != 0; ++part) {
        const WORD fileId = DataObjectPartId(index, part);
        const ULONG piece = std::min(remaining, MAX_FILE_CONTENT_LEN);
        const HRESULT deleted = FoldExportResult(CDeviceOperator::DeleteCosFile(fileId));
        if (deleted != KV_ERR_FILE_NO_EXISTS) SAR_STEP("DeleteCosFile", deleted);
        SAR_STEP("CreateCosFile", CDeviceOperator::CreateCosFile(fileId, piece));
        if (stream && part == 0) {
            BYTE header[DATA_OBJECT_HEADER_LEN];
            ByteWriter writer(header);
            writer.Put({reinterpret_cast<const uint8_t*>(DATA_OBJECT_MAGIC), kMagicLength}).PutLE32(ulSize);
            SAR_STEP("WriteCosFile", CDeviceOperator::WriteCosFile(0, fileId, header, sizeof header));
        }
        remaining -= piece;
    }
    return SAR_OK;
}

HRESULT CApplicationObject::ClearDataObjectFiles(int index)
{
    const yent::trace::Operation operationScope;
    // Every part the object may have, whatever its size was; a missing part counts as deleted.
    for (ULONG part = 0; part < DATA_OBJECT_MAX_PARTS; ++part) {
        const HRESULT deleted =
            FoldExportResult(CDeviceOperator::DeleteCosFile(DataObjectPartId(index, part)));
        if (deleted != KV_ERR_FILE_NO_EXISTS) SAR_STEP("DeleteCosFile", deleted);
    }
    return SAR_OK;
}
