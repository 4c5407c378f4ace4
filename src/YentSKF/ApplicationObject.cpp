// The application object: its PIN operations and its containers. The data objects are in
// ApplicationObjectFiles.cpp.
#include "YentSKF/ApplicationObject.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "YentSKF/ContainerObject.h"
#include "common/Steps.h"

namespace {

constexpr HRESULT kPinIncorrectMask = yent::ResultCode(0xFFFFFFF0);
constexpr ULONG kTriesMask = 0x0F;
constexpr char kSingleCertSuffix[] = "#2";
constexpr size_t kSingleCertSuffixLength = sizeof kSingleCertSuffix - 1;

// A wrong PIN (token status 63Cn) gives the tries left and the interface's code; success gives 0
// tries to report; any other result passes unchanged and leaves the count alone.
HRESULT ApplyRetryCount(HRESULT hResult, ULONG* pulRetryCount)
{
    hResult = FoldExportResult(hResult);
    if (hResult == SAR_OK) {
        *pulRetryCount = 0;
    } else if ((hResult & kPinIncorrectMask) == KV_ERR_PIN_INCORRECT) {
        const ULONG triesLeft = static_cast<ULONG>(hResult) & kTriesMask;
        *pulRetryCount = triesLeft;
        hResult = triesLeft == 0 ? SAR_PIN_LOCKED : SAR_PIN_INCORRECT;
    }
    return hResult;
}

enum class CharClass { Digit, Letter, Symbol, Other };

CharClass ClassOf(unsigned char c)
{
    if (c >= '0' && c <= '9') return CharClass::Digit;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return CharClass::Letter;
    if (c >= '!' && c <= '~') return CharClass::Symbol;
    return CharClass::Other;
}

// The rule for a new PIN, "^(?!\d+$)(?![a-zA-Z]+$)(?![!-/:-@[-`{-~]+$)[!-~]+$": printable ASCII
// without blanks, mixing at least two of digits, letters and the other printable characters.
bool IsStrongPin(const char* pszPin)
{
    if (*pszPin == '\0') return false;
    const CharClass first = ClassOf(static_cast<unsigned char>(*pszPin));
    bool mixed = false;
    for (const char* p = pszPin; *p != '\0'; ++p) {
        const CharClass c = ClassOf(static_cast<unsigned char>(*p));
        if (c == CharClass::Other) return false;
        mixed = mixed || c != first;
    }
    return mixed;
}

}  // namespace

CApplicationObject::CApplicationObject(CDeviceContext* pDeviceContext) : CDialogObject(pDeviceContext)
{
    CDeviceContext::TraceInfo(L"CApplicationObject: Constructor");
}

CApplicationObject::~CApplicationObject() { CDeviceContext::TraceInfo(L"CApplicationObject: Destructor"); }

void CApplicationObject::SetAppName(const char* pszAppName)
{
    std::memset(m_szAppName, 0, sizeof m_szAppName);
    std::memcpy(m_szAppName, pszAppName, strnlen(pszAppName, sizeof m_szAppName - 1));
}

HRESULT CApplicationObject::VerifyPIN(ULONG ulPINType, const char* pszPinBuf, ULONG* pulRetryCount)
{
    const yent::trace::Operation operationScope;
    SAR_REQUIRE(pszPinBuf);
    SAR_REQUIRE(pulRetryCount);
    // The comparison ends at the end of a shorter PIN: it never reads beyond the caller's string.
    if (ulPINType == USER_TYPE && std::strncmp(pszPinBuf, PIN_DIALOG_MARKER, PIN_DIALOG_MARKER_LEN) == 0) {
        SAR_STEP("CheckUserPIN", ApplyRetryCount(CheckUserPIN(TRUE), pulRetryCount));
        return SAR_OK;
    }
    const size_t length = strnlen(pszPinBuf, MAX_PIN_SIZE + 1);
    SAR_FAIL_IF(length < MIN_PIN_SIZE || length > MAX_PIN_SIZE, "CHECK PIN length", SAR_INDATALENERR);
    SAR_STEP("VerifyAndProtectPIN",
             ApplyRetryCount(VerifyAndProtectPIN(static_cast<ULONG>(length), ulPINType, this, pszPinBuf),
                             pulRetryCount));
    return SAR_OK;
}

HRESULT CApplicationObject::ChangePIN(ULONG ulPINType, const char* pszOldPin, const char* pszNewPin,
                                      ULONG* pulRetryCount)
{
    const yent::trace::Operation operationScope;
    SAR_REQUIRE(pszOldPin);
    SAR_REQUIRE(pszNewPin);
    SAR_REQUIRE(pulRetryCount);
    SAR_FAIL_IF(std::strcmp(pszOldPin, pszNewPin) == 0, "CHECK old PIN != new PIN", SAR_PIN_INVALID);
    SAR_FAIL_IF(!IsStrongPin(pszNewPin), "CHECK new PIN rule", SAR_PIN_INVALID);
    // The operator refuses a PIN longer than its command can carry, before any command.
    SKF_CALLBACK_CONTEXT context = {0, this};
    SAR_STEP("ChangePIN", ApplyRetryCount(CYentOperator::ChangePIN(static_cast<BYTE>(ulPINType), pszOldPin,
                                                                   std::strlen(pszOldPin), pszNewPin,
                                                                   std::strlen(pszNewPin), &context),
                                          pulRetryCount));
    return SAR_OK;
}

