// The hostile-token sweep: a user's life through the built DLL on both kinds of token, replayed
// one operation at a time from a saved token state, with one exchange of the operation turned
// hostile each time. It holds when nothing crashes or hangs, no caller buffer is written past
// (each ends at a page with no access), the device mutex is free after every call, no unplugged
// or refused command is reported as success (the operation log's commands aside: their failure
// is only traced), and, where the library could tell the fault, the data objects that the
// operation does not change are intact. A raw command's reply is the caller's to read, status and
// all: there a refusal must reach the caller as a failure or as a reply without the success status.
//
//   hostile_sweep.exe [--seed=N]     one pass; prints "sweep: seed S faults N failures M exchanges X"
#include <windows.h>

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/rsa.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../exports/SkfDll.h"
#include "../exports/TokenRig.h"
#include "../exports/Witness.h"
#include "GuardedMemory.h"
#include "HostileLink.h"

namespace yent::test {
namespace {

using Bytes = std::vector<uint8_t>;

uint64_t g_seed = 1;
// The token's instance in its device path, which names the device mutex: one of this process's
// own, so that passes running side by side share no mutex. (The name ends at the first "&0000",
// so the number is written without leading zeros.)
char g_instance[32];
char g_mutexName[48];
constexpr char kContainer[] = "keeper";
constexpr uint16_t kTableFile = 0xD000;
constexpr uint16_t kFirstPart = 0xD020;
constexpr size_t kRecordSize = 148;
constexpr size_t kRecords = 4;
constexpr DWORD kCaseTimeLimitMs = 120'000;
constexpr uint16_t kStatusOk = 0x9000;
const Bytes kSessionKey = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                           0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// What a crash, an assertion or a hang prints: the case that was running.
char g_case[256] = "setting up";
std::atomic<ULONGLONG> g_caseStarted{0};  // real milliseconds; 0 between cases

void PrintCaseAndDie(const char* what)
{
    std::fprintf(stderr, "sweep: %s in seed %llu, %s\n", what, static_cast<unsigned long long>(g_seed),
                 g_case);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
}

LONG WINAPI OnCrash(EXCEPTION_POINTERS* info)
{
    char what[64];
    std::snprintf(what, sizeof what, "crash (exception %08lX)", info->ExceptionRecord->ExceptionCode);
    PrintCaseAndDie(what);
    return EXCEPTION_EXECUTE_HANDLER;
}

void OnAbort(int) { PrintCaseAndDie("abort (assertion or stack protector)"); }

DWORD WINAPI Watchdog(void*)
{
    // Real time: the program's Sleep and GetTickCount are the bus's virtual clock.
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (;;) {
        WaitForSingleObject(never, 1000);
        const ULONGLONG started = g_caseStarted.load();
        if (started != 0 && GetTickCount64() - started > kCaseTimeLimitMs) PrintCaseAndDie("hang");
    }
}

// Whether another thread can take the device mutex now: a mutex left held by the caller's own
// thread would let that thread in again, so the check runs elsewhere.
class MutexProbe {
public:
    MutexProbe()
        : m_ask(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
          m_done(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
          m_thread(CreateThread(nullptr, 0, &MutexProbe::Run, this, 0, nullptr))
    {}
    ~MutexProbe()
    {
        m_stop = true;
        SetEvent(m_ask);
        WaitForSingleObject(m_thread, INFINITE);
        CloseHandle(m_thread);
        CloseHandle(m_ask);
        CloseHandle(m_done);
    }
    MutexProbe(const MutexProbe&) = delete;
    MutexProbe& operator=(const MutexProbe&) = delete;

    bool Free()
    {
        SetEvent(m_ask);
        WaitForSingleObject(m_done, INFINITE);
        return m_free;
    }

private:
    static DWORD WINAPI Run(void* self)
    {
        auto* probe = static_cast<MutexProbe*>(self);
        for (;;) {
            WaitForSingleObject(probe->m_ask, INFINITE);
            if (probe->m_stop) return 0;
            probe->m_free = true;
            if (HANDLE mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, g_mutexName)) {
                const DWORD wait = WaitForSingleObject(mutex, 0);
                if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) ReleaseMutex(mutex);
                probe->m_free = wait == WAIT_OBJECT_0;
                CloseHandle(mutex);
            }
            SetEvent(probe->m_done);
        }
    }

    HANDLE m_ask;
    HANDLE m_done;
    HANDLE m_thread;
    std::atomic<bool> m_stop{false};
    bool m_free = true;
};

enum class Needs { Nothing, Device, Application, User, Container };

class Sweep;

struct Operation {
    const char* name;
    Needs needs;
    const char* changes;  // the data object the operation changes, if any
    std::function<ULONG(Sweep&)> run;
    bool rawReply = false;  // the token's reply goes back to the caller as it stands (Sweep::rawStatus)
};

// What the imports take, made once for each token: a session key wrapped under the container's
// signature key, and a key pair to import as the exchange key (RSA: the key record; SM2: the
// enveloped key blob, its cipher text running past the blob's fixed part).
struct ImportMaterial {
    Bytes wrappedKey;
    Bytes keyPair;
};

// A data object of the saved state: its record and its part files.
struct DataObject {
    std::string name;
    Bytes record;
    std::map<uint16_t, Bytes> parts;
};

class Sweep {
public:
    explicit Sweep(const TokenCase& kind)
        : m_kind(kind),
          m_rig(kind.config, g_instance),
          m_token(m_rig.token),
          m_link(std::make_shared<HostileLink>(m_rig.bus, m_token)),
          m_device(m_rig.device)
    {
        m_device->SetToken(m_link);
        m_link->Attach(m_device);
        m_link->OnApplied([](const AppliedFault& fault) {
            const size_t used = std::strlen(g_case);
            std::snprintf(g_case + used, sizeof g_case - used, " %s", fault.Describe().c_str());
        });
    }

