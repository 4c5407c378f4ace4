// The token's lock across threads: while one thread holds SKF_LockDev, every export that takes the
// token's mutex waits in that wait, having sent nothing to the token, and completes after the
// unlock. Decided by events, not by time: the DLL's wait for the mutex is watched through its
// import table. And within the thread that waits in a button token's confirmation window: a call
// made from a message that the window's loop dispatched is refused without reaching the token.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DllProbes.h"
#include "TokenRig.h"
#include "Witness.h"

namespace yent::test {
namespace {

// One export called from another thread while the test's thread holds the lock.
struct LockedCall {
    const char* name;
    std::function<ULONG()> call;
    ULONG expected = SAR_OK;
    bool reachesToken = true;            // false: its work is the host's, or nothing
    std::function<void()> prepare = {};  // on the test's thread, before the lock
};

// Owns the two events of one locked call.
struct CallEvents {
    CallEvents()
        : blocked(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          done(CreateEventW(nullptr, TRUE, FALSE, nullptr))
    {}
    ~CallEvents()
    {
        CloseHandle(blocked);
        CloseHandle(done);
    }
    CallEvents(const CallEvents&) = delete;
    CallEvents& operator=(const CallEvents&) = delete;
    HANDLE blocked;
    HANDLE done;
};

constexpr DWORD kGiveUpMs = 60000;  // only a broken export ever gets near it

class Locks : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dll.Complete());
        ASSERT_EQ(WatchMutexWaits(dll.module), 3u);
        ASSERT_NO_FATAL_FAILURE(rig.Login());
    }

    // Runs the call on its own thread while this one holds the lock; judges that it waited for
    // the mutex before sending anything, and what it did after the unlock.
    void RunLocked(const LockedCall& row)
    {
        SCOPED_TRACE(row.name);
        if (row.prepare) row.prepare();
        CallEvents events;
        ASSERT_EQ(dll.LockDev(rig.hDev, 0), SAR_OK);
        const size_t before = rig.token->ExchangeCount();
        ULONG result = 0xFFFFFFFF;
        std::thread caller([&] {
            WatchThread(GetCurrentThreadId(), events.blocked);
            result = row.call();
            WatchThread(0, nullptr);
            SetEvent(events.done);
        });
        HANDLE either[] = {events.blocked, events.done};
        const DWORD first = WaitForMultipleObjects(2, either, FALSE, kGiveUpMs);
        EXPECT_EQ(first, WAIT_OBJECT_0) << "the call did not wait for the lock of another thread";
        EXPECT_EQ(rig.token->ExchangeCount(), before)
            << "the call reached the token while another thread held the lock";
        EXPECT_EQ(WaitForSingleObject(events.done, 0), WAIT_TIMEOUT)
            << "the call returned while the lock was held";
        EXPECT_EQ(dll.UnlockDev(rig.hDev), SAR_OK);
        caller.join();
        EXPECT_EQ(result, row.expected);
        if (row.reachesToken)
            EXPECT_GT(rig.token->ExchangeCount(), before) << "the call did not complete on the token";
        else
            EXPECT_EQ(rig.token->ExchangeCount(), before);
    }

    // An SM2 and an RSA-1024 container, each with its key pair.
    struct SigningKeys {
        HCONTAINER sm2 = nullptr;
        ECCPUBLICKEYBLOB eccKey = {};
        HCONTAINER rsa = nullptr;
        RSAPUBLICKEYBLOB rsaKey = {};
    };
    void MakeSigningKeys(SigningKeys& keys)
    {
        keys.sm2 = rig.NewContainer("sm2");
        ASSERT_EQ(dll.GenECCKeyPair(keys.sm2, SGD_SM2_1, &keys.eccKey), SAR_OK);
        keys.rsa = rig.NewContainer("rsa");
        ASSERT_EQ(dll.GenRSAKeyPair(keys.rsa, 1024, &keys.rsaKey), SAR_OK);
    }

    TokenRig rig{{.kind = sim::TokenKind::Sm2Sm4, .button = true}};
    SkfDll& dll = rig.dll;
};

