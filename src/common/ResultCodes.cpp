#include "common/ResultCodes.h"

#include "common/Trace.h"
#include "skf.h"

namespace {

constexpr uint32_t kWin32Facility = 0x80070000u;  // FACILITY_WIN32 failure in result form
constexpr uint32_t kKeepBit29 = 0x20000000u;
constexpr uint32_t kWin32Number = 0x0000FFFFu;
constexpr uint32_t kSarBits = 0x0A000000u;
constexpr uint32_t kSecurityFamily = 0x80090000u;  // NTE_* and the other security results
constexpr uint32_t kUnnamedFailure = 0xAA000000u;

constexpr uint32_t kPinIncorrect = 0x800063C0u;

bool IsSarCode(uint32_t c) { return (c & kSarBits) == kSarBits; }

// The table of named codes, looked up after the unwrap; 0 when the code has no entry.
ULONG NamedResult(uint32_t r)
{
    switch (r) {
        case ERROR_NOT_ENOUGH_MEMORY:
            return SAR_MEMORYERR;
        case ERROR_INVALID_PARAMETER:
            return SAR_INVALIDPARAMERR;
        case 0x101:
            return SAR_INVALIDPARAMERR;  // KV_ERR_NULL_PARAM
        case 0x102:
            return SAR_MEMORYERR;  // KV_ERR_NEW_OBJECT
        case 0x103:
            return SAR_BUFFER_TOO_SMALL;  // KV_ERR_BUFFER_TOO_SMALL
        case 0x104:
            return SAR_INDATALENERR;  // KV_ERR_DATA_LENGTH
        case 0x105:
            return SAR_MODULUSLENERR;
        case 0x108:
            return SAR_NOTSUPPORTYETERR;  // KV_ERR_NOT_SUPPORTED
        case 0x112:
            return SAR_NAMELENERR;  // KV_ERR_DEVICE_NAME
        case 0x113:
            return SAR_INVALIDHANDLEERR;  // KV_ERR_NO_CONTEXT
        case 0x114:
            return SAR_KEYINFOTYPEERR;  // KV_ERR_ALG_ID
        case 0x115:
            return SAR_FAIL;  // KV_ERR_BAD_FLAG
        case 0x116:
            return SAR_KEYUSAGEERR;  // KV_ERR_KEY_TYPE
        case 0x20B:
            return SAR_FILEERR;  // KV_ERR_CERT_FORMAT
        case 0x80004005u:
            return SAR_FAIL;  // E_FAIL
        case 0x80006982u:
            return SAR_USER_NOT_LOGGED_IN;
        case 0x80006983u:
            return SAR_PIN_LOCKED;
        case 0x8000F102u:
            return SAR_FILE_NOT_EXIST;
        case 0x8000F104u:
            return SAR_NO_ROOM;
        case 0x8000F10Eu:
            return SAR_FAIL;
        case 0x8000F20Cu:
            return SAR_CERTNOTFOUNTERR;
        case 0x8000F20Du:
            return SAR_KEYNOTFOUNTERR;
        case 0x8000F323u:
            return SAR_TIMEOUTERR;
        case 0x8010000Au:
            return SAR_TIMEOUTERR;  // SCARD_E_TIMEOUT
        case 0x8000F525u:
            return SAR_DECRYPTPADERR;
        case 0x8000F530u:
            return SAR_NOTINITIALIZEERR;
        case 0x8010006Eu:
            return SAR_FAIL;  // SCARD_W_CANCELLED_BY_USER
        case kPinIncorrect:
            return SAR_PIN_LOCKED;  // no tries left
        default:
            break;
    }
    if (r > kPinIncorrect && r <= (kPinIncorrect | 0xF)) return SAR_PIN_INCORRECT;
    return 0;
}

HRESULT Fold(HRESULT code, bool keepBit29)
{
    const auto c = static_cast<uint32_t>(code);
    if (code <= 0) return code;
    const uint32_t base = (keepBit29 && (c & kKeepBit29)) ? (kWin32Facility | kKeepBit29) : kWin32Facility;
    return static_cast<HRESULT>((c & kWin32Number) | base);
}

}  // namespace

HRESULT FoldLowerResult(HRESULT code) { return Fold(code, true); }

HRESULT FoldExportResult(HRESULT code)
{
    if (code > 0 && IsSarCode(static_cast<uint32_t>(code))) return code;
    return Fold(code, false);
}

HRESULT LastErrorResult()
{
    const DWORD error = GetLastError();
    return error == ERROR_SUCCESS ? E_FAIL : FoldLowerResult(static_cast<HRESULT>(error));
}

ULONG ConvertResultToSAR(HRESULT result)
{
    auto r = static_cast<uint32_t>(result);
    bool failed = result < 0;
    if ((r & kWin32Facility) == kWin32Facility) r &= (kKeepBit29 | kWin32Number);

    ULONG converted = r;
    if (failed && r == 0) {
        // A failure whose number is 0 (0x80070000) must not come out as success.
        converted = SAR_FAIL;
    } else if (const ULONG named = NamedResult(r); named != 0) {
        converted = named;
    } else if ((r & kSecurityFamily) == kSecurityFamily) {
        converted = SAR_FAIL;
    } else if (static_cast<int32_t>(r) < 0) {
        converted = kUnnamedFailure | (r & kWin32Number);
    }

    if (converted != r) yent::trace::TraceTranslation(r, converted);
    return converted;
}