    bool Rsa() const { return m_kind.config.kind == sim::TokenKind::RsaDes; }
    bool Button() const { return m_kind.config.button; }
    SkfDll& Dll() { return m_rig.dll; }
    const std::string& Path() const { return m_rig.path; }

    // Every call of an operation goes through here: the device mutex must be free after it.
    ULONG After(ULONG result, const char* call)
    {
        if (!m_probe.Free()) Fail(std::string("the device mutex is still held after ") + call);
        return result;
    }

    // The token a user has after a while: a container with a key pair and a certificate, two data
    // objects. Made once through the DLL, then saved; every case starts from it.
    void MakeLife()
    {
        SkfDll& dll = Dll();
        ASSERT_TRUE(dll.Complete()) << "the DLL does not export all 78 functions yet";
        ASSERT_EQ(Prelude(Needs::User), SAR_OK);
        // The checks themselves: the probe sees a held mutex, a guarded buffer ends at a page
        // with no access.
        ASSERT_EQ(dll.LockDev(dev, 0), SAR_OK);
        ASSERT_FALSE(m_probe.Free()) << "the probe does not see the device mutex " << g_mutexName;
        ASSERT_EQ(dll.UnlockDev(dev), SAR_OK);
        ASSERT_TRUE(m_probe.Free());
        GuardedMemory guarded(10);
        MEMORY_BASIC_INFORMATION page = {};
        ASSERT_EQ(VirtualQuery(guarded.Data() + guarded.Size(), &page, sizeof page), sizeof page);
        ASSERT_EQ(page.Protect, static_cast<DWORD>(PAGE_NOACCESS));
        // A key with a certificate signs only once the user PIN is no longer the default one.
        char defaultPin[] = "12345678";
        ULONG retries = 0;
        ASSERT_EQ(dll.ChangePIN(app, USER_TYPE, defaultPin, m_pin, &retries), SAR_OK);
        m_pinChanged = true;
        ASSERT_EQ(dll.VerifyPIN(app, USER_TYPE, m_pin, &retries), SAR_OK) << "a changed PIN ends the login";
        for (const auto& [name, size] : {std::pair{"alpha", 40}, {"beta", 300}}) {
            std::string copy = name;
            ASSERT_EQ(dll.CreateFile(app, copy.data(), size, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT),
                      SAR_OK);
            Bytes content(size);
            for (int i = 0; i < size; ++i) content[i] = static_cast<uint8_t>(name[0] + i);
            ASSERT_EQ(dll.WriteFile(app, copy.data(), 0, content.data(), size), SAR_OK);
        }
        std::string name = kContainer;
        ASSERT_EQ(dll.CreateContainer(app, name.data(), &container), SAR_OK);
        if (Rsa()) {
            RSAPUBLICKEYBLOB key = {};
            ASSERT_EQ(dll.GenRSAKeyPair(container, 1024, &key), SAR_OK);
            RsaMaterial(key);
        } else {
            ECCPUBLICKEYBLOB key = {};
            ASSERT_EQ(dll.GenECCKeyPair(container, SGD_SM2_1, &key), SAR_OK);
            Sm2Material(key);
        }
        if (::testing::Test::HasFatalFailure()) return;
        Bytes certificate = Certificate();
        EXPECT_EQ(dll.ImportCertificate(container, TRUE, certificate.data(),
                                        static_cast<ULONG>(certificate.size())),
                  SAR_OK);
        Teardown();
        m_token->PowerCycle();
        m_saved = m_token->Save();
        m_objects = DataObjects();
        ASSERT_EQ(m_objects.size(), 2u);
    }

