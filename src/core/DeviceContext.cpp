#include "core/DeviceContext.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>

#include "apdu/APDUChipYent.h"
#include "apdu/APDUPinYent.h"
#include "common/Steps.h"
#include "transport/KurvTransport.h"

namespace {

// What the mutex's one access entry grants the World group: waiting for it and releasing it.
constexpr DWORD kMutexWorldAccess = SYNCHRONIZE | MUTEX_MODIFY_STATE;

// The markers between which a device path carries the device name.
struct NameRule {
    const char* anchor;  // the name begins after the first "#" that follows this
    const char* end;     // and ends at the first of this after its beginning
};

constexpr NameRule kMassStorageRule = {"rev_", "#"};
constexpr NameRule kHidRule = {"pid_", "&0000"};
constexpr NameRule kWinUsbRule = {"pid_", "#"};

// The innermost confirmation window the thread waits in; through it, the ones outside it.
thread_local const CDeviceContext::ConfirmationWait* t_confirmationWait = nullptr;

// The name between the markers of rule, or an empty view when a marker is missing.
std::string_view NameBetween(std::string_view path, const NameRule& rule)
{
    const size_t anchor = path.find(rule.anchor);
    if (anchor == std::string_view::npos) return {};
    const size_t hash = path.find('#', anchor);
    if (hash == std::string_view::npos) return {};
    const size_t begin = hash + 1;
    const size_t end = path.find(rule.end, begin);
    if (end == std::string_view::npos) return {};
    return path.substr(begin, end - begin);
}

// The device name a path of the driver type carries (empty when a marker is missing), or none
// for a driver type that has no rule.
std::optional<std::string_view> DeviceNameIn(const char* path, DRV_TYPE drvType)
{
    switch (drvType) {
        case DRV_TYPE_MASS_STORAGE:
            return NameBetween(path, kMassStorageRule);
        case DRV_TYPE_HID:
            return NameBetween(path, kHidRule);
        case DRV_TYPE_WINUSB:
            return NameBetween(path, kWinUsbRule);
        case DRV_TYPE_CCID:
            return std::string_view(path);
        default:
            return std::nullopt;
    }
}

}  // namespace

CDeviceContext::CDeviceContext() { TraceInfo(L"CDeviceContext: Constructor"); }

CDeviceContext::~CDeviceContext()
{
    ReleaseParts();
    TraceInfo(L"CDeviceContext: Destructor");
}

// Commands first, then the record with the link it may still hold, then the mutex.
void CDeviceContext::ReleaseParts()
{
    m_pApduChip.reset();
    m_pApduContainer.reset();
    m_pApduCrypto.reset();
    m_pApduFile.reset();
    m_pApduKey.reset();
    m_pApduPin.reset();
    if (m_pDevieHandle) {
        if (IKurvComm* link = m_pDevieHandle->GetHandle()) {
            KUrvCloseDevice(link);
            m_pDevieHandle->SetHandle(nullptr);
        }
        m_pDevieHandle.reset();
    }
    m_hMutexHandle.Reset();
}

void CDeviceContext::Adopt(Parts parts)
{
    m_pDevieHandle = std::move(parts.record);
    m_pApduChip = std::move(parts.chip);
    m_pApduContainer = std::move(parts.container);
    m_pApduCrypto = std::move(parts.crypto);
    m_pApduFile = std::move(parts.file);
    m_pApduKey = std::move(parts.key);
    m_pApduPin = std::move(parts.pin);
}

// The one body of both contexts' Initialize, which differ only in their chip and PIN command
// variants. The record and the six command objects are stored only when all exist.
template <class Chip, class Pin>
HRESULT CDeviceContext::InitializeParts()
{
    Parts parts;
    parts.record.reset(new (std::nothrow) KV_DEVICE_HANDLE());
    KV_FAIL_IF(!parts.record, "new KV_DEVICE_HANDLE", KV_ERR_NEW_OBJECT);
    CDeviceInfo* record = parts.record.get();
    parts.chip.reset(new (std::nothrow) Chip(record));
    parts.container.reset(new (std::nothrow) CAPDUContainer(record));
    parts.crypto.reset(new (std::nothrow) CAPDUCrypto(record));
    parts.file.reset(new (std::nothrow) CAPDUFile(record));
    parts.key.reset(new (std::nothrow) CAPDUKey(record));
    parts.pin.reset(new (std::nothrow) Pin(record));
    const bool complete =
        parts.chip && parts.container && parts.crypto && parts.file && parts.key && parts.pin;
    KV_FAIL_IF(!complete, "new command objects", KV_ERR_NEW_OBJECT);
    Adopt(std::move(parts));
    return KV_ERR_OK;
}

