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

constexpr uint32_t kTriesMask = 0xFu;
// Two entries of the table with no name of their own: a bare 0x105, which no library code
// carries, and the token status F10E.
constexpr uint32_t kBareModulusLength = 0x105u;
constexpr uint32_t kTokenStatusF10E = 0x8000F10Eu;

// A code as the table sees it. The library's own Windows-form codes arrive unwrapped to their
// bare number, as callers also pass them.
constexpr uint32_t Value(HRESULT code) { return static_cast<uint32_t>(code); }
constexpr uint32_t Bare(HRESULT code) { return static_cast<uint32_t>(code) & kWin32Number; }

bool IsSarCode(uint32_t c) { return (c & kSarBits) == kSarBits; }

// The table of named codes, looked up after the unwrap; 0 when the code has no entry.
ULONG NamedResult(uint32_t r)
{
    switch (r) {
        case ERROR_NOT_ENOUGH_MEMORY:
            return SAR_MEMORYERR;
        case ERROR_INVALID_PARAMETER:
        case Bare(KV_ERR_NULL_PARAM):
            return SAR_INVALIDPARAMERR;
        case Bare(KV_ERR_NEW_OBJECT):
            return SAR_MEMORYERR;
        case Bare(KV_ERR_BUFFER_TOO_SMALL):
            return SAR_BUFFER_TOO_SMALL;
        case Bare(KV_ERR_DATA_LENGTH):
            return SAR_INDATALENERR;
        case kBareModulusLength:
            return SAR_MODULUSLENERR;
        case Bare(KV_ERR_NOT_SUPPORTED):
            return SAR_NOTSUPPORTYETERR;
        case Bare(KV_ERR_DEVICE_NAME):
            return SAR_NAMELENERR;
        case Bare(KV_ERR_NO_CONTEXT):
            return SAR_INVALIDHANDLEERR;
        case Bare(KV_ERR_ALG_ID):
            return SAR_KEYINFOTYPEERR;
        case Bare(KV_ERR_BAD_FLAG):
            return SAR_FAIL;
        case Bare(KV_ERR_KEY_TYPE):
            return SAR_KEYUSAGEERR;
        case Bare(KV_ERR_CERT_FORMAT):
            return SAR_FILEERR;
        case Value(E_FAIL):
            return SAR_FAIL;
        case Value(KV_ERR_SECURITY_STATUS):
            return SAR_USER_NOT_LOGGED_IN;
        case Value(KV_ERR_PIN_LOCKED):
            return SAR_PIN_LOCKED;
        case Value(KV_ERR_FILE_NO_EXISTS):
            return SAR_FILE_NOT_EXIST;
        case Value(KV_ERR_NO_ROOM):
            return SAR_NO_ROOM;
        case kTokenStatusF10E:
            return SAR_FAIL;
        case Value(KV_ERR_CERT_NOT_FOUND):
            return SAR_CERTNOTFOUNTERR;
        case Value(KV_ERR_KEY_NOT_FOUND):
            return SAR_KEYNOTFOUNTERR;
        case Value(KV_ERR_PRESS_BUTTON_TIMEOUT):
        case Value(SCARD_E_TIMEOUT):
            return SAR_TIMEOUTERR;
        case Value(KV_ERR_DECRYPT_PAD):
            return SAR_DECRYPTPADERR;
        case Value(KV_ERR_NOT_INITIALIZED):
            return SAR_NOTINITIALIZEERR;
        case Value(SCARD_W_CANCELLED_BY_USER):
            return SAR_FAIL;
        case Value(KV_ERR_PIN_INCORRECT):
            return SAR_PIN_LOCKED;  // no tries left
        default:
            break;
    }
    const uint32_t pinIncorrect = Value(KV_ERR_PIN_INCORRECT);
    if (r > pinIncorrect && r <= (pinIncorrect | kTriesMask)) return SAR_PIN_INCORRECT;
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