    // OpenSSL wraps the session key and makes the RSA-1024 pair and its key record.
    void RsaMaterial(const RSAPUBLICKEYBLOB& signer)
    {
        Pkey rsa = RsaKey(signer);
        std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(rsa.get(), nullptr));
        ASSERT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
        m_material.wrappedKey.resize(128);
        size_t wrappedLength = m_material.wrappedKey.size();
        ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), m_material.wrappedKey.data(), &wrappedLength,
                                   kSessionKey.data(), kSessionKey.size()),
                  1);
        m_material.wrappedKey.resize(wrappedLength);

        Pkey pair(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
        ASSERT_NE(pair, nullptr);
        m_material.keyPair = Rsa1024KeyRecord(pair.get());
        ASSERT_FALSE(m_material.keyPair.empty());
    }

    // The library's own host SM2 encryption wraps the session key (the token's unwrapping is the
    // check of it); the envelope carries an OpenSSL pair's scalar enciphered under that key.
    void Sm2Material(const ECCPUBLICKEYBLOB& signer)
    {
        m_material.wrappedKey.assign(sizeof(ECCCIPHERBLOB) - 1 + kSessionKey.size(), 0);
        Bytes plain = kSessionKey;
        ASSERT_EQ(Dll().ExtECCEncrypt(dev, const_cast<ECCPUBLICKEYBLOB*>(&signer), plain.data(),
                                      static_cast<ULONG>(plain.size()),
                                      reinterpret_cast<ECCCIPHERBLOB*>(m_material.wrappedKey.data())),
                  SAR_OK);

        Pkey pair(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
        ASSERT_NE(pair, nullptr);
        BIGNUM* scalar = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(pair.get(), OSSL_PKEY_PARAM_PRIV_KEY, &scalar), 1);
        Bytes d(kSm2FieldLength);
        BN_bn2binpad(scalar, d.data(), static_cast<int>(d.size()));
        BN_clear_free(scalar);
        uint8_t point[1 + 2 * kSm2FieldLength];
        size_t pointLength = 0;
        ASSERT_EQ(EVP_PKEY_get_octet_string_param(pair.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                                  &pointLength),
                  1);

        ENVELOPEDKEYBLOB envelope = {};
        envelope.Version = 1;
        envelope.ulSymmAlgID = SGD_SMS4_ECB;
        envelope.ulBits = 256;
        const Bytes enciphered = Sm4(false, true, kSessionKey, {}, d);
        std::copy(enciphered.begin(), enciphered.end(), envelope.cbEncryptedPriKey + 32);
        envelope.PubKey.BitLen = 256;
        std::memcpy(envelope.PubKey.XCoordinate + 32, point + 1, kSm2FieldLength);
        std::memcpy(envelope.PubKey.YCoordinate + 32, point + 1 + kSm2FieldLength, kSm2FieldLength);
        const auto* fixed = reinterpret_cast<const uint8_t*>(&envelope);
        m_material.keyPair.assign(fixed, fixed + offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob));
        m_material.keyPair.insert(m_material.keyPair.end(), m_material.wrappedKey.begin(),
                                  m_material.wrappedKey.end());
    }

    const ImportMaterial& Material() const { return m_material; }

    static Bytes Certificate()
    {
        // A DER sequence header that announces the 696 bytes after it: 700 bytes, three pieces.
        Bytes certificate = {0x30, 0x82, 0x02, 0xB8};
        for (size_t i = certificate.size(); i < 700; ++i)
            certificate.push_back(static_cast<uint8_t>(i * 7 + 3));
        return certificate;
    }

    // Connects and opens what the operation needs, unfaulted.
    ULONG Prelude(Needs needs)
    {
        SkfDll& dll = Dll();
        if (needs == Needs::Nothing) return SAR_OK;
        std::string path = m_rig.path;
        if (ULONG r = After(dll.ConnectDev(path.data(), &dev), "SKF_ConnectDev"); r != SAR_OK) return r;
        if (needs == Needs::Device) return SAR_OK;
        char name[] = "TAMO";
        if (ULONG r = After(dll.OpenApplication(dev, name, &app), "SKF_OpenApplication"); r != SAR_OK)
            return r;
        if (needs == Needs::Application) return SAR_OK;
        char pin[sizeof m_pin];
        std::memcpy(pin, m_pinChanged ? m_pin : "12345678", sizeof pin);
        ULONG retries = 0;
        if (ULONG r = After(dll.VerifyPIN(app, USER_TYPE, pin, &retries), "SKF_VerifyPIN"); r != SAR_OK)
            return r;
        if (needs == Needs::User) return SAR_OK;
        std::string containerName = kContainer;
        return After(dll.OpenContainer(app, containerName.data(), &container), "SKF_OpenContainer");
    }

    void Teardown()
    {
        SkfDll& dll = Dll();
        if (container != nullptr) After(dll.CloseContainer(container), "SKF_CloseContainer");
        if (app != nullptr) After(dll.CloseApplication(app), "SKF_CloseApplication");
        if (dev != nullptr) After(dll.DisConnectDev(dev), "SKF_DisConnectDev");
        container = nullptr;
        app = nullptr;
        dev = nullptr;
        if (m_link->Unplugged()) {
            m_device = &m_rig.bus.Plug(m_device->Spec());
            m_link->Attach(m_device);
            m_link->Replugged();
        }
        m_device->ClearRecords();
    }

    // The exchanges an operation makes when nothing goes wrong.
    size_t Measure(const Operation& op)
    {
        Begin(op, "reference run");
        size_t exchanges = 0;
        if (Prelude(op.needs) == SAR_OK) {
            const size_t start = m_link->Count();
            const ULONG result = op.run(*this);
            EXPECT_EQ(result, SAR_OK) << m_kind.name << " " << op.name << " fails without a fault";
            exchanges = m_link->Count() - start;
        } else {
            ADD_FAILURE() << m_kind.name << " " << op.name << ": the prelude fails without a fault";
        }
        Teardown();
        End();
        return exchanges;
    }

    // One case: the operation from the saved state with exchange k of it turned hostile.
    void RunCase(const Operation& op, size_t k, uint64_t draw)
    {
        char label[96];
        std::snprintf(label, sizeof label, "exchange +%u", static_cast<unsigned>(k));
        Begin(op, label);
        if (Prelude(op.needs) != SAR_OK) {
            Fail("the prelude fails without a fault");
            Teardown();
            End();
            return;
        }
        const size_t start = m_link->Count();
        rawStatus.reset();
        m_link->Arm(start + k, draw);
        const ULONG result = op.run(*this);
        m_link->Disarm();
        const std::optional<AppliedFault> fault = m_link->Applied();
        m_exchanges += m_link->Count() - start;
        if (fault) {
            ++m_faults;
            Judge(op, *fault, result);
        }
        m_link->ClearApplied();
        Teardown();
        End();
    }

    void Judge(const Operation& op, const AppliedFault& fault, ULONG result)
    {
        // Refusals the library may take in its stride: a failed operation-log write is only
        // traced, and a failed session probe is answered with a new session. A raw command
        // hands the caller the reply it got; on a HID link a missing reply reads as a report of
        // zeros, so the caller sees status 0000 there.
        const bool callerSeesRefusal = op.rawReply && rawStatus && *rawStatus != kStatusOk;
        if (Refusal(fault.kind) && !fault.logCommand && !fault.sessionProbe && !callerSeesRefusal &&
            result == SAR_OK)
            Fail("a refused command is reported as success");
        if (!Detectable(fault.kind)) return;
        // A table the library still holds in memory is written with the next change: make one.
        if (app != nullptr && !m_link->Unplugged()) {
            char scratch[] = "scratch";
            Dll().CreateFile(app, scratch, 16, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT);
            Dll().DeleteFile(app, scratch);
        }
        const std::vector<DataObject> now = DataObjects();
        for (const DataObject& before : m_objects) {
            if (op.changes != nullptr && before.name == op.changes) continue;
            const auto same = std::find_if(now.begin(), now.end(), [&](const DataObject& after) {
                return after.record == before.record && after.parts == before.parts;
            });
            if (same == now.end()) Fail("data object \"" + before.name + "\" is lost or changed");
        }
    }

    // The used records of the token's table and their part files, as the token holds them.
    std::vector<DataObject> DataObjects() const
    {
        std::vector<DataObject> objects;
        const auto table = m_token->File(kTableFile);
        if (!table || table->size() < kRecords * kRecordSize) return objects;
        for (size_t i = 0; i < kRecords; ++i) {
            const Bytes record(table->begin() + static_cast<ptrdiff_t>(i * kRecordSize),
                               table->begin() + static_cast<ptrdiff_t>((i + 1) * kRecordSize));
            if (record[0] != 1) continue;
            DataObject object;
            const size_t nameLength = std::min<size_t>(record[80], 64);
            object.name.assign(reinterpret_cast<const char*>(&record[84]), nameLength);
            object.record = record;
            for (uint16_t k = 0; k < 32; ++k) {
                const auto id = static_cast<uint16_t>(kFirstPart + 32 * i + k);
                if (auto part = m_token->File(id)) object.parts[id] = *part;
            }
            objects.push_back(std::move(object));
        }
        return objects;
    }

    void Begin(const Operation& op, const char* what)
    {
        m_token->Restore(*m_saved);
        m_token->SetButtonMode(sim::ButtonMode::AutoPress, 2);
        std::snprintf(g_case, sizeof g_case, "%s %s %s", m_kind.name, op.name, what);
        g_caseStarted = GetTickCount64();
    }

    void End() { g_caseStarted = 0; }

    void Fail(const std::string& what)
    {
        ++m_failures;
        ADD_FAILURE() << "seed " << g_seed << ", " << g_case << ": " << what;
    }

    size_t Faults() const { return m_faults; }
    size_t Failures() const { return m_failures; }
    size_t Exchanges() const { return m_exchanges; }

    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    std::optional<uint16_t> rawStatus;  // the status word of the raw reply a caller received
    HCONTAINER container = nullptr;
    char m_pin[9] = "new2pin!";  // the user PIN of the saved state