// The plain family's objects; never reached, since only the button-token context is built.
HRESULT CDeviceContext::Initialize()
{
    const yent::trace::Operation operationScope;
    return InitializeParts<CAPDUChip, CAPDUPin>();
}

HRESULT CDeviceContext::Enum(DRV_TYPE enumDrvType, WORD wProductId, char* pszDevNames, ULONG* pnSize)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pnSize, KV_ERR_NULL_PARAM);
    char names[KV_ENUM_BUFFER_SIZE] = {};
    ULONG size = sizeof names;
    const HRESULT hResult = FoldLowerResult(KUrvEnumDevice(enumDrvType, wProductId, names, &size));
    if (hResult != KV_ERR_OK) {
        *pnSize = size;
        KV_FAIL("KUrvEnumDevice", "KV_ERR_OK != hResult", hResult);
    }
    const ULONG capacity = *pnSize;
    *pnSize = size;
    if (!pszDevNames) return KV_ERR_OK;
    KV_FAIL_IF(capacity < size, "CHECK *pnSize", KV_ERR_BUFFER_TOO_SMALL);
    std::memcpy(pszDevNames, names, size);
    return KV_ERR_OK;
}

HRESULT CDeviceContext::Open(const char* pszDevName, DRV_TYPE enumDrvType)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pszDevName, KV_ERR_NULL_PARAM);
    KV_STEP("Initialize", Initialize());
    const std::optional<std::string_view> name = DeviceNameIn(pszDevName, enumDrvType);
    KV_FAIL_IF(!name, "CHECK enumDrvType", KV_ERR_DEVICE_FAIL);
    KV_FAIL_IF(name->empty() && enumDrvType != DRV_TYPE_CCID, "CHECK device name markers",
               KV_ERR_DEVICE_NAME);
    KV_FAIL_IF(name->size() >= sizeof m_szDevName, "CHECK device name length", KV_ERR_DEVICE_NAME);
    std::memcpy(m_szDevName, name->data(), name->size());
    m_szDevName[name->size()] = '\0';
    KV_STEP("CreateDevMutex", CreateDevMutex());
    IKurvComm* link = nullptr;
    KV_STEP("KUrvOpenDevice", KUrvOpenDevice(pszDevName, &link, enumDrvType));
    if (!m_pDevieHandle) {
        KUrvCloseDevice(link);
        KV_FAIL("CHECK m_pDevieHandle", "!m_pDevieHandle", KV_ERR_NO_CONTEXT);
    }
    m_pDevieHandle->SetHandle(link);
    return KV_ERR_OK;
}

HRESULT CDeviceContext::CreateDevMutex()
{
    const yent::trace::Operation operationScope;
    // One access entry for the World group, so that every process of every logon session that
    // uses the token can wait for the mutex and release it.
    BYTE worldSid[SECURITY_MAX_SID_SIZE] = {};
    DWORD sidSize = sizeof worldSid;
    KV_WIN_CALL("CreateWellKnownSid", CreateWellKnownSid(WinWorldSid, nullptr, worldSid, &sidSize));
    alignas(DWORD) BYTE aclBuffer[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE] = {};
    auto* acl = reinterpret_cast<PACL>(aclBuffer);
    KV_WIN_CALL("InitializeAcl", InitializeAcl(acl, sizeof aclBuffer, ACL_REVISION));
    KV_WIN_CALL("AddAccessAllowedAce", AddAccessAllowedAce(acl, ACL_REVISION, kMutexWorldAccess, worldSid));
    SECURITY_DESCRIPTOR descriptor = {};
    KV_WIN_CALL("InitializeSecurityDescriptor",
                InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    KV_WIN_CALL("SetSecurityDescriptorDacl", SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE));
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, &descriptor, FALSE};

    char mutexName[KV_DEV_MUTEX_NAME_SIZE] = {};
    const int nameLength = std::snprintf(mutexName, sizeof mutexName, "Global\\%s", m_szDevName);
    KV_FAIL_IF(nameLength < 0 || static_cast<size_t>(nameLength) >= sizeof mutexName,
               "CHECK mutex name length", KV_ERR_DEVICE_NAME);

    HANDLE mutex = CreateMutexA(&attributes, FALSE, mutexName);
    if (!mutex && GetLastError() == ERROR_ACCESS_DENIED) {
        // Created by a process that may give others no more than the entry above.
        mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, mutexName);
        KV_FAIL_IF(!mutex, "OpenMutexA", LastErrorResult());
    }
    KV_FAIL_IF(!mutex, "CreateMutexA", LastErrorResult());
    m_hMutexHandle = OwnedHandle(mutex);
    return KV_ERR_OK;
}