HRESULT CApplicationObject::UnlockPIN(LPSTR /*szAdminPIN*/, LPSTR /*szNewUserPIN*/, ULONG* /*pulRetryCount*/)
{
    return SAR_NOTSUPPORTYETERR;
}

HRESULT CApplicationObject::GetPINStatus(ULONG ulPINType, ULONG* pulMaxRetryCount, ULONG* pulRemainRetryCount,
                                         BOOL* pbDefaultPin)
{
    const yent::trace::Operation operationScope;
    BYTE maxTries = 0;
    BYTE remainTries = 0;
    BYTE defaultPin = 0;
    BYTE fourth = 0;
    SAR_STEP("GetPINStatus", CYentOperator::GetPINStatus(static_cast<BYTE>(ulPINType), &remainTries, &fourth,
                                                         &defaultPin, &maxTries));
    if (pulMaxRetryCount) *pulMaxRetryCount = maxTries;
    if (pulRemainRetryCount) *pulRemainRetryCount = remainTries;
    if (pbDefaultPin) *pbDefaultPin = defaultPin;
    return SAR_OK;
}

HRESULT CApplicationObject::ClearAuthCode()
{
    const yent::trace::Operation operationScope;
    SAR_STEP("ClearAuthCode", CYentOperator::ClearAuthCode());
    return SAR_OK;
}

HRESULT CApplicationObject::EnumContainer(char* pszContainerNames, ULONG* pulNamesSize)
{
    const yent::trace::Operation operationScope;
    SAR_REQUIRE(pulNamesSize);
    ULONG size = 0;
    const HRESULT outcome = FoldExportResult(CYentOperator::EnumContainer(nullptr, &size, 0));
    if (outcome != SAR_OK) *pulNamesSize = 0;
    SAR_STEP("EnumContainer", outcome);
    const ULONG capacity = *pulNamesSize;
    *pulNamesSize = size;
    if (!pszContainerNames || size == 0) return SAR_OK;
    SAR_FAIL_IF(capacity < size, "CHECK *pulNamesSize", SAR_BUFFER_TOO_SMALL);
    std::unique_ptr<char[]> names(new (std::nothrow) char[size]());
    SAR_FAIL_IF(!names, "new char[]", E_OUTOFMEMORY);
    ULONG listed = size;
    SAR_STEP("EnumContainer", CYentOperator::EnumContainer(names.get(), &listed, 0));
    std::memcpy(pszContainerNames, names.get(), size);
    return SAR_OK;
}

HRESULT CApplicationObject::CreateContainer(const char* szContainerName, HCONTAINER* phContainer)
{
    const yent::trace::Operation operationScope;
    SAR_REQUIRE(szContainerName);
    SAR_REQUIRE(phContainer);
    std::string name(szContainerName);
    const bool singleCert = name.size() >= kSingleCertSuffixLength && name.ends_with(kSingleCertSuffix);
    if (singleCert) name.resize(name.size() - kSingleCertSuffixLength);
    SAR_STEP("CreateContainer", CYentOperator::CreateContainer(name.c_str()));
    // A container that was created but cannot be opened stays on the token.
    HCONTAINER opened = nullptr;
    SAR_STEP("OpenContainer", OpenContainer(name.c_str(), &opened));
    if (singleCert) static_cast<CContainerObject*>(opened)->SetSingleCert();
    *phContainer = opened;
    return SAR_OK;
}

HRESULT CApplicationObject::DeleteContainer(const char* szContainerName)
{
    const yent::trace::Operation operationScope;
    SAR_STEP("DeleteContainer", CYentOperator::DeleteContainer(szContainerName));
    return SAR_OK;
}

HRESULT CApplicationObject::OpenContainer(const char* szContainerName, HCONTAINER* phContainer)
{
    const yent::trace::Operation operationScope;
    SAR_FAIL_IF(!m_pDeviceContext, "CHECK m_pDeviceContext", SAR_INVALIDHANDLEERR);
    SAR_REQUIRE(szContainerName);
    SAR_REQUIRE(phContainer);
    const size_t length = strnlen(szContainerName, KV_CTNR_NAME_LENGTH + 1);
    SAR_FAIL_IF(length > KV_CTNR_NAME_LENGTH, "CHECK container name length", SAR_NAMELENERR);
    std::unique_ptr<CContainerObject> container(new (std::nothrow) CContainerObject(m_pDeviceContext));
    SAR_FAIL_IF(!container, "new CContainerObject", SAR_MEMORYERR);
    KV_CONTAINER record = {};
    std::memcpy(record.Name, szContainerName, length);
    SAR_STEP("ReadContainer", container->ReadContainer(&record, FALSE));
    container->SetContainerName(szContainerName);
    *phContainer = container.release();
    return SAR_OK;
}