TEST_F(Locks, EveryExportThatTakesTheTokensMutexWaitsForAnotherThreadsLock)
{
    // What the calls work on, made before any lock.
    SigningKeys keys;
    ASSERT_NO_FATAL_FAILURE(MakeSigningKeys(keys));
    const HCONTAINER sm2 = keys.sm2, rsa = keys.rsa;
    ECCPUBLICKEYBLOB& eccKey = keys.eccKey;
    RSAPUBLICKEYBLOB& rsaKey = keys.rsaKey;
    HCONTAINER generated = rig.NewContainer("generated");
    // A key with a certificate signs only after the user PIN was changed: it gets one of its own.
    HCONTAINER certified = rig.NewContainer("certified");
    ECCPUBLICKEYBLOB certifiedKey = {};
    ASSERT_EQ(dll.GenECCKeyPair(certified, SGD_SM2_1, &certifiedKey), SAR_OK);
    BYTE digest[32] = {1, 2, 3, 4};
    ECCSIGNATUREBLOB eccSignature = {};
    ASSERT_EQ(dll.ECCSignData(sm2, digest, 32, &eccSignature), SAR_OK);
    BYTE rsaSignature[128];
    ULONG rsaSignatureLength = sizeof rsaSignature;
    ASSERT_EQ(dll.RSASignData(rsa, digest, 32, rsaSignature, &rsaSignatureLength), SAR_OK);

    const Bytes sessionKey(16, 0x3C);
    const Bytes wrapped = RsaWrap(rsaKey, sessionKey);
    ASSERT_EQ(wrapped.size(), 128u);
    std::unique_ptr<EVP_PKEY, PkeyFree> pair(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
    Bytes record = Rsa1024KeyRecord(pair.get());
    ASSERT_FALSE(record.empty());
    // An SM2 pair whose scalar is wrapped whole under the signature key.
    const Sm2Pair sm2Pair = NewSm2Pair();
    std::vector<BYTE> envelopeRoom(sizeof(ENVELOPEDKEYBLOB) + 64, 0);
    auto* envelope = reinterpret_cast<ENVELOPEDKEYBLOB*>(envelopeRoom.data());
    envelope->Version = 0x00007E51;
    envelope->ulSymmAlgID = SGD_SMS4_ECB;
    envelope->ulBits = 256;
    envelope->PubKey = sm2Pair.pub;
    Bytes scalar = sm2Pair.d;
    ASSERT_EQ(dll.ExtECCEncrypt(rig.hDev, &eccKey, scalar.data(), 32, &envelope->ECCCipherBlob), SAR_OK);
    std::vector<BYTE> eccCipherRoom(sizeof(ECCCIPHERBLOB) + 16);
    auto* eccCipher = reinterpret_cast<ECCCIPHERBLOB*>(eccCipherRoom.data());

    Bytes keyBytes(16, 0x42);
    HANDLE hKey = nullptr, hMac = nullptr, hash = nullptr, hSession = nullptr, hMade = nullptr,
           hSecondKey = nullptr, hSecondMac = nullptr;
    ASSERT_EQ(dll.SetSymmKey(rig.hDev, keyBytes.data(), SGD_SMS4_CBC, &hKey), SAR_OK);
    BLOCKCIPHERPARAM param = {};
    ASSERT_EQ(dll.MacInit(hKey, &param, &hMac), SAR_OK);
    const auto startMac = [&] {
        EXPECT_EQ(dll.CloseHandle(hMac), SAR_OK);
        ASSERT_EQ(dll.MacInit(hKey, &param, &hMac), SAR_OK);
    };
    const auto startEncrypt = [&] { ASSERT_EQ(dll.EncryptInit(hKey, param), SAR_OK); };
    const auto startDecrypt = [&] { ASSERT_EQ(dll.DecryptInit(hKey, param), SAR_OK); };
    BYTE data[64] = {9, 8, 7}, out[512] = {};
    ULONG outLength = 0, retries = 0, size = 0, maximum = 0, remaining = 0, type = 0;
    BOOL isDefault = FALSE;
    const auto room = [&]() -> ULONG* {
        outLength = sizeof out;
        return &outLength;
    };
    char pin[] = "12345678", adminPin[] = "admin1234", newAdminPin[] = "admin5678", app[] = "TAMO",
         file[] = "locked file", made[] = "made", label[] = "locked label";
    Bytes certificate(260, 0x11);
    certificate[0] = 0x30;
    certificate[1] = 0x82;
    certificate[2] = 1;
    certificate[3] = 0;
    BYTE frame[] = {0xB0, 0x50, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08};
    DEVINFO info;
    FILEATTRIBUTE fileInfo;
    RSAPRIVATEKEYBLOB rsaPrivate = {};
    ECCPRIVATEKEYBLOB eccPrivate = {};
    RSAPUBLICKEYBLOB rsaOut = {};
    ECCPUBLICKEYBLOB eccOut = {};
    ECCSIGNATUREBLOB signatureOut = {};
    HAPPLICATION hOpened = nullptr, hCreated = nullptr;
    HCONTAINER hContainer = nullptr, hOpenedContainer = nullptr;
    DEVHANDLE hSecond = nullptr, hConnected = nullptr;
    ASSERT_EQ(dll.ConnectDev(rig.path.data(), &hSecond), SAR_OK);
    BYTE rsaInput[128] = {0, 1, 2};

    // Every export but those that take no lock (the device list and state, the device events,
    // the closes, the three hash calls and the unlock), in the order of GM/T 0016. Nor
    // SKF_GenerateKeyWithECC: the library gives out no agreement handle, so the one a caller
    // passes names no object whose token it could lock.
    const std::vector<LockedCall> rows = {
        {"ConnectDev", [&] { return dll.ConnectDev(rig.path.data(), &hConnected); }},
        {"DisConnectDev", [&] { return dll.DisConnectDev(hSecond); }, SAR_OK, false},
        {"SetLabel", [&] { return dll.SetLabel(rig.hDev, label); }},
        {"GetDevInfo", [&] { return dll.GetDevInfo(rig.hDev, &info); }},
        {"LockDev",
         [&] {
             const ULONG locked = dll.LockDev(rig.hDev, 0);
             dll.UnlockDev(rig.hDev);
             return locked;
         },
         SAR_OK, false},
        {"Transmit", [&] { return dll.Transmit(rig.hDev, frame, sizeof frame, out, room()); }},
        {"ChangeDevAuthKey", [&] { return dll.ChangeDevAuthKey(rig.hDev, data, 16); }, SAR_NOTSUPPORTYETERR,
         false},
        {"DevAuth", [&] { return dll.DevAuth(rig.hDev, data, 16); }, SAR_NOTSUPPORTYETERR, false},
        {"ChangePIN", [&] { return dll.ChangePIN(rig.hApp, ADMIN_TYPE, adminPin, newAdminPin, &retries); }},
        {"GetPINInfo", [&] { return dll.GetPINInfo(rig.hApp, USER_TYPE, &maximum, &remaining, &isDefault); }},
        {"VerifyPIN", [&] { return dll.VerifyPIN(rig.hApp, USER_TYPE, pin, &retries); }},
        {"UnblockPIN", [&] { return dll.UnblockPIN(rig.hApp, adminPin, pin, &retries); },
         SAR_NOTSUPPORTYETERR, false},
        {"CreateApplication",
         [&] { return dll.CreateApplication(rig.hDev, app, adminPin, 6, pin, 6, 0, &hCreated); },
         SAR_NOTSUPPORTYETERR, false},
        {"EnumApplication", [&] { return dll.EnumApplication(rig.hDev, nullptr, &size); }},
        {"DeleteApplication", [&] { return dll.DeleteApplication(rig.hDev, app); }, SAR_NOTSUPPORTYETERR,
         false},
        {"OpenApplication", [&] { return dll.OpenApplication(rig.hDev, app, &hOpened); }},
        {"CreateFile",
         [&] { return dll.CreateFile(rig.hApp, file, 16, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT); }},
        {"EnumFiles", [&] { return dll.EnumFiles(rig.hApp, nullptr, &size); }},
        {"GetFileInfo", [&] { return dll.GetFileInfo(rig.hApp, file, &fileInfo); }},
        {"WriteFile", [&] { return dll.WriteFile(rig.hApp, file, 0, data, 16); }},
        {"ReadFile", [&] { return dll.ReadFile(rig.hApp, file, 0, 16, out, room()); }},
        {"DeleteFile", [&] { return dll.DeleteFile(rig.hApp, file); }},
        {"CreateContainer", [&] { return dll.CreateContainer(rig.hApp, made, &hContainer); }},
        {"EnumContainer", [&] { return dll.EnumContainer(rig.hApp, nullptr, &size); }},
        {"OpenContainer", [&] { return dll.OpenContainer(rig.hApp, made, &hOpenedContainer); }},
        {"DeleteContainer", [&] { return dll.DeleteContainer(rig.hApp, made); }},
        {"GetContainerType", [&] { return dll.GetContainerType(sm2, &type); }, SAR_OK, false},
        {"ImportCertificate",
         [&] { return dll.ImportCertificate(certified, TRUE, certificate.data(), 260); }},
        {"ExportCertificate", [&] { return dll.ExportCertificate(certified, TRUE, out, room()); }},
        {"GenRandom", [&] { return dll.GenRandom(rig.hDev, out, 16); }},
        {"GenExtRSAKey", [&] { return dll.GenExtRSAKey(rig.hDev, 1024, &rsaPrivate); }, SAR_NOTSUPPORTYETERR,
         false},
        {"GenRSAKeyPair", [&] { return dll.GenRSAKeyPair(generated, 1024, &rsaOut); }},
        // The signature key takes the import while the container has no exchange key.
        {"ImportSessionKey",
         [&] {
             return dll.ImportSessionKey(rsa, SGD_SMS4_ECB, const_cast<BYTE*>(wrapped.data()), 128,
                                         &hSession);
         }},
        {"ImportRSAKeyPair",
         [&] {
             return dll.ImportRSAKeyPair(rsa, SGD_SMS4_ECB, const_cast<BYTE*>(wrapped.data()), 128,
                                         record.data(), static_cast<ULONG>(record.size()));
         }},
        {"RSASignData", [&] { return dll.RSASignData(rsa, digest, 32, out, room()); }},
        {"RSAVerify", [&] { return dll.RSAVerify(rig.hDev, &rsaKey, digest, 32, rsaSignature, 128); }, SAR_OK,
         false},
        {"RSAExportSessionKey",
         [&] { return dll.RSAExportSessionKey(rsa, SGD_SMS4_ECB, &rsaKey, out, room(), &hMade); },
         SAR_NOTSUPPORTYETERR, false},
        {"ExtRSAPubKeyOperation",
         [&] { return dll.ExtRSAPubKeyOperation(rig.hDev, &rsaKey, rsaInput, 128, out, room()); }, SAR_OK,
         false},
        {"ExtRSAPriKeyOperation",
         [&] { return dll.ExtRSAPriKeyOperation(rig.hDev, &rsaPrivate, data, 64, out, room()); },
         SAR_NOTSUPPORTYETERR, false},
        {"GenECCKeyPair", [&] { return dll.GenECCKeyPair(generated, SGD_SM2_1, &eccOut); }},
        {"ImportECCKeyPair", [&] { return dll.ImportECCKeyPair(sm2, envelope); }},
        {"ECCSignData", [&] { return dll.ECCSignData(sm2, digest, 32, &signatureOut); }},
        {"ECCVerify", [&] { return dll.ECCVerify(rig.hDev, &eccKey, digest, 32, &eccSignature); }, SAR_OK,
         false},
        {"ECCExportSessionKey",
         [&] { return dll.ECCExportSessionKey(sm2, SGD_SMS4_ECB, &eccKey, eccCipher, &hMade); },
         SAR_NOTSUPPORTYETERR, false},
        {"ExtECCEncrypt", [&] { return dll.ExtECCEncrypt(rig.hDev, &eccKey, data, 16, eccCipher); }, SAR_OK,
         false},
        {"ExtECCDecrypt",
         [&] { return dll.ExtECCDecrypt(rig.hDev, &eccPrivate, eccCipher, nullptr, room()); },
         SAR_NOTSUPPORTYETERR, false},
        {"ExtECCSign", [&] { return dll.ExtECCSign(rig.hDev, &eccPrivate, digest, 32, &signatureOut); },
         SAR_NOTSUPPORTYETERR, false},
        {"ExtECCVerify", [&] { return dll.ExtECCVerify(rig.hDev, &eccKey, digest, 32, &eccSignature); },
         SAR_OK, false},
        {"GenerateAgreementDataWithECC",
         [&] { return dll.GenerateAgreementDataWithECC(sm2, SGD_SM2_3, &eccOut, data, 16, &hMade); },
         SAR_NOTSUPPORTYETERR, false},
        {"GenerateAgreementDataAndKeyWithECC",
         [&] {
             return dll.GenerateAgreementDataAndKeyWithECC(sm2, SGD_SM2_3, &eccKey, &eccKey, &eccOut, data,
                                                           16, data, 16, &hMade);
         },
         SAR_NOTSUPPORTYETERR, false},
        {"ExportPublicKey",
         [&] { return dll.ExportPublicKey(sm2, TRUE, reinterpret_cast<BYTE*>(&eccOut), room()); }},
        {"SetSymmKey", [&] { return dll.SetSymmKey(rig.hDev, keyBytes.data(), SGD_SMS4_ECB, &hSecondKey); }},
        {"EncryptInit", [&] { return dll.EncryptInit(hKey, param); }},
        {"Encrypt", [&] { return dll.Encrypt(hKey, data, 16, out, room()); }, SAR_OK, true, startEncrypt},
        {"EncryptUpdate", [&] { return dll.EncryptUpdate(hKey, data, 16, out, room()); }, SAR_OK, true,
         startEncrypt},
        {"EncryptFinal", [&] { return dll.EncryptFinal(hKey, out, room()); }},
        {"DecryptInit", [&] { return dll.DecryptInit(hKey, param); }},
        {"Decrypt", [&] { return dll.Decrypt(hKey, data, 16, out, room()); }, SAR_OK, true, startDecrypt},
        // A decryption keeps its last whole block back: 32 bytes send one.
        {"DecryptUpdate", [&] { return dll.DecryptUpdate(hKey, data, 32, out, room()); }, SAR_OK, true,
         startDecrypt},
        {"DecryptFinal", [&] { return dll.DecryptFinal(hKey, out, room()); }},
        {"DigestInit", [&] { return dll.DigestInit(rig.hDev, SGD_SM3, nullptr, nullptr, 0, &hash); }, SAR_OK,
         false},
        {"MacInit", [&] { return dll.MacInit(hKey, &param, &hSecondMac); }},
        {"Mac", [&] { return dll.Mac(hMac, data, 16, out, room()); }, SAR_OK, true, startMac},
        // A MAC keeps its last block back: 32 bytes send one.
        {"MacUpdate", [&] { return dll.MacUpdate(hMac, data, 32); }, SAR_OK, true, startMac},
        {"MacFinal", [&] { return dll.MacFinal(hMac, out, room()); }},
        {"ClearSecureState", [&] { return dll.ClearSecureState(rig.hApp); }},
    };
    for (const LockedCall& row : rows) RunLocked(row);

    EXPECT_EQ(dll.DisConnectDev(hConnected), SAR_OK);
    EXPECT_EQ(dll.CloseApplication(hOpened), SAR_OK);
    EXPECT_EQ(dll.CloseContainer(hOpenedContainer), SAR_OK);
    EXPECT_EQ(dll.CloseContainer(hContainer), SAR_OK);
    for (HANDLE handle : {hKey, hMac, hash, hSession, hSecondKey, hSecondMac})
        EXPECT_EQ(dll.CloseHandle(handle), SAR_OK);
    for (HCONTAINER container : {sm2, rsa, generated, certified})
        EXPECT_EQ(dll.CloseContainer(container), SAR_OK);
    EXPECT_EQ(dll.DisConnectDev(rig.hDev), SAR_OK);
}

// Stands between the bus and the token and counts the exchanges of each thread.
class ExchangesByThread final : public sim::FrameDevice {
public:
    explicit ExchangesByThread(std::shared_ptr<sim::KurvToken> token) : m_token(std::move(token)) {}

    std::vector<uint8_t> Exchange(std::span<const uint8_t> frame) override
    {
        {
            const std::lock_guard lock(m_mutex);
            ++m_counts[GetCurrentThreadId()];
        }
        return m_token->Exchange(frame);
    }

    size_t Of(DWORD thread) const
    {
        const std::lock_guard lock(m_mutex);
        const auto found = m_counts.find(thread);
        return found == m_counts.end() ? 0 : found->second;
    }

private:
    std::shared_ptr<sim::KurvToken> m_token;
    mutable std::mutex m_mutex;
    std::map<DWORD, size_t> m_counts;
};

// A window of the caller's own on the calling thread with a timer: its first tick runs once,
// from whatever message loop the thread runs then.
class TimerWindow {
public:
    explicit TimerWindow(std::function<void()> tick) : m_tick(std::move(tick))
    {
        static const ATOM windowClass = [] {
            WNDCLASSW wc = {};
            wc.lpfnWndProc = &TimerWindow::Proc;
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.lpszClassName = L"YentCallerTimerWindow";
            return RegisterClassW(&wc);
        }();
        m_window = CreateWindowExW(0, MAKEINTATOM(windowClass), L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr,
                                   nullptr, GetModuleHandleW(nullptr), nullptr);
        SetWindowLongPtrW(m_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        SetTimer(m_window, 1, USER_TIMER_MINIMUM, nullptr);
    }
    ~TimerWindow() { DestroyWindow(m_window); }
    TimerWindow(const TimerWindow&) = delete;
    TimerWindow& operator=(const TimerWindow&) = delete;

    bool Ticked() const { return m_ticked; }

private:
    static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        auto* self = reinterpret_cast<TimerWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (message != WM_TIMER || !self) return DefWindowProcW(window, message, wParam, lParam);
        KillTimer(window, 1);
        if (!self->m_ticked) {
            self->m_ticked = true;
            self->m_tick();
        }
        return 0;
    }

    std::function<void()> m_tick;
    HWND m_window = nullptr;
    bool m_ticked = false;
};

// A GUI caller whose own timer ticks while its thread waits in the confirmation window of a
// signature or a PIN change. Every call from the tick that would reach that token (through this
// connection or another) is refused with ERROR_BUSY at once, and this thread sends the token
// nothing while the worker waits; an unlock from the tick gives away nothing of the outer call's
// lock; a call that takes no lock works, and so does a second token.
// Another thread's call waits for the mutex and runs after the outer call. The touch then
// completes the outer call as if nothing had happened.
TEST_F(Locks, CallsFromTheThreadInTheConfirmationWindowAreRefusedAndSendNothing)
{
    constexpr ULONG kBusy = 0x000000AA;
    SigningKeys keys;
    ASSERT_NO_FATAL_FAILURE(MakeSigningKeys(keys));
    const HCONTAINER sm2 = keys.sm2, rsa = keys.rsa;
    ECCPUBLICKEYBLOB& eccKey = keys.eccKey;
    RSAPUBLICKEYBLOB& rsaKey = keys.rsaKey;
    DEVHANDLE hSecond = nullptr;
    ASSERT_EQ(dll.ConnectDev(rig.path.data(), &hSecond), SAR_OK);
    // A second token, of its own, connected too.
    const auto other =
        std::make_shared<sim::KurvToken>(sim::TokenConfig{.kind = sim::TokenKind::Sm2Sm4, .button = true});
    std::string otherPath = sim::IssuedHidPath("7&3a2b1c0d&0");
    rig.bus.Plug(sim::IssuedHidDevice(other, otherPath, sim::kButtonTokenReportLength));
    DEVHANDLE hOther = nullptr;
    ASSERT_EQ(dll.ConnectDev(otherPath.data(), &hOther), SAR_OK);

    const auto counter = std::make_shared<ExchangesByThread>(rig.token);
    rig.device->SetToken(counter);
    rig.token->SetButtonMode(sim::ButtonMode::Manual);

    BYTE digest[32] = {5, 6, 7, 8};
    char pin[] = "12345678", newPin[] = "pin24681357";
    const struct {
        const char* name;
        std::function<ULONG()> call;
        std::function<void()> check;  // the outer call's result, after the touch
    } outers[] = {
        {"ECCSignData",
         [&] {
             ECCSIGNATUREBLOB signature = {};
             const ULONG signed_ = dll.ECCSignData(sm2, digest, 32, &signature);
             EXPECT_EQ(dll.ECCVerify(rig.hDev, &eccKey, digest, 32, &signature), SAR_OK) << "not a signature";
             return signed_;
         },
         nullptr},
        {"RSASignData",
         [&] {
             BYTE signature[128] = {};
             ULONG length = sizeof signature;
             const ULONG signed_ = dll.RSASignData(rsa, digest, 32, signature, &length);
             EXPECT_EQ(dll.RSAVerify(rig.hDev, &rsaKey, digest, 32, signature, length), SAR_OK)
                 << "not a signature";
             return signed_;
         },
         nullptr},
        {"ChangePIN",
         [&] {
             ULONG retries = 0;
             return dll.ChangePIN(rig.hApp, USER_TYPE, pin, newPin, &retries);
         },
         [&] {
             ULONG retries = 0;
             EXPECT_EQ(dll.VerifyPIN(rig.hApp, USER_TYPE, newPin, &retries), SAR_OK)
                 << "the PIN was not changed";
         }},
    };

    DEVINFO info;
    BYTE random[16];
    ECCSIGNATUREBLOB nestedSignature = {};
    BYTE rsaSignature[128];
    ULONG length = 0, retries = 0, state = DEV_ABSENT_STATE;
    DEVHANDLE hConnected = nullptr;
    const struct {
        const char* name;
        std::function<ULONG()> call;
        ULONG expected;
    } nested[] = {
        {"GetDevInfo", [&] { return dll.GetDevInfo(rig.hDev, &info); }, kBusy},
        {"GenRandom", [&] { return dll.GenRandom(rig.hDev, random, sizeof random); }, kBusy},
        {"a second ECCSignData", [&] { return dll.ECCSignData(sm2, digest, 32, &nestedSignature); }, kBusy},
        {"RSASignData",
         [&] {
             length = sizeof rsaSignature;
             return dll.RSASignData(rsa, digest, 32, rsaSignature, &length);
         },
         kBusy},
        {"VerifyPIN", [&] { return dll.VerifyPIN(rig.hApp, USER_TYPE, pin, &retries); }, kBusy},
        {"LockDev", [&] { return dll.LockDev(rig.hDev, 0); }, kBusy},
        // A caller that pairs the two without looking at the lock's result: the unlock gives
        // away nothing of the lock the outer call holds, so another thread still waits.
        {"UnlockDev after the refused LockDev", [&] { return dll.UnlockDev(rig.hDev); }, SAR_OK},
        {"UnlockDev of a second connection", [&] { return dll.UnlockDev(hSecond); }, SAR_OK},
        {"GetDevInfo on a second connection", [&] { return dll.GetDevInfo(hSecond, &info); }, kBusy},
        {"ConnectDev", [&] { return dll.ConnectDev(rig.path.data(), &hConnected); }, kBusy},
        {"DisConnectDev of a second connection", [&] { return dll.DisConnectDev(hSecond); }, kBusy},
        {"GetDevState", [&] { return dll.GetDevState(rig.path.data(), &state); }, SAR_OK},
        {"GetDevInfo of another token", [&] { return dll.GetDevInfo(hOther, &info); }, SAR_OK},
    };

    for (const auto& outer : outers) {
        SCOPED_TRACE(outer.name);
        const DWORD self = GetCurrentThreadId();
        CallEvents otherThread;
        ULONG otherResult = 0xFFFFFFFF;
        std::thread waiter;
        TimerWindow window([&] {
            if (!rig.token->WaitingForButton()) ADD_FAILURE() << "the tick came before the token waited";
            for (const auto& row : nested) {
                SCOPED_TRACE(row.name);
                const size_t before = counter->Of(self);
                EXPECT_EQ(row.call(), row.expected);
                EXPECT_EQ(counter->Of(self), before)
                    << "this thread reached the token while the worker waits";
            }
            EXPECT_EQ(state, DEV_PRESENT_STATE);
            EXPECT_TRUE(rig.token->WaitingForButton()) << "the token's wait was disturbed";
            waiter = std::thread([&] {
                WatchThread(GetCurrentThreadId(), otherThread.blocked);
                otherResult = dll.GetDevInfo(rig.hDev, &info);
                WatchThread(0, nullptr);
                SetEvent(otherThread.done);
            });
            EXPECT_EQ(WaitForSingleObject(otherThread.blocked, kGiveUpMs), WAIT_OBJECT_0)
                << "another thread's call did not wait for the mutex";
            rig.token->PressButton();
        });
        EXPECT_EQ(outer.call(), SAR_OK);
        EXPECT_TRUE(window.Ticked()) << "the caller's timer never ticked";
        if (waiter.joinable()) waiter.join();
        EXPECT_EQ(otherResult, SAR_OK) << "another thread's call did not run after the outer one";
        if (outer.check) outer.check();
    }

    rig.device->SetToken(rig.token);
    EXPECT_EQ(dll.DisConnectDev(hSecond), SAR_OK) << "the refused disconnection left the handle unusable";
    EXPECT_EQ(dll.DisConnectDev(hOther), SAR_OK);
    for (HCONTAINER container : {sm2, rsa}) EXPECT_EQ(dll.CloseContainer(container), SAR_OK);
}

}  // namespace
}  // namespace yent::test