private:
    bool m_pinChanged = false;
    TokenCase m_kind;
    TokenRig m_rig;
    std::shared_ptr<sim::KurvToken> m_token;
    std::shared_ptr<HostileLink> m_link;
    sim::Device* m_device;
    MutexProbe m_probe;
    std::shared_ptr<const sim::TokenState> m_saved;
    std::vector<DataObject> m_objects;
    ImportMaterial m_material;
    size_t m_faults = 0;
    size_t m_failures = 0;
    size_t m_exchanges = 0;
};

// Two calls, as a caller asks for sizes: first the length, then the data into a buffer of
// exactly that length.
ULONG SizeThenData(Sweep& s, const char* call, const std::function<ULONG(BYTE*, ULONG*)>& fetch)
{
    GuardedMemory length(sizeof(ULONG));
    *length.As<ULONG>() = 0;
    if (ULONG r = s.After(fetch(nullptr, length.As<ULONG>()), call); r != SAR_OK) return r;
    const ULONG size = *length.As<ULONG>();
    if (size > 0x100000) return SAR_FAIL;  // a length no caller would allocate
    GuardedMemory data(size);
    return s.After(fetch(data.Data(), length.As<ULONG>()), call);
}

// One block enciphered with a key handle, which is then closed.
ULONG EncryptBlock(Sweep& s, HANDLE hKey)
{
    BLOCKCIPHERPARAM param = {};
    ULONG r = s.After(s.Dll().EncryptInit(hKey, param), "SKF_EncryptInit");
    if (r == SAR_OK) {
        GuardedMemory plain(16), cipher(16), length(sizeof(ULONG));
        *length.As<ULONG>() = 16;
        r = s.After(s.Dll().Encrypt(hKey, plain.Data(), 16, cipher.Data(), length.As<ULONG>()),
                    "SKF_Encrypt");
    }
    s.After(s.Dll().CloseHandle(hKey), "SKF_CloseHandle");
    return r;
}

