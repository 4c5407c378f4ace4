// One open token: its name, its device handle record with the open link, the six command
// objects that build its commands, and the machine-wide named mutex that serialises its use by
// every thread of every process. CYentContext (the button-token family) is the one that is built.
#pragma once

#include <windows.h>

#include <cstddef>
#include <memory>

#include "apdu/APDUChip.h"
#include "apdu/APDUContainer.h"
#include "apdu/APDUCrypto.h"
#include "apdu/APDUFile.h"
#include "apdu/APDUKey.h"
#include "apdu/APDUPin.h"
#include "apdu/DeviceInfo.h"
#include "common/Trace.h"
#include "transport/KurvComm.h"
#include "transport/OwnedHandle.h"

// How long an operation waits for another user of the token to let it go.
inline constexpr DWORD KV_DEV_MUTEX_WAIT_MS = 60000;

// A mutex wait that ran out: the standard result value of an expired time-out, which the
// translation of the exports turns into SAR_TIMEOUTERR.
inline constexpr HRESULT KV_ERR_MUTEX_TIMEOUT = SCARD_E_TIMEOUT;

inline constexpr size_t KV_DEV_NAME_SIZE = 260;
// "Global\" and the device name with its NUL.
inline constexpr size_t KV_DEV_MUTEX_NAME_SIZE = 128;

// Enumeration works in a buffer of this size.
inline constexpr ULONG KV_ENUM_BUFFER_SIZE = 4160;

class CDeviceContext {
public:
    CDeviceContext();
    virtual ~CDeviceContext();

    CDeviceContext(const CDeviceContext&) = delete;
    CDeviceContext& operator=(const CDeviceContext&) = delete;

    // Creates the device handle record and the six command objects.
    virtual HRESULT Initialize();

    // Lists the device names of one driver type and product id; pszDevNames NULL: size query.
    static HRESULT Enum(DRV_TYPE enumDrvType, WORD wProductId, char* pszDevNames, ULONG* pnSize);

    // Builds the record and commands, takes the device name out of the path, creates the mutex
    // and opens the link.
    HRESULT Open(const char* pszDevName, DRV_TYPE enumDrvType);
    // Under the mutex closes the link; then releases and closes the mutex handle.
    HRESULT Close();

    HRESULT CreateDevMutex();
    // Waits for the mutex; refused at once with KV_ERR_DIALOG_BUSY on a thread that waits in a
    // confirmation window of this token (ConfirmationWait).
    HRESULT WaitDevMutex();
    // Releases one hold of the mutex; refused the same way inside such a window, whose export
    // still needs the hold it took.
    HRESULT ReleaseDevMutex();

    // While alive, the calling thread waits in a confirmation window of the context's token, whose
    // worker drives the token meanwhile. The window's loop dispatches the thread's own messages; a
    // call one of them makes would own the token's mutex at once (it is recursive for its owner)
    // and send its commands between the worker's, so WaitDevMutex refuses it. The token is known
    // by its mutex's name: another connection to it is refused too, while another token serves the
    // thread as before. Scopes nest; a null context refuses nothing.
    class ConfirmationWait {
    public:
        explicit ConfirmationWait(const CDeviceContext* context);
        ~ConfirmationWait();
        ConfirmationWait(const ConfirmationWait&) = delete;
        ConfirmationWait& operator=(const ConfirmationWait&) = delete;

        // Whether this scope or one outside it waits on the token of that name.
        bool Covers(const char* szDevName) const;

    private:
        const char* m_szDevName;
        const ConfirmationWait* m_outer;
    };

    // Makes sure the token has a session key: keeps one it still accepts unless bForce, else
    // sets up a new one.
    HRESULT SetSessionKey(BOOL bForce);

    // An information line of an object's life (constructor, destructor, log result).
    template <class... Args>
    static void TraceInfo(const wchar_t* format, Args... args)
    {
        yent::trace::ObjectLife(L"CDeviceContext::TraceInfo", format, args...);
    }

    CAPDUChip* GetAPDUChip() const { return m_pApduChip.get(); }
    CAPDUContainer* GetAPDUContainer() const { return m_pApduContainer.get(); }
    CAPDUCrypto* GetAPDUCrypto() const { return m_pApduCrypto.get(); }
    CAPDUFile* GetAPDUFile() const { return m_pApduFile.get(); }
    CAPDUKey* GetAPDUKey() const { return m_pApduKey.get(); }
    CAPDUPin* GetAPDUPin() const { return m_pApduPin.get(); }
    CDeviceInfo* GetDeviceHandle() const { return m_pDevieHandle.get(); }
    const char* GetDeviceName() const { return m_szDevName; }

protected:
    // The objects of one context, created together and stored together.
    struct Parts {
        std::unique_ptr<CDeviceInfo> record;
        std::unique_ptr<CAPDUChip> chip;
        std::unique_ptr<CAPDUContainer> container;
        std::unique_ptr<CAPDUCrypto> crypto;
        std::unique_ptr<CAPDUFile> file;
        std::unique_ptr<CAPDUKey> key;
        std::unique_ptr<CAPDUPin> pin;
    };
    void Adopt(Parts parts);
    template <class Chip, class Pin>
    HRESULT InitializeParts();

private:
    void ReleaseParts();
    // Whether the calling thread waits in a confirmation window of this token (ConfirmationWait).
    bool InsideConfirmation() const;

    OwnedHandle m_hMutexHandle;
    char m_szDevName[KV_DEV_NAME_SIZE] = {};
    std::unique_ptr<CDeviceInfo> m_pDevieHandle;
    std::unique_ptr<CAPDUChip> m_pApduChip;
    std::unique_ptr<CAPDUContainer> m_pApduContainer;
    std::unique_ptr<CAPDUCrypto> m_pApduCrypto;
    std::unique_ptr<CAPDUFile> m_pApduFile;
    std::unique_ptr<CAPDUKey> m_pApduKey;
    std::unique_ptr<CAPDUPin> m_pApduPin;
};

// The context of the button-token family: its chip and PIN command objects are the button
// token's variants.
class CYentContext : public CDeviceContext {
public:
    CYentContext();
    ~CYentContext() override;

    HRESULT Initialize() override;
};
