#include "apdu/APDUChipYent.h"

#include "common/Steps.h"

namespace {

constexpr uint8_t kWriteFlashIns = 0xE9;
constexpr uint8_t kReadFlashIns = 0xEA;

}  // namespace

HRESULT CAPDUChipYent::WriteFlash(ULONG ulAddress, const BYTE* pbyPage)
{
    const yent::trace::Operation operationScope;
    KV_STEP("WriteFlashWith", WriteFlashWith(kWriteFlashIns, ulAddress, pbyPage));
    return KV_ERR_OK;
}

HRESULT CAPDUChipYent::ReadFlash(ULONG ulAddress, BYTE* pbyOut)
{
    const yent::trace::Operation operationScope;
    KV_STEP("ReadFlashWith", ReadFlashWith(kReadFlashIns, APDU_FLASH_READ_LEN_YENT, ulAddress, pbyOut));
    return KV_ERR_OK;
}