// A key handle made from a plain key; nullptr when the token refuses it.
HANDLE PlainKey(Sweep& s, ULONG algorithm, ULONG& r)
{
    GuardedMemory key(16);
    HANDLE hKey = nullptr;
    r = s.After(s.Dll().SetSymmKey(s.dev, key.Data(), algorithm, &hKey), "SKF_SetSymmKey");
    return r == SAR_OK ? hKey : nullptr;
}

// A stream in two pieces and its end. Each piece gets the room a caller gives it, one block more
// than its input; the end gets one block.
ULONG CipherStream(Sweep& s, HANDLE hKey, bool encrypt, const Bytes& in, Bytes& out)
{
    SkfDll& dll = s.Dll();
    const auto update = encrypt ? dll.EncryptUpdate : dll.DecryptUpdate;
    const auto final = encrypt ? dll.EncryptFinal : dll.DecryptFinal;
    const char* updateName = encrypt ? "SKF_EncryptUpdate" : "SKF_DecryptUpdate";
    const char* finalName = encrypt ? "SKF_EncryptFinal" : "SKF_DecryptFinal";
    // A length reported beyond the room is a fault of its own: the bytes it claims were never
    // there to take.
    const auto take = [&](const GuardedMemory& room, ULONG length, const char* call) {
        if (length > room.Size()) {
            s.Fail(std::string(call) + " reports more bytes than its room holds");
            return false;
        }
        out.insert(out.end(), room.Data(), room.Data() + length);
        return true;
    };
    out.clear();
    const size_t half = in.size() / 2;
    for (const auto& [from, size] : {std::pair{size_t{0}, half}, {half, in.size() - half}}) {
        GuardedMemory piece(size), produced(size + 16), length(sizeof(ULONG));
        piece.Fill({in.data() + from, size});
        *length.As<ULONG>() = static_cast<ULONG>(produced.Size());
        if (ULONG r = s.After(
                update(hKey, piece.Data(), static_cast<ULONG>(size), produced.Data(), length.As<ULONG>()),
                updateName);
            r != SAR_OK)
            return r;
        if (!take(produced, *length.As<ULONG>(), updateName)) return SAR_FAIL;
    }
    GuardedMemory last(16), length(sizeof(ULONG));
    *length.As<ULONG>() = 16;
    const ULONG r = s.After(final(hKey, last.Data(), length.As<ULONG>()), finalName);
    if (r == SAR_OK && !take(last, *length.As<ULONG>(), finalName)) return SAR_FAIL;
    return r;
}

