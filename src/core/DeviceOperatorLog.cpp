// The token's operation log: a ring of 64 records in token file 0xA000, one appended after each
// successful security-relevant change.
#include <cstring>
#include <ctime>

#include "common/Bytes.h"
#include "common/Steps.h"
#include "core/DeviceOperator.h"

namespace {

constexpr WORD KV_LOG_FILE_ID = 0xA000;
constexpr size_t kLogSlots = 64;
constexpr ULONG kLogFileSize = kLogSlots * sizeof(KV_LOG_RECORD);
constexpr uint8_t KV_LOG_EMPTY_SLOT = 0xFF;
constexpr uint8_t kLastSequence = 254;
// Counting modulo 255, the record 63 behind its predecessor is the oldest of a full ring.
constexpr int kRingBehind = 63;
constexpr int kRingWrap = 255 - kRingBehind;
constexpr size_t kTagChars = 10;
constexpr BYTE kFileInfoSize = 0;

// The sequence number after seq: 254 and an empty slot are followed by 0.
uint8_t NextSequence(uint8_t seq) { return seq >= kLastSequence ? 0 : static_cast<uint8_t>(seq + 1); }

struct SlotChoice {
    size_t slot;
    uint8_t sequence;
};

// The first empty slot, or the slot that holds the oldest record; slot 0 when the scan finds
// neither.
SlotChoice ChooseSlot(const KV_LOG_RECORD (&log)[kLogSlots])
{
    uint8_t prev = log[0].Seq;
    for (size_t i = 0; i < kLogSlots; ++i) {
        const int cur = log[i].Seq;
        const bool oldest = i >= 1 && (cur == prev - kRingBehind || cur == prev + kRingWrap);
        if (cur == KV_LOG_EMPTY_SLOT || oldest) return {i, NextSequence(prev)};
        prev = static_cast<uint8_t>(cur);
    }
    return {0, NextSequence(log[kLogSlots - 1].Seq)};
}

}  // namespace

HRESULT CDeviceOperator::RecordKurvLog(const char* szTag)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(szTag, KV_ERR_NULL_PARAM);
    CAPDUFile* file = m_pDeviceContext->GetAPDUFile();
    HRESULT exists = FoldLowerResult(file->GetFileInfo(KV_LOG_FILE_ID, kFileInfoSize, nullptr, nullptr));
    if (exists == KV_ERR_FILE_NO_EXISTS) {
        // Created at most once in a call: a token that still reports no file after creating it
        // is not asked again.
        KV_STEP("CreateDataFile", file->CreateDataFile(KV_LOG_FILE_ID, static_cast<WORD>(kLogFileSize)));
        exists = FoldLowerResult(file->GetFileInfo(KV_LOG_FILE_ID, kFileInfoSize, nullptr, nullptr));
    }
    KV_STEP("GetFileInfo", exists);

    KV_LOG_RECORD log[kLogSlots];
    std::memset(log, 0, sizeof log);
    ULONG length = kLogFileSize;
    KV_STEP("ReadFile", file->ReadFile(KV_LOG_FILE_ID, 0, reinterpret_cast<BYTE*>(log), &length));
    KV_FAIL_IF(length != kLogFileSize, "CHECK log length", KV_ERR_DATA_LENGTH);

    const SlotChoice choice = ChooseSlot(log);
    KV_LOG_RECORD& record = log[choice.slot];
    record.Seq = choice.sequence;
    const size_t tagLength = strnlen(szTag, kTagChars);
    std::memcpy(record.Tag, szTag, tagLength);
    record.Tag[tagLength] = '\0';
    ByteWriter(record.Time).PutLE32(static_cast<uint32_t>(std::time(nullptr)));

    KV_STEP("WriteFile", file->WriteFile(KV_LOG_FILE_ID, static_cast<WORD>(choice.slot * sizeof record),
                                         reinterpret_cast<const BYTE*>(&record), sizeof record));
    return KV_ERR_OK;
}

void CDeviceOperator::LogOperation(const char* szTag)
{
    const HRESULT hResult = RecordKurvLog(szTag);
    CDeviceContext::TraceInfo(L"RecordKurvLog [HRESULT:0x%x]", static_cast<unsigned>(hResult));
}
