// The transport's entry points: the only way the rest of the library reaches a link. A device
// handle is an open link, given out by KUrvOpenDevice and released by KUrvCloseDevice.
#pragma once

#include <windows.h>

#include "transport/KurvComm.h"

// Lists the present devices of a driver type with the token's vendor id and the given product id
// (KURV_ANY_F_PRODUCT: any product id F000 to FFFF). *pulLength: capacity in, list length out.
HRESULT KUrvEnumDevice(DRV_TYPE enumDrvType, WORD wProductId, char* szNames, ULONG* pulLength);

// Opens the named device over the link of the driver type; *pDevHandle is written only on success.
HRESULT KUrvOpenDevice(const char* szName, IKurvComm** pDevHandle, DRV_TYPE enumDrvType);

// Closes the link and releases it; a link whose close failed is kept, so the caller can try again.
HRESULT KUrvCloseDevice(IKurvComm* pDevHandle);

// One command and reply exchange. *pulReplyLength: the reply buffer's capacity in, the reply
// frame's length out.
HRESULT KUrvSendCommand(IKurvComm* pDevHandle, const BYTE* pbCommand, ULONG ulCommandLength, BYTE* pbReply,
                        ULONG* pulReplyLength, ULONG ulTimeoutSeconds);