std::vector<Operation> Operations()
{
    return {
        {"ConnectDev", Needs::Nothing, nullptr,
         [](Sweep& s) {
             std::string path = s.Path();
             GuardedMemory handle(sizeof(DEVHANDLE));
             const ULONG r =
                 s.After(s.Dll().ConnectDev(path.data(), handle.As<DEVHANDLE>()), "SKF_ConnectDev");
             if (r == SAR_OK) s.dev = *handle.As<DEVHANDLE>();
             return r;
         }},
        {"GetDevInfo", Needs::Device, nullptr,
         [](Sweep& s) {
             GuardedMemory info(sizeof(DEVINFO));
             return s.After(s.Dll().GetDevInfo(s.dev, info.As<DEVINFO>()), "SKF_GetDevInfo");
         }},
        {"SetLabel", Needs::Device, nullptr,
         [](Sweep& s) {
             char label[] = "a new label";
             return s.After(s.Dll().SetLabel(s.dev, label), "SKF_SetLabel");
         }},
        {"GenRandom", Needs::Device, nullptr,
         [](Sweep& s) {
             GuardedMemory random(40);
             return s.After(s.Dll().GenRandom(s.dev, random.Data(), 40), "SKF_GenRandom");
         }},
        {"OpenApplication", Needs::Device, nullptr,
         [](Sweep& s) {
             char name[] = "TAMO";
             GuardedMemory handle(sizeof(HAPPLICATION));
             const ULONG r = s.After(s.Dll().OpenApplication(s.dev, name, handle.As<HAPPLICATION>()),
                                     "SKF_OpenApplication");
             if (r == SAR_OK) s.app = *handle.As<HAPPLICATION>();
             return r;
         }},
        {"GetPINInfo", Needs::Application, nullptr,
         [](Sweep& s) {
             GuardedMemory out(3 * sizeof(ULONG));
             ULONG* values = out.As<ULONG>();
             return s.After(s.Dll().GetPINInfo(s.app, USER_TYPE, &values[0], &values[1],
                                               reinterpret_cast<BOOL*>(&values[2])),
                            "SKF_GetPINInfo");
         }},
        {"VerifyPIN", Needs::Application, nullptr,
         [](Sweep& s) {
             GuardedMemory retries(sizeof(ULONG));
             return s.After(s.Dll().VerifyPIN(s.app, USER_TYPE, s.m_pin, retries.As<ULONG>()),
                            "SKF_VerifyPIN");
         }},
        {"ChangePIN", Needs::User, nullptr,
         [](Sweep& s) {
             char changed[] = "2nd2pin!";
             GuardedMemory retries(sizeof(ULONG));
             return s.After(s.Dll().ChangePIN(s.app, USER_TYPE, s.m_pin, changed, retries.As<ULONG>()),
                            "SKF_ChangePIN");
         }},
        {"ClearSecureState", Needs::User, nullptr,
         [](Sweep& s) { return s.After(s.Dll().ClearSecureState(s.app), "SKF_ClearSecureState"); }},
        {"EnumFiles", Needs::Application, nullptr,
         [](Sweep& s) {
             return SizeThenData(s, "SKF_EnumFiles", [&](BYTE* out, ULONG* size) {
                 return s.Dll().EnumFiles(s.app, reinterpret_cast<char*>(out), size);
             });
         }},
        {"GetFileInfo", Needs::Application, nullptr,
         [](Sweep& s) {
             char name[] = "beta";
             GuardedMemory info(sizeof(FILEATTRIBUTE));
             return s.After(s.Dll().GetFileInfo(s.app, name, info.As<FILEATTRIBUTE>()), "SKF_GetFileInfo");
         }},
        {"ReadFile", Needs::Application, nullptr,
         [](Sweep& s) {
             char name[] = "beta";
             return SizeThenData(s, "SKF_ReadFile", [&](BYTE* out, ULONG* size) {
                 return s.Dll().ReadFile(s.app, name, 0, *size, out, size);
             });
         }},
        {"WriteFile", Needs::Application, "alpha",
         [](Sweep& s) {
             char name[] = "alpha";
             GuardedMemory data(40);
             return s.After(s.Dll().WriteFile(s.app, name, 0, data.Data(), 40), "SKF_WriteFile");
         }},
        {"CreateFile", Needs::Application, nullptr,
         [](Sweep& s) {
             char name[] = "gamma";
             return s.After(s.Dll().CreateFile(s.app, name, 64, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT),
                            "SKF_CreateFile");
         }},
        {"DeleteFile", Needs::Application, "beta",
         [](Sweep& s) {
             char name[] = "beta";
             return s.After(s.Dll().DeleteFile(s.app, name), "SKF_DeleteFile");
         }},
        {"EnumContainer", Needs::Application, nullptr,
         [](Sweep& s) {
             return SizeThenData(s, "SKF_EnumContainer", [&](BYTE* out, ULONG* size) {
                 return s.Dll().EnumContainer(s.app, reinterpret_cast<char*>(out), size);
             });
         }},
        {"CreateContainer", Needs::User, nullptr,
         [](Sweep& s) {
             char name[] = "newcomer";
             GuardedMemory handle(sizeof(HCONTAINER));
             const ULONG r = s.After(s.Dll().CreateContainer(s.app, name, handle.As<HCONTAINER>()),
                                     "SKF_CreateContainer");
             if (r == SAR_OK) s.container = *handle.As<HCONTAINER>();
             return r;
         }},
        {"OpenContainer", Needs::User, nullptr,
         [](Sweep& s) {
             std::string name = kContainer;
             GuardedMemory handle(sizeof(HCONTAINER));
             const ULONG r = s.After(s.Dll().OpenContainer(s.app, name.data(), handle.As<HCONTAINER>()),
                                     "SKF_OpenContainer");
             if (r == SAR_OK) s.container = *handle.As<HCONTAINER>();
             return r;
         }},
        {"DeleteContainer", Needs::User, nullptr,
         [](Sweep& s) {
             std::string name = kContainer;
             return s.After(s.Dll().DeleteContainer(s.app, name.data()), "SKF_DeleteContainer");
         }},
        {"GenECCKeyPair", Needs::Container, nullptr,
         [](Sweep& s) {
             GuardedMemory key(sizeof(ECCPUBLICKEYBLOB));
             return s.After(s.Dll().GenECCKeyPair(s.container, SGD_SM2_1, key.As<ECCPUBLICKEYBLOB>()),
                            "SKF_GenECCKeyPair");
         }},
        {"Sign", Needs::Container, nullptr,
         [](Sweep& s) {
             GuardedMemory digest(32);
             if (s.Rsa())
                 return SizeThenData(s, "SKF_RSASignData", [&](BYTE* out, ULONG* size) {
                     return s.Dll().RSASignData(s.container, digest.Data(), 32, out, size);
                 });
             GuardedMemory signature(sizeof(ECCSIGNATUREBLOB));
             return s.After(
                 s.Dll().ECCSignData(s.container, digest.Data(), 32, signature.As<ECCSIGNATUREBLOB>()),
                 "SKF_ECCSignData");
         }},
        {"ExportPublicKey", Needs::Container, nullptr,
         [](Sweep& s) {
             return SizeThenData(s, "SKF_ExportPublicKey", [&](BYTE* out, ULONG* size) {
                 return s.Dll().ExportPublicKey(s.container, TRUE, out, size);
             });
         }},
        {"ImportCertificate", Needs::Container, nullptr,
         [](Sweep& s) {
             const Bytes certificate = Sweep::Certificate();
             GuardedMemory data(certificate.size());
             data.Fill(certificate);
             return s.After(s.Dll().ImportCertificate(s.container, TRUE, data.Data(),
                                                      static_cast<ULONG>(certificate.size())),
                            "SKF_ImportCertificate");
         }},
        {"ExportCertificate", Needs::Container, nullptr,
         [](Sweep& s) {
             return SizeThenData(s, "SKF_ExportCertificate", [&](BYTE* out, ULONG* size) {
                 return s.Dll().ExportCertificate(s.container, TRUE, out, size);
             });
         }},
        {"SessionKeyCipher", Needs::Device, nullptr,
         [](Sweep& s) {
             ULONG r = SAR_OK;
             HANDLE hKey = PlainKey(s, SGD_SMS4_ECB, r);
             return hKey == nullptr ? r : EncryptBlock(s, hKey);
         }},
        {"CipherStreams", Needs::Device, nullptr,
         [](Sweep& s) {
             ULONG r = SAR_OK;
             HANDLE hKey = PlainKey(s, SGD_SMS4_CBC, r);
             if (hKey == nullptr) return r;
             BLOCKCIPHERPARAM param = {};
             param.IVLen = 16;
             param.PaddingType = 1;
             Bytes plain(40, 0x5C), cipher, back;
             r = s.After(s.Dll().EncryptInit(hKey, param), "SKF_EncryptInit");
             if (r == SAR_OK) r = CipherStream(s, hKey, true, plain, cipher);
             if (r == SAR_OK) r = s.After(s.Dll().DecryptInit(hKey, param), "SKF_DecryptInit");
             if (r == SAR_OK) r = CipherStream(s, hKey, false, cipher, back);
             s.After(s.Dll().CloseHandle(hKey), "SKF_CloseHandle");
             return r;
         }},
        {"Macs", Needs::Device, nullptr,
         [](Sweep& s) {
             ULONG r = SAR_OK;
             HANDLE hKey = PlainKey(s, SGD_SMS4_MAC, r);
             if (hKey == nullptr) return r;
             BLOCKCIPHERPARAM param = {};
             param.IVLen = 16;
             GuardedMemory data(48), mac(16), length(sizeof(ULONG));
             HANDLE hMac = nullptr;
             r = s.After(s.Dll().MacInit(hKey, &param, &hMac), "SKF_MacInit");
             if (r == SAR_OK) r = s.After(s.Dll().MacUpdate(hMac, data.Data(), 32), "SKF_MacUpdate");
             if (r == SAR_OK) r = s.After(s.Dll().MacUpdate(hMac, data.Data() + 32, 16), "SKF_MacUpdate");
             *length.As<ULONG>() = 16;
             if (r == SAR_OK)
                 r = s.After(s.Dll().MacFinal(hMac, mac.Data(), length.As<ULONG>()), "SKF_MacFinal");
             if (hMac != nullptr) s.After(s.Dll().CloseHandle(hMac), "SKF_CloseHandle");
             // One block in one call, on a MAC handle of its own.
             hMac = nullptr;
             if (r == SAR_OK) r = s.After(s.Dll().MacInit(hKey, &param, &hMac), "SKF_MacInit");
             *length.As<ULONG>() = 16;
             if (r == SAR_OK)
                 r = s.After(s.Dll().Mac(hMac, data.Data(), 16, mac.Data(), length.As<ULONG>()), "SKF_Mac");
             if (hMac != nullptr) s.After(s.Dll().CloseHandle(hMac), "SKF_CloseHandle");
             s.After(s.Dll().CloseHandle(hKey), "SKF_CloseHandle");
             return r;
         }},
        {"ImportSessionKey", Needs::Container, nullptr,
         [](Sweep& s) {
             const Bytes& wrapped = s.Material().wrappedKey;
             GuardedMemory data(wrapped.size()), handle(sizeof(HANDLE));
             data.Fill(wrapped);
             const ULONG r =
                 s.After(s.Dll().ImportSessionKey(s.container, SGD_SMS4_ECB, data.Data(),
                                                  static_cast<ULONG>(wrapped.size()), handle.As<HANDLE>()),
                         "SKF_ImportSessionKey");
             return r != SAR_OK ? r : EncryptBlock(s, *handle.As<HANDLE>());
         }},
        {"ImportKeyPair", Needs::Container, nullptr,
         [](Sweep& s) {
             const ImportMaterial& material = s.Material();
             GuardedMemory pair(material.keyPair.size());
             pair.Fill(material.keyPair);
             if (!s.Rsa())
                 return s.After(s.Dll().ImportECCKeyPair(s.container, pair.As<ENVELOPEDKEYBLOB>()),
                                "SKF_ImportECCKeyPair");
             GuardedMemory wrapped(material.wrappedKey.size());
             wrapped.Fill(material.wrappedKey);
             return s.After(
                 s.Dll().ImportRSAKeyPair(s.container, SGD_SMS4_ECB, wrapped.Data(),
                                          static_cast<ULONG>(material.wrappedKey.size()), pair.Data(),
                                          static_cast<ULONG>(material.keyPair.size())),
                 "SKF_ImportRSAKeyPair");
         }},
        {"Transmit", Needs::Device, nullptr,
         [](Sweep& s) {
             // A random request for 8 bytes; the reply buffer holds exactly its 12-byte answer.
             static constexpr BYTE kCommand[] = {0xB0, 0x50, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08};
             GuardedMemory command(sizeof kCommand), reply(12), length(sizeof(ULONG));
             command.Fill(kCommand);
             *length.As<ULONG>() = 12;
             const ULONG r = s.After(
                 s.Dll().Transmit(s.dev, command.Data(), sizeof kCommand, reply.Data(), length.As<ULONG>()),
                 "SKF_Transmit");
             if (r == SAR_OK && *length.As<ULONG>() >= 2 && *length.As<ULONG>() <= reply.Size())
                 s.rawStatus = static_cast<uint16_t>(reply.Data()[0] << 8 | reply.Data()[1]);
             return r;
         },
         true},
        {"EnumApplication", Needs::Device, nullptr,
         [](Sweep& s) {
             return SizeThenData(s, "SKF_EnumApplication", [&](BYTE* out, ULONG* size) {
                 return s.Dll().EnumApplication(s.dev, reinterpret_cast<char*>(out), size);
             });
         }},
        {"AdminPIN", Needs::Application, nullptr,
         [](Sweep& s) {
             char admin[] = "admin1234", changed[] = "admin5678";
             GuardedMemory retries(sizeof(ULONG));
             // A token without a button verifies the user PIN whatever the type asked for; its
             // administrator PIN is only changed.
             ULONG r = SAR_OK;
             if (s.Button())
                 r = s.After(s.Dll().VerifyPIN(s.app, ADMIN_TYPE, admin, retries.As<ULONG>()),
                             "SKF_VerifyPIN");
             if (r == SAR_OK)
                 r = s.After(s.Dll().ChangePIN(s.app, ADMIN_TYPE, admin, changed, retries.As<ULONG>()),
                             "SKF_ChangePIN");
             return r;
         }},
        {"DisConnectDev", Needs::Device, nullptr,
         [](Sweep& s) {
             const ULONG r = s.After(s.Dll().DisConnectDev(s.dev), "SKF_DisConnectDev");
             s.dev = nullptr;
             return r;
         }},
    };
}

