// The plain token-management operations: label, serial number, the raw flash and the token's
// data files. None of them needs the session key.
#include <algorithm>
#include <cstring>

#include "common/ByteOrder.h"
#include "common/Steps.h"
#include "core/DeviceOperator.h"

namespace {

constexpr ULONG kLabelLength = 32;
constexpr ULONG kTokenSNLength = 16;
constexpr ULONG kFileInfoRoom = 32;
constexpr BYTE kFileInfoSize = 0;  // information kind: the file size, big-endian
constexpr BYTE kFlashFill = 0xFF;
constexpr ULONG kMaxFlashChunk = 2048;
// The token addresses a file with 16-bit offsets.
constexpr ULONG kFileSpan = 0x10000;

// A short text of the chip (label or serial number), read by one of its commands.
struct ChipText {
    BYTE bytes[kLabelLength] = {};
    ULONG length = 0;

    // The text into out, when there is an out.
    void CopyTo(char* out) const
    {
        if (out) std::memcpy(out, bytes, length);
    }
};
using ChipRead = HRESULT (CAPDUChip::*)(BYTE*, ULONG*);

// Reads at most room bytes of text and hands its length to the caller's length: 0 when the read
// fails.
HRESULT ReadChipText(CAPDUChip* chip, ChipRead read, ULONG room, ChipText& text, ULONG& ulLength)
{
    text.length = std::min(room, kLabelLength);
    const HRESULT hResult = (chip->*read)(text.bytes, &text.length);
    ulLength = hResult == KV_ERR_OK ? text.length : 0;
    return hResult;
}

// A file range must lie within the 16-bit offsets of the token.
bool FileRangeFits(ULONG offset, ULONG length) { return offset < kFileSpan && length <= kFileSpan - offset; }

// A file that is not there is an answer the callers judge: a data object's deletion and listing go
// on from a part that is gone, a lookup reports the object as absent. So it is noted here, not
// written as this operation's failure, and its code goes back unchanged.
HRESULT NoSuchFile()
{
    KV_TRACE_NOTE(L"no such file", KV_ERR_OK);  // an information line
    return KV_ERR_FILE_NO_EXISTS;
}

}  // namespace

HRESULT CDeviceOperator::SetTokenLabel(const char* pszLabel, ULONG nLabelLen)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pszLabel, KV_ERR_NULL_PARAM);
    KV_FAIL_IF(nLabelLen > 0x20, "nLabelLen > 0x20", KV_ERR_DATA_LENGTH);
    BYTE label[kLabelLength] = {};
    std::memcpy(label, pszLabel, nLabelLen);
    KV_STEP("GetAPDUChip()->SetTokenLabel", m_pDeviceContext->GetAPDUChip()->SetTokenLabel(label));
    return KV_ERR_OK;
}

// The label and the serial number are handed out with the size-query rules of the interface; a
// failed read leaves the length 0.
HRESULT CDeviceOperator::GetTokenLabel(char* pszLabel, ULONG* pnLabelLen)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pnLabelLen, KV_ERR_NULL_PARAM);
    const ULONG capacity = *pnLabelLen;
    ChipText label;
    KV_STEP("GetAPDUChip()->GetTokenLabel",
            ReadChipText(m_pDeviceContext->GetAPDUChip(), &CAPDUChip::GetTokenLabel, kLabelLength, label,
                         *pnLabelLen));
    KV_FAIL_IF(pszLabel && capacity < label.length, "CHECK *pnLabelLen", KV_ERR_BUFFER_TOO_SMALL);
    label.CopyTo(pszLabel);
    return KV_ERR_OK;
}

HRESULT CDeviceOperator::SetTokenSN(const char* pszSN, ULONG nSNLen)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pszSN, KV_ERR_NULL_PARAM);
    KV_STEP("GetAPDUChip()->SetTokenSN",
            m_pDeviceContext->GetAPDUChip()->SetTokenSN(reinterpret_cast<const BYTE*>(pszSN), nSNLen));
    return KV_ERR_OK;
}

HRESULT CDeviceOperator::GetTokenSN(char* pszSN, ULONG* pnSNLen)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pnSNLen, KV_ERR_NULL_PARAM);
    const ULONG capacity = *pnSNLen;
    ChipText serial;
    KV_STEP("GetAPDUChip()->GetTokenSN", ReadChipText(m_pDeviceContext->GetAPDUChip(), &CAPDUChip::GetTokenSN,
                                                      kTokenSNLength, serial, *pnSNLen));
    KV_FAIL_IF(pszSN && capacity < serial.length, "CHECK *pnSNLen", KV_ERR_BUFFER_TOO_SMALL);
    serial.CopyTo(pszSN);
    return KV_ERR_OK;
}