CDeviceContext::ConfirmationWait::ConfirmationWait(const CDeviceContext* context)
    : m_szDevName(context ? context->m_szDevName : nullptr), m_outer(t_confirmationWait)
{
    t_confirmationWait = this;
}

CDeviceContext::ConfirmationWait::~ConfirmationWait() { t_confirmationWait = m_outer; }

bool CDeviceContext::ConfirmationWait::Covers(const char* szDevName) const
{
    for (const ConfirmationWait* wait = this; wait; wait = wait->m_outer) {
        if (wait->m_szDevName && std::strcmp(wait->m_szDevName, szDevName) == 0) return true;
    }
    return false;
}

bool CDeviceContext::InsideConfirmation() const
{
    // Only this thread sets its own scopes, so the test cannot race with another window.
    return t_confirmationWait && t_confirmationWait->Covers(m_szDevName);
}

HRESULT CDeviceContext::WaitDevMutex()
{
    const yent::trace::Operation operationScope;
    KV_FAIL_IF(InsideConfirmation(), "CHECK ConfirmationWait", KV_ERR_DIALOG_BUSY);
    const DWORD dwWaitResult = WaitForSingleObject(m_hMutexHandle.Get(), KV_DEV_MUTEX_WAIT_MS);
    KV_FAIL_IF(WAIT_FAILED == dwWaitResult, "WaitForSingleObject", LastErrorResult());
    KV_FAIL_IF(WAIT_TIMEOUT == dwWaitResult, "WaitForSingleObject", KV_ERR_MUTEX_TIMEOUT);
    // WAIT_ABANDONED: the previous owner ended without releasing; this thread owns it now.
    return KV_ERR_OK;
}

HRESULT CDeviceContext::ReleaseDevMutex()
{
    const yent::trace::Operation operationScope;
    // The thread's one hold that the window leaves is the one its export took around the window:
    // given away, another thread would send its commands between the worker's.
    KV_FAIL_IF(InsideConfirmation(), "CHECK ConfirmationWait", KV_ERR_DIALOG_BUSY);
    const BOOL hResult = ReleaseMutex(m_hMutexHandle.Get());
    KV_FAIL_IF(!hResult, "ReleaseMutex", LastErrorResult());
    return KV_ERR_OK;
}

// After a successful wait every path releases the mutex before it returns.
HRESULT CDeviceContext::Close()
{
    const yent::trace::Operation operationScope;
    KV_STEP("WaitDevMutex", WaitDevMutex());
    const HRESULT closed = [&]() -> HRESULT {
        KV_FAIL_IF(!m_pDevieHandle || !m_pDevieHandle->GetHandle(), "CHECK link", KV_ERR_NO_CONTEXT);
        KV_STEP("KUrvCloseDevice", KUrvCloseDevice(m_pDevieHandle->GetHandle()));
        m_pDevieHandle->SetHandle(nullptr);
        return KV_ERR_OK;
    }();
    const HRESULT released = ReleaseDevMutex();
    if (closed != KV_ERR_OK) return closed;
    if (released != KV_ERR_OK) return released;
    m_hMutexHandle.Reset();
    return KV_ERR_OK;
}

CYentContext::CYentContext() { TraceInfo(L"CYentContext: Constructor"); }

CYentContext::~CYentContext() { TraceInfo(L"CYentContext: Destructor"); }

// All seven objects or none: a context whose creation failed keeps no half of them.
HRESULT CYentContext::Initialize()
{
    const yent::trace::Operation operationScope;
    return InitializeParts<CAPDUChipYent, CAPDUPinYent>();
}