class HostileSweep : public ::testing::TestWithParam<TokenCase> {};

TEST_P(HostileSweep, EveryExchangeOfEveryOperation)
{
    Sweep sweep(GetParam());
    sweep.MakeLife();
    if (HasFatalFailure()) return;
    const std::vector<Operation> operations = Operations();
    std::mt19937_64 draws(g_seed * 0x9E3779B97F4A7C15ull +
                          (GetParam().config.kind == sim::TokenKind::RsaDes));
    for (const Operation& op : operations) {
        const size_t exchanges = sweep.Measure(op);
        for (size_t k = 0; k < exchanges; ++k) sweep.RunCase(op, k, draws());
    }
    std::printf("sweep: seed %llu %s faults %u failures %u exchanges %u\n",
                static_cast<unsigned long long>(g_seed), GetParam().name,
                static_cast<unsigned>(sweep.Faults()), static_cast<unsigned>(sweep.Failures()),
                static_cast<unsigned>(sweep.Exchanges()));
    std::fflush(stdout);
    EXPECT_GT(sweep.Faults(), 0u);
}

INSTANTIATE_TEST_SUITE_P(BothKinds, HostileSweep, ::testing::ValuesIn(BothKinds()), TokenCaseName);

}  // namespace
}  // namespace yent::test

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--seed=", 7) == 0)
            yent::test::g_seed = std::strtoull(argv[i] + 7, nullptr, 10);
    std::snprintf(yent::test::g_instance, sizeof yent::test::g_instance, "9&%lx&0", GetCurrentProcessId());
    std::snprintf(yent::test::g_mutexName, sizeof yent::test::g_mutexName, "Global\\%s",
                  yent::test::g_instance);
    SetUnhandledExceptionFilter(yent::test::OnCrash);
    std::signal(SIGABRT, yent::test::OnAbort);
    CloseHandle(CreateThread(nullptr, 0, yent::test::Watchdog, nullptr, 0, nullptr));
    return RUN_ALL_TESTS();
}
