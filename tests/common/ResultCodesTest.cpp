/*
 * Pins down how internal result codes become the SAR codes returned to callers, and how the folds
 * turn plain error numbers into failing HRESULTs before that. The table feeds ConvertResultToSAR
 * with wrapped, bare and already translated codes, while the fold tests put some of the same
 * inputs through the lower-layer and the export-layer fold. The last test joins both halves,
 * taking the thread's last error through LastErrorResult and on to the conversion.
 */
#include "common/ResultCodes.h"

#include <gtest/gtest.h>

#include "skf.h"

namespace {

struct Translation {
    uint32_t internal;
    uint32_t returned;
};

TEST(ConvertResultToSAR, TranslatesTheNamedCodesAndUnwrapsTheRest)
{
    // 0x80070057 loses its 0x8007 wrapper and is looked up as 0x57, so the bare 0x57 gives the
    // same answer. Several failures outside that family keep their low 16 bits under 0xAA:
    // 0x800005B4 gives 0xAA0005B4. In 0x800063Cx the last digit decides: 0 means locked, 1 and F
    // mean an incorrect PIN.
    const Translation cases[] = {
        {0, SAR_OK},
        {SAR_PIN_INCORRECT, SAR_PIN_INCORRECT},
        {0x80070057, SAR_INVALIDPARAMERR},
        {0x57, SAR_INVALIDPARAMERR},
        {0x80070008, SAR_MEMORYERR},
        {8, SAR_MEMORYERR},
        {0x80070101, SAR_INVALIDPARAMERR},
        {0x80070102, SAR_MEMORYERR},
        {0x80070103, SAR_BUFFER_TOO_SMALL},
        {0x80070104, SAR_INDATALENERR},
        {0x80070105, SAR_MODULUSLENERR},
        {0x80070108, SAR_NOTSUPPORTYETERR},
        {0x80070112, SAR_NAMELENERR},
        {0x80070113, SAR_INVALIDHANDLEERR},
        {0x80070114, SAR_KEYINFOTYPEERR},
        {0x80070115, SAR_FAIL},
        {0x80070116, SAR_KEYUSAGEERR},
        {0x8007020B, SAR_FILEERR},
        {0x8007000E, 0x0000000E},  // E_OUTOFMEMORY comes out as the bare number
        {0x80070022, 0x00000022},
        {0x800700AA, 0x000000AA},  // a PIN dialog asked for inside the open one on its thread
        {0x80070111, 0x00000111},
        {0xA0070101, 0x20000101},  // bit 29 survives and keeps the code out of the table
        {0x80004005, SAR_FAIL},
        {0x80006982, SAR_USER_NOT_LOGGED_IN},
        {0x80006983, SAR_PIN_LOCKED},
        {0x800063C0, SAR_PIN_LOCKED},
        {0x800063C1, SAR_PIN_INCORRECT},
        {0x800063CF, SAR_PIN_INCORRECT},
        {0x800063D0, 0xAA0063D0},
        {0x8000F102, SAR_FILE_NOT_EXIST},
        {0x8000F104, SAR_NO_ROOM},
        {0x8000F10E, SAR_FAIL},
        {0x8000F20C, SAR_CERTNOTFOUNTERR},
        {0x8000F20D, SAR_KEYNOTFOUNTERR},
        {0x8000F321, 0xAA00F321},
        {0x8000F323, SAR_TIMEOUTERR},
        {0x8010000A, SAR_TIMEOUTERR},
        {0x8000F525, SAR_DECRYPTPADERR},
        {0x8000F530, SAR_NOTINITIALIZEERR},
        {0x8010006E, SAR_FAIL},
        {0x80090004, SAR_FAIL},  // NTE_BAD_LEN: the security family
        {0x80100017, 0xAA000017},
        {0x800005B4, 0xAA0005B4},
        {0xAA001234, 0xAA001234},
        {0x80070000, SAR_FAIL},  // a failure without a number is still a failure
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConvertResultToSAR(static_cast<HRESULT>(c.internal)), c.returned)
            << std::hex << "internal 0x" << c.internal;
    }
}

TEST(ResultFolds, LowerLayersKeepBit29AndTheExportLayerKeepsSarCodes)
{
    EXPECT_EQ(static_cast<uint32_t>(FoldLowerResult(5)), 0x80070005u);
    // The low 16 bits go under 0x8007 and bit 29 is carried over, hence 0xA007; in the next row
    // the 1 above those 16 bits is lost.
    EXPECT_EQ(static_cast<uint32_t>(FoldLowerResult(0x20000101)), 0xA0070101u);
    EXPECT_EQ(static_cast<uint32_t>(FoldLowerResult(0x00012345)), 0x80072345u);
    EXPECT_EQ(FoldLowerResult(0), 0);
    EXPECT_EQ(FoldLowerResult(KV_ERR_DATA_LENGTH), KV_ERR_DATA_LENGTH);

    EXPECT_EQ(FoldExportResult(SAR_PIN_INCORRECT), static_cast<HRESULT>(SAR_PIN_INCORRECT));
    EXPECT_EQ(static_cast<uint32_t>(FoldExportResult(5)), 0x80070005u);
    // Without bit 29 this code reaches the conversion table, where 0x80070101 becomes
    // SAR_INVALIDPARAMERR; the lower-layer fold of the same number would come out as 0x20000101.
    EXPECT_EQ(static_cast<uint32_t>(FoldExportResult(0x20000101)), 0x80070101u);
    EXPECT_EQ(FoldExportResult(KV_ERR_NO_ROOM), KV_ERR_NO_ROOM);
}

TEST(ResultFolds, LastErrorZeroIsStillAFailure)
{
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(static_cast<uint32_t>(LastErrorResult()), 0x80070005u);
    // Wrapping a last error of 0 would give a success value, so E_FAIL has to stand in for it.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(LastErrorResult(), E_FAIL);
    EXPECT_EQ(ConvertResultToSAR(LastErrorResult()), static_cast<ULONG>(SAR_FAIL));
}

}  // namespace
