// The library's result codes: its own KV_ERR_* values, the folds that turn a Windows error number
// into result form as it crosses a layer, and the translation every export applies last.
#pragma once

#include <windows.h>

#include <cstdint>

namespace yent {

constexpr HRESULT ResultCode(uint32_t value) { return static_cast<HRESULT>(value); }

}  // namespace yent

inline constexpr HRESULT KV_ERR_OK = 0;
inline constexpr HRESULT KV_ERR_NULL_PARAM = yent::ResultCode(0x80070101);
inline constexpr HRESULT KV_ERR_NEW_OBJECT = yent::ResultCode(0x80070102);
inline constexpr HRESULT KV_ERR_BUFFER_TOO_SMALL = yent::ResultCode(0x80070103);
inline constexpr HRESULT KV_ERR_DATA_LENGTH = yent::ResultCode(0x80070104);
inline constexpr HRESULT KV_ERR_SECURITY_MODE = yent::ResultCode(0x80070107);
inline constexpr HRESULT KV_ERR_NOT_SUPPORTED = yent::ResultCode(0x80070108);
inline constexpr HRESULT KV_ERR_DEVICE_FAIL = yent::ResultCode(0x80070111);
inline constexpr HRESULT KV_ERR_DEVICE_NAME = yent::ResultCode(0x80070112);
inline constexpr HRESULT KV_ERR_NO_CONTEXT = yent::ResultCode(0x80070113);
inline constexpr HRESULT KV_ERR_ALG_ID = yent::ResultCode(0x80070114);
inline constexpr HRESULT KV_ERR_BAD_FLAG = yent::ResultCode(0x80070115);
inline constexpr HRESULT KV_ERR_KEY_TYPE = yent::ResultCode(0x80070116);
inline constexpr HRESULT KV_ERR_TARGET_ID = yent::ResultCode(0x80070117);
inline constexpr HRESULT KV_ERR_OPEN_DEVICE = yent::ResultCode(0x80070201);
inline constexpr HRESULT KV_ERR_CERT_FORMAT = yent::ResultCode(0x8007020B);
inline constexpr HRESULT KV_ERR_CONTAINER_NAME = yent::ResultCode(0x8007020C);
inline constexpr HRESULT KV_ERR_NO_MONITOR = yent::ResultCode(0x80070022);
inline constexpr HRESULT KV_ERR_LINK_TIMEOUT = yent::ResultCode(0x800005B4);
// A call that cannot wait on a thread whose own dialog is open (made from a message that dialog's
// loop dispatched): a PIN dialog asked for while the thread's PIN dialog is open, or a call that
// would reach the token whose confirmation window the thread waits in. ERROR_BUSY in result form.
inline constexpr HRESULT KV_ERR_DIALOG_BUSY = yent::ResultCode(0x800700AA);

// Token status words: 0x80000000 OR SW1SW2.
inline constexpr HRESULT KV_ERR_PIN_INCORRECT = yent::ResultCode(0x800063C0);  // OR the tries left
inline constexpr HRESULT KV_ERR_WRONG_LENGTH = yent::ResultCode(0x80006700);
inline constexpr HRESULT KV_ERR_SECURITY_STATUS = yent::ResultCode(0x80006982);
inline constexpr HRESULT KV_ERR_PIN_LOCKED = yent::ResultCode(0x80006983);
inline constexpr HRESULT KV_ERR_FILE_NO_EXISTS = yent::ResultCode(0x8000F102);
inline constexpr HRESULT KV_ERR_NO_ROOM = yent::ResultCode(0x8000F104);
inline constexpr HRESULT KV_ERR_CERT_NOT_FOUND = yent::ResultCode(0x8000F20C);
inline constexpr HRESULT KV_ERR_KEY_NOT_FOUND = yent::ResultCode(0x8000F20D);
inline constexpr HRESULT KV_ERR_WAIT_PRESS_BUTTON = yent::ResultCode(0x8000F321);
inline constexpr HRESULT KV_ERR_PRESS_BUTTON_CANCEL = yent::ResultCode(0x8000F322);
inline constexpr HRESULT KV_ERR_PRESS_BUTTON_TIMEOUT = yent::ResultCode(0x8000F323);
inline constexpr HRESULT KV_ERR_DECRYPT_PAD = yent::ResultCode(0x8000F525);
inline constexpr HRESULT KV_ERR_SECURE_MESSAGING = yent::ResultCode(0x8000F526);
inline constexpr HRESULT KV_ERR_NOT_INITIALIZED = yent::ResultCode(0x8000F530);

// The result code of a token status word other than 9000.
constexpr HRESULT StatusWordResult(uint16_t sw) { return yent::ResultCode(0x80000000u | sw); }

// The fold of the transport, the command layer, the device core and the software cryptography:
// a positive code c (a Windows error number) becomes (c AND 0xFFFF) OR 0x80070000, or OR 0xA0070000
// when bit 29 of c is set. Zero and negative codes pass unchanged.
HRESULT FoldLowerResult(HRESULT code);

// The fold of the export frame and the object model: like FoldLowerResult, but SAR_* codes (both
// bits of 0x0A000000 set) pass unchanged and bit 29 is not kept.
HRESULT FoldExportResult(HRESULT code);

// The thread's last Windows error in result form (lower fold). A failed platform call is a
// failure even when it left no error number: a last error of 0 gives E_FAIL.
HRESULT LastErrorResult();

// Turns an internal result into the code an export returns, and traces the translation.
ULONG ConvertResultToSAR(HRESULT result);
