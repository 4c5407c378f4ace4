// CAPDUChipYent: the chip commands of a token with a touch button, which has its own flash write
// and read instructions and reads its flash in larger pieces.
#pragma once

#include "apdu/APDUChip.h"

inline constexpr ULONG APDU_FLASH_READ_LEN_YENT = 2048;

class CAPDUChipYent : public CAPDUChip {
public:
    using CAPDUChip::CAPDUChip;

    HRESULT WriteFlash(ULONG ulAddress, const BYTE* pbyPage) override;
    HRESULT ReadFlash(ULONG ulAddress, BYTE* pbyOut) override;
};
