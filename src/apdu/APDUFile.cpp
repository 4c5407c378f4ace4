#include "apdu/APDUFile.h"

#include <algorithm>

#include "apdu/WipedArray.h"
#include "common/Steps.h"

namespace {

constexpr APDU_COMMAND kGetFileInfo{APDU_CLA_PLAIN, 0x36, 0x00, 0x00, 0};
constexpr APDU_COMMAND kWriteFile{APDU_CLA_PLAIN, 0x3A, 0x00, 0x00, 0};
constexpr APDU_COMMAND kReadFile{APDU_CLA_PLAIN, 0x38, 0x00, 0x00, 0};
constexpr APDU_COMMAND kCreateDataFile{APDU_CLA_PLAIN, 0x30, 0x00, 0x00, 0};
constexpr APDU_COMMAND kDeleteDataFile{APDU_CLA_PLAIN, 0x32, 0x00, 0x00, 0};
constexpr APDU_COMMAND kOpenApplication{APDU_CLA_PLAIN, 0x2A, 0x00, 0x00, APDU_APP_INFO_LEN};

// 00 00, the file id, and for a piece its offset and length.
constexpr size_t kFileIdLen = 4;
constexpr size_t kPieceHeaderLen = kFileIdLen + 4;

// Whether [offset, offset + length) lies within a file: no piece's 16-bit offset may wrap.
constexpr bool InsideFile(uint16_t wOffset, ULONG ulLength)
{
    return ulLength <= APDU_MAX_FILE_LEN - wOffset;
}

}  // namespace

HRESULT CAPDUFile::GetFileInfo(uint16_t wFileId, uint8_t byFlag, BYTE* pbyOut, ULONG* pulLength)
{
    const yent::trace::Operation operationScope;
    CommandData<kFileIdLen> data;
    data.Writer().PutZeros(2).PutBE16(wFileId);
    KV_FAIL_IF(byFlag != APDU_FILE_INFO_SIZE && byFlag != APDU_FILE_INFO_FULL, "CHECK byFlag",
               KV_ERR_BAD_FLAG);
    const ULONG le = byFlag == APDU_FILE_INFO_SIZE ? APDU_FILE_SIZE_LEN : APDU_FILE_INFO_LEN;
    const APDU_COMMAND command = WithLe(WithP1(kGetFileInfo, byFlag), static_cast<uint16_t>(le));
    // A size or information cut short would be read with the caller's own bytes in its place.
    const APDU_REPLY reply = pbyOut && pulLength ? ReplyOfInto(pbyOut, pulLength, le) : APDU_REPLY{};
    KV_STEP("Transact", Transact(command, data.Writer(), reply));
    return KV_ERR_OK;
}

HRESULT CAPDUFile::WriteFile(uint16_t wFileId, uint16_t wOffset, const BYTE* pbyData, ULONG ulLength)
{
    const yent::trace::Operation operationScope;
    KV_FAIL_IF(!InsideFile(wOffset, ulLength), "CHECK wOffset + ulLength", KV_ERR_DATA_LENGTH);
    if (ulLength == 0) return KV_ERR_OK;
    KV_REQUIRE(pbyData, KV_ERR_NULL_PARAM);

    ConstBytes rest(pbyData, ulLength);
    ULONG offset = wOffset;
    for (bool first = true; !rest.empty(); first = false) {
        const ConstBytes piece = rest.first(std::min(rest.size(), APDU_PIECE_LEN));
        rest = rest.subspan(piece.size());
        CommandData<kPieceHeaderLen + APDU_PIECE_LEN> data;
        data.Writer().PutZeros(2).PutBE16(wFileId).PutBE16(static_cast<uint16_t>(offset));
        data.Writer().PutBE16(static_cast<uint16_t>(piece.size())).Put(piece);
        KV_STEP("Transact", Transact(WithP1(kWriteFile, PieceFlags(first, !rest.empty())), data.Writer()));
        offset += static_cast<ULONG>(piece.size());
    }
    return KV_ERR_OK;
}

HRESULT CAPDUFile::ReadFile(uint16_t wFileId, uint16_t wOffset, BYTE* pbyOut, ULONG* pulLength)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pulLength, KV_ERR_NULL_PARAM);
    const ULONG requested = *pulLength;
    *pulLength = 0;
    KV_FAIL_IF(!InsideFile(wOffset, requested), "CHECK wOffset + *pulLength", KV_ERR_DATA_LENGTH);
    if (requested == 0) return KV_ERR_OK;
    KV_REQUIRE(pbyOut, KV_ERR_NULL_PARAM);

    ULONG done = 0;
    while (done < requested) {
        CommandData<kFileIdLen + 2> data;
        data.Writer().PutZeros(2).PutBE16(wFileId).PutBE16(static_cast<uint16_t>(wOffset + done));
        ULONG got = std::min<ULONG>(requested - done, APDU_PIECE_LEN);
        const APDU_COMMAND command = WithLe(kReadFile, static_cast<uint16_t>(got));
        KV_STEP("Transact", Transact(command, data.Writer(), ReplyInto(pbyOut + done, &got)));
        // A piece that brings nothing would be asked for again and again.
        KV_FAIL_IF(got == 0, "CHECK progress", KV_ERR_DEVICE_FAIL);
        done += got;
        *pulLength = done;
    }
    return KV_ERR_OK;
}

HRESULT CAPDUFile::CreateDataFile(uint16_t wFileId, uint16_t wSize)
{
    const yent::trace::Operation operationScope;
    CommandData<kFileIdLen + 2> data;
    data.Writer().PutZeros(2).PutBE16(wFileId).PutBE16(wSize);
    KV_STEP("Transact", Transact(kCreateDataFile, data.Writer()));
    return KV_ERR_OK;
}

HRESULT CAPDUFile::DeleteDataFile(uint16_t wFileId)
{
    const yent::trace::Operation operationScope;
    CommandData<kFileIdLen> data;
    data.Writer().PutZeros(2).PutBE16(wFileId);
    KV_STEP("Transact", Transact(kDeleteDataFile, data.Writer()));
    return KV_ERR_OK;
}

HRESULT CAPDUFile::OpenApplication(BYTE* pbyOut, ULONG* pulLength)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbyOut, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pulLength, KV_ERR_NULL_PARAM);
    CommandData<2> data;
    data.Writer().PutZeros(2);
    KV_STEP("Transact", Transact(kOpenApplication, data.Writer(), ReplyInto(pbyOut, pulLength)));
    return KV_ERR_OK;
}
