// The mass-storage link: the command frame goes to the token's disk as the data of a vendor SCSI
// command, and the reply comes back as the data of the same command in the other direction.
#pragma once

#include "transport/KurvDriver.h"

class CKurvMassStorage final : public CKurvDriver {
public:
    CKurvMassStorage() : CKurvDriver(DRV_TYPE_MASS_STORAGE) {}

    HRESULT KUrvEnumDevice(WORD wVendorId, WORD wProductId, char* szNames, ULONG* pulLength) override;
    HRESULT KUrvOpenDevice(const char* szName) override;
    HRESULT KUrvGetDeviceID(const char* szDevicePath, WORD* pwVendorId, WORD* pwProductId) override;
    HRESULT KUrvSendCommand(const BYTE* pbCommand, ULONG ulCommandLength, BYTE* pbReply,
                            ULONG* pulReplyLength, ULONG ulTimeoutSeconds) override;
};