// Pages of m_nFlashPageSize bytes from page ulPage on; a short last page is filled with 0xFF.
HRESULT CDeviceOperator::WriteFlash(ULONG ulPage, const BYTE* pbyInBuf, ULONG ulLength)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbyInBuf, KV_ERR_NULL_PARAM);
    BYTE page[KV_FLASH_PAGE_SIZE];
    DWORD address = static_cast<WORD>(ulPage) * m_nFlashPageSize;
    for (ULONG done = 0; done < ulLength;) {
        const ULONG take = std::min(ulLength - done, m_nFlashPageSize);
        std::memset(page, kFlashFill, sizeof page);
        std::memcpy(page, pbyInBuf + done, take);
        KV_STEP("GetAPDUChip()->WriteFlash", m_pDeviceContext->GetAPDUChip()->WriteFlash(address, page));
        address += take;
        done += take;
    }
    return KV_ERR_OK;
}

// Reads ulLength bytes from page ulPage on. The token's flash addresses are byte addresses, and a
// read starts where WriteFlash writes the same page (page × the page size), so what was written
// reads back from the same page number.
HRESULT CDeviceOperator::ReadFlash(ULONG ulPage, BYTE* pbyOutBuf, ULONG ulLength)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbyOutBuf, KV_ERR_NULL_PARAM);
    BYTE chunk[kMaxFlashChunk];
    const ULONG chunkSize = std::min(m_nFlashReadSize, kMaxFlashChunk);
    DWORD address = static_cast<WORD>(ulPage) * m_nFlashPageSize;
    for (ULONG done = 0; done < ulLength;) {
        const ULONG take = std::min(ulLength - done, chunkSize);
        KV_STEP("GetAPDUChip()->ReadFlash", m_pDeviceContext->GetAPDUChip()->ReadFlash(address, chunk));
        std::memcpy(pbyOutBuf + done, chunk, take);
        address += take;
        done += take;
    }
    return KV_ERR_OK;
}

HRESULT CDeviceOperator::EraseFlash()
{
    const yent::trace::Operation operationScope;
    KV_STEP("GetAPDUChip()->EraseFlash", m_pDeviceContext->GetAPDUChip()->EraseFlash());
    return KV_ERR_OK;
}

HRESULT CDeviceOperator::GetCosFileInfo(WORD wFileId, BYTE byInfoKind, ULONG nBufSize, BYTE* pbyDataBuf)
{
    const yent::trace::Operation operationScope;
    BYTE info[kFileInfoRoom] = {};
    ULONG length = sizeof info;
    const HRESULT hQueried =
        FoldLowerResult(m_pDeviceContext->GetAPDUFile()->GetFileInfo(wFileId, byInfoKind, info, &length));
    if (KV_ERR_FILE_NO_EXISTS == hQueried) return NoSuchFile();
    KV_STEP("GetAPDUFile()->GetFileInfo", hQueried);
    if (!pbyDataBuf) return KV_ERR_OK;
    KV_FAIL_IF(nBufSize < length, "CHECK nBufSize", KV_ERR_BUFFER_TOO_SMALL);
    if (byInfoKind == kFileInfoSize) ReverseBytes(length, info);
    std::memcpy(pbyDataBuf, info, length);
    return KV_ERR_OK;
}

HRESULT CDeviceOperator::CreateCosFile(WORD wFileId, ULONG ulSize)
{
    const yent::trace::Operation operationScope;
    KV_FAIL_IF(ulSize > 0xFFFF, "CHECK ulSize", KV_ERR_DATA_LENGTH);
    KV_STEP("GetAPDUFile()->CreateDataFile",
            m_pDeviceContext->GetAPDUFile()->CreateDataFile(wFileId, static_cast<WORD>(ulSize)));
    return KV_ERR_OK;
}

HRESULT CDeviceOperator::DeleteCosFile(WORD wFileId)
{
    const yent::trace::Operation operationScope;
    const HRESULT hDeleted = FoldLowerResult(m_pDeviceContext->GetAPDUFile()->DeleteDataFile(wFileId));
    if (KV_ERR_FILE_NO_EXISTS == hDeleted) return NoSuchFile();
    KV_STEP("GetAPDUFile()->DeleteDataFile", hDeleted);
    return KV_ERR_OK;
}

HRESULT CDeviceOperator::WriteCosFile(ULONG ulOffset, WORD wFileId, const BYTE* pbyInbuf, ULONG ulLength)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbyInbuf, KV_ERR_NULL_PARAM);
    KV_FAIL_IF(!FileRangeFits(ulOffset, ulLength), "CHECK file range", KV_ERR_DATA_LENGTH);
    KV_STEP("GetAPDUFile()->WriteFile", m_pDeviceContext->GetAPDUFile()->WriteFile(
                                            wFileId, static_cast<WORD>(ulOffset), pbyInbuf, ulLength));
    return KV_ERR_OK;
}

HRESULT CDeviceOperator::ReadCosFile(ULONG ulOffset, WORD wFileId, BYTE* pbyOutbuf, ULONG* pulLength)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbyOutbuf, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pulLength, KV_ERR_NULL_PARAM);
    KV_FAIL_IF(!FileRangeFits(ulOffset, *pulLength), "CHECK file range", KV_ERR_DATA_LENGTH);
    KV_STEP("GetAPDUFile()->ReadFile", m_pDeviceContext->GetAPDUFile()->ReadFile(
                                           wFileId, static_cast<WORD>(ulOffset), pbyOutbuf, pulLength));
    return KV_ERR_OK;
}
