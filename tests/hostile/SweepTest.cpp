// The hostile-token sweep: a user's life through the built DLL on both kinds of token, replayed
// one operation at a time from a saved token state, with one exchange of the operation turned
// hostile each time. Each operation runs once unfaulted first; that run's answers are the
// measure: the result, every byte and length of every output, and what lies on the token after
// it (files, containers, keys, certificates, PINs, the verification in force).
//
// It holds when nothing crashes or hangs, no caller buffer is written past (each is exactly the
// room the caller states, a size query's answer where the call offers one, and ends at a page
// with no access; a length reported beyond that room is a failure), the device mutex is free
// after every call, no unplugged or refused command is reported as success (the operation log's
// commands aside: their failure is only traced), and a faulted run that ends in success gives
// the answers of the unfaulted run, a size query's answer among them. A raw command's reply is
// the caller's to read, status and all: there a refusal must reach the caller as a failure or as
// a reply without the success status. Where the library could tell the fault, the data objects
// that the operation does not change are intact whatever the result. Every armed exchange must
// be reached: the faulted run is the unfaulted one up to it.
//
// Faults the protocol cannot detect, after which success only has to be safe: a changed byte,
// all FF or a multi-part header in a reply's data (flip, fill, magic), a frame cut short whose
// length field still claims the rest (cut, on a HID link only: there the missing bytes read as
// the report's zeros), a changed byte or all FF inside a valid secure envelope (envelope-flip,
// envelope-fill), and a cut with its length kept consistent (cut-even, envelope-cut) of an
// answer the library reads as it comes, a token that answers short: the container list, the
// device information, the application's name and information, a container header, the PIN
// status and a PIN challenge; and a container list lengthened, its length consistent, within
// what the command asks for (extend-even: a token with more containers). A fault that leaves a
// plain reply with more data than the command asks for (a flip of an empty reply's length, a
// header that lengthens a short reply) is told by its count.
// Plain replies and envelopes carry no checksum, and the commands swept carry no check of their
// own. After an operation-log command is faulted the log is left out of the comparison, and the
// times of its records always are.
//
// Outputs that are random by nature are judged by a witness instead of by their bytes: random
// numbers must fill their buffer, an SM2 signature must verify with OpenSSL under the
// container's key, a generated key must be the one the token holds, a handle must be given, and
// of a raw reply only its status and length are compared. Cipher texts and MACs are also
// checked against OpenSSL's, so that an answer that is wrong without a fault fails too.
//
//   hostile_sweep.exe [--seed=N]     one pass; for each kind of token it prints
//                                    "sweep: seed S KIND faults N failures M exchanges X unreached U"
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
#include <span>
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
constexpr size_t kPartSize = 0x6000;
// The large data object: two whole parts and a little of a third, header included.
constexpr size_t kLargeObject = 2 * kPartSize + 0x100;
constexpr uint16_t kLogFile = 0xA000;
constexpr size_t kLogRecordSize = 16;
constexpr size_t kLogTimeAt = 12;
constexpr BYTE kFill = 0xCC;  // what a guarded buffer holds before a call writes it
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
    bool rawReply = false;    // the token's reply goes back to the caller as it stands (Sweep::rawStatus)
    bool randomKeys = false;  // the operation makes a key of its own: keys are judged by its witness
};

// What one run of an operation gave the caller and left on the token.
struct Outcome {
    std::vector<std::pair<std::string, Bytes>> outputs;  // each call's outputs, in order
    std::vector<std::string> unwitnessed;                // random outputs whose witness failed
    sim::TokenContents contents;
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

std::string Hex(const Bytes& bytes, size_t from, size_t count)
{
    std::string text;
    for (size_t i = from; i < std::min(bytes.size(), from + count); ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, " %02X", bytes[i]);
        text += byte;
    }
    return text.empty() ? " nothing" : text;
}

// Where two byte strings part: their lengths and the bytes from the first difference; empty when
// they are equal.
std::string BytesDifference(const Bytes& expected, const Bytes& got)
{
    size_t at = 0;
    while (at < expected.size() && at < got.size() && expected[at] == got[at]) ++at;
    if (at == expected.size() && at == got.size()) return {};
    return std::to_string(got.size()) + " bytes where the unfaulted run gave " +
           std::to_string(expected.size()) + "; from byte " + std::to_string(at) + ":" + Hex(got, at, 8) +
           " instead of" + Hex(expected, at, 8);
}

std::string FilesDifference(const char* what, const std::map<uint16_t, Bytes>& expected,
                            const std::map<uint16_t, Bytes>& got)
{
    const auto name = [what](uint16_t id) {
        char text[48];
        std::snprintf(text, sizeof text, "%s %04X", what, id);
        return std::string(text);
    };
    for (const auto& [id, bytes] : expected) {
        const auto it = got.find(id);
        if (it == got.end()) return name(id) + " is missing";
        if (std::string difference = BytesDifference(bytes, it->second); !difference.empty())
            return name(id) + " holds " + difference;
    }
    for (const auto& [id, bytes] : got)
        if (expected.count(id) == 0) return name(id) + " is there, as it is not after the unfaulted run";
    return {};
}

std::string PinName(size_t type) { return type == sim::kUserPin ? "the user PIN" : "the administrator PIN"; }

// What differs between the token's contents after the unfaulted run and after a faulted one;
// empty when nothing does.
std::string ContentsDifference(const sim::TokenContents& expected, const sim::TokenContents& got)
{
    if (expected.label != got.label) return "the label differs";
    if (expected.serial != got.serial) return "the serial number differs";
    for (size_t i = 0; i < expected.pins.size(); ++i) {
        const auto& want = expected.pins[i];
        const auto& have = got.pins[i];
        if (want == have) continue;
        return PinName(i) + (want.digest != have.digest ? " has another value" : " has the same value") +
               ", tries left " + std::to_string(have.triesLeft) + " (unfaulted " +
               std::to_string(want.triesLeft) + "), wrong tries in a row " + std::to_string(have.failures) +
               " (unfaulted " + std::to_string(want.failures) + ")" +
               (want.isDefault != have.isDefault ? ", default changed" : "");
    }
    if (expected.containers != got.containers)
        return "the containers differ: " + std::to_string(got.containers.size()) +
               " where the unfaulted run left " + std::to_string(expected.containers.size());
    if (std::string difference = FilesDifference("key", expected.publicKeys, got.publicKeys);
        !difference.empty())
        return difference;
    if (std::string difference = FilesDifference("certificate", expected.certificates, got.certificates);
        !difference.empty())
        return difference;
    if (std::string difference = FilesDifference("file", expected.files, got.files); !difference.empty())
        return difference;
    if (expected.flash != got.flash) return "the flash differs";
    if (expected.verifiedPin != got.verifiedPin)
        return std::string("the PIN verification in force is ") +
               (got.verifiedPin ? PinName(*got.verifiedPin) + "'s" : std::string("none")) + ", unfaulted " +
               (expected.verifiedPin ? PinName(*expected.verifiedPin) + "'s" : std::string("none"));
    return {};
}

// The contents as a comparison takes them: without the times of the log's records (the clock
// moves between runs), without the whole log when its write may have been the one faulted (a
// failed log write is only traced), and without the keys' values when the operation makes a key
// of its own.
sim::TokenContents Comparable(sim::TokenContents contents, bool withLog, bool withKeyValues)
{
    if (const auto log = contents.files.find(kLogFile); log != contents.files.end()) {
        if (!withLog) {
            contents.files.erase(log);
        } else {
            for (size_t at = kLogTimeAt; at + 4 <= log->second.size(); at += kLogRecordSize)
                std::fill_n(log->second.begin() + static_cast<ptrdiff_t>(at), 4, 0);
        }
    }
    if (!withKeyValues)
        for (auto& [id, key] : contents.publicKeys) key.clear();
    return contents;
}

// What differs between the outputs of the unfaulted run and a faulted one; empty when nothing
// does.
// A size query's answer is recorded as an output of its own, under the call's name and this.
constexpr char kSizeQuery[] = " size query";

std::string SizeAnswer(const Bytes& answer)
{
    ULONG size = 0;
    std::memcpy(&size, answer.data(), std::min(answer.size(), sizeof size));
    return std::to_string(size);
}

std::string OutputsDifference(const Outcome& expected, const Outcome& got)
{
    const auto& want = expected.outputs;
    const auto& have = got.outputs;
    for (size_t i = 0; i < std::min(want.size(), have.size()); ++i) {
        const std::string where = "output " + std::to_string(i + 1) + " (" + have[i].first + ")";
        if (want[i].first != have[i].first) return where + " is where the unfaulted run had " + want[i].first;
        if (want[i].second == have[i].second) continue;
        if (have[i].first.ends_with(kSizeQuery))
            return where + " answers " + SizeAnswer(have[i].second) + " where the unfaulted run answered " +
                   SizeAnswer(want[i].second);
        return where + " is " + BytesDifference(want[i].second, have[i].second);
    }
    if (want.size() != have.size())
        return std::to_string(have.size()) + " outputs where the unfaulted run gave " +
               std::to_string(want.size());
    return {};
}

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
        // A small data object in one part, a large one over three.
        for (const auto& [name, size] : {std::pair{"alpha", size_t{40}}, {"beta", kLargeObject}}) {
            std::string copy = name;
            const auto length = static_cast<ULONG>(size);
            ASSERT_EQ(dll.CreateFile(app, copy.data(), length, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT),
                      SAR_OK);
            const Bytes content = Content(name[0], size);
            ASSERT_EQ(dll.WriteFile(app, copy.data(), 0, const_cast<BYTE*>(content.data()), length), SAR_OK);
        }
        std::string name = kContainer;
        ASSERT_EQ(dll.CreateContainer(app, name.data(), &container), SAR_OK);
        if (Rsa()) {
            RSAPUBLICKEYBLOB key = {};
            ASSERT_EQ(dll.GenRSAKeyPair(container, 1024, &key), SAR_OK);
            RsaMaterial(key);
        } else {
            ASSERT_EQ(dll.GenECCKeyPair(container, SGD_SM2_1, &m_signer), SAR_OK);
            Sm2Material(m_signer);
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
    const ECCPUBLICKEYBLOB& Signer() const { return m_signer; }
    const sim::KurvToken& Token() const { return *m_token; }

    // A data object's content: bytes that differ from part to part and from object to object.
    static Bytes Content(char seed, size_t size)
    {
        Bytes content(size);
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<uint8_t>(seed + i + i / kPartSize);
        return content;
    }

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

    // The exchanges an operation makes when nothing goes wrong, and what it gives then.
    size_t Measure(const Operation& op, Outcome& reference)
    {
        Begin(op, "reference run");
        size_t exchanges = 0;
        if (Prelude(op.needs) == SAR_OK) {
            const size_t start = m_link->Count();
            const ULONG result = op.run(*this);
            EXPECT_EQ(result, SAR_OK) << m_kind.name << " " << op.name << " fails without a fault";
            exchanges = m_link->Count() - start;
            m_run.contents = m_token->Contents();
            for (const std::string& what : m_run.unwitnessed) Fail(what);
        } else {
            ADD_FAILURE() << m_kind.name << " " << op.name << ": the prelude fails without a fault";
        }
        reference = std::move(m_run);
        Teardown();
        End();
        return exchanges;
    }

    // One case: the operation from the saved state with exchange k of it turned hostile.
    void RunCase(const Operation& op, size_t k, uint64_t draw, const Outcome& reference)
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
        m_run.contents = m_token->Contents();
        const std::optional<AppliedFault> fault = m_link->Applied();
        m_exchanges += m_link->Count() - start;
        if (fault) {
            ++m_faults;
            Judge(op, *fault, result, reference);
        } else {
            ++m_unreached;
            Fail("the armed exchange is never reached");
        }
        m_link->ClearApplied();
        Teardown();
        End();
    }

    void Judge(const Operation& op, const AppliedFault& fault, ULONG result, const Outcome& reference)
    {
        // Refusals the library may take in its stride: a failed operation-log write is only
        // traced, and a failed session probe is answered with a new session. A raw command
        // hands the caller the reply it got; on a HID link a missing reply reads as a report of
        // zeros, so the caller sees status 0000 there.
        const bool callerSeesRefusal = op.rawReply && rawStatus && *rawStatus != kStatusOk;
        if (Refusal(fault.kind) && !fault.logCommand && !fault.sessionProbe && !callerSeesRefusal &&
            result == SAR_OK)
            Fail("a refused command is reported as success");
        if (!fault.Judged()) return;
        if (result == SAR_OK && (!op.rawReply || RawReplyJudged(fault.kind)))
            JudgeAnswers(op, fault, reference);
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

    // A success after a fault the library can tell, or must pass over, gives what the
    // unfaulted run gave.
    void JudgeAnswers(const Operation& op, const AppliedFault& fault, const Outcome& reference)
    {
        if (std::string difference = OutputsDifference(reference, m_run); !difference.empty())
            Fail("success with other answers: " + difference);
        // A witness that fails already without a fault has been reported with the reference run.
        if (reference.unwitnessed.empty())
            for (const std::string& what : m_run.unwitnessed) Fail("success with a wrong answer: " + what);
        const bool withLog = !fault.logCommand;
        const std::string difference =
            ContentsDifference(Comparable(reference.contents, withLog, !op.randomKeys),
                               Comparable(m_run.contents, withLog, !op.randomKeys));
        if (!difference.empty()) Fail("success with other contents on the token: " + difference);
    }

    // A raw reply's status, length and data are the caller's to read; only the faults the link
    // itself must catch or pass over are judged by the answers.
    static bool RawReplyJudged(FaultKind kind)
    {
        return kind == FaultKind::Unplug || kind == FaultKind::DropSession || kind == FaultKind::LengthLie ||
               kind == FaultKind::Extend;
    }

    // An output the caller received: its buffer up to the length the call reported. A length
    // beyond the room the caller stated claims bytes that were never written.
    const Bytes& Output(const std::string& call, const GuardedMemory& room, size_t length)
    {
        if (length > room.Size()) {
            Fail(call + " reports " + std::to_string(length) + " bytes in a room of " +
                 std::to_string(room.Size()));
            length = room.Size();
        }
        return m_run.outputs.emplace_back(call, Bytes(room.Data(), room.Data() + length)).second;
    }
    const Bytes& Output(const std::string& call, const GuardedMemory& room)
    {
        return Output(call, room, room.Size());
    }

    // The output recorded last, as a witness reads it or as a comparison is to take it.
    Bytes& LastOutput() { return m_run.outputs.back().second; }

    // A random output, judged by its witness instead of by its bytes.
    void Witness(const std::string& what, bool holds)
    {
        if (!holds) m_run.unwitnessed.push_back(what);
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
        m_run = {};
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
    size_t Unreached() const { return m_unreached; }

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
    ECCPUBLICKEYBLOB m_signer = {};
    Outcome m_run;
    size_t m_faults = 0;
    size_t m_failures = 0;
    size_t m_exchanges = 0;
    size_t m_unreached = 0;
};

// Two calls, as a caller asks for sizes: first the length, then the data into a buffer of
// exactly that length.
ULONG SizeThenData(Sweep& s, const char* call, const std::function<ULONG(BYTE*, ULONG*)>& fetch)
{
    GuardedMemory length(sizeof(ULONG));
    *length.As<ULONG>() = 0;
    if (ULONG r = s.After(fetch(nullptr, length.As<ULONG>()), call); r != SAR_OK) return r;
    s.Output(call + std::string(kSizeQuery), length);
    const ULONG size = *length.As<ULONG>();
    if (size > 0x100000) return SAR_FAIL;  // a length no caller would allocate
    GuardedMemory data(size);
    const ULONG r = s.After(fetch(data.Data(), length.As<ULONG>()), call);
    if (r == SAR_OK) s.Output(call, data, *length.As<ULONG>());
    return r;
}

// A call that writes a structure of fixed size, its output recorded on success.
template <typename T>
ULONG Fixed(Sweep& s, const char* call, const std::function<ULONG(T*)>& fetch)
{
    GuardedMemory out(sizeof(T));
    const ULONG r = s.After(fetch(out.As<T>()), call);
    if (r == SAR_OK) s.Output(call, out);
    return r;
}

// A handle a call gives out: only that it is given can be judged.
template <typename T>
ULONG NewHandle(Sweep& s, const char* call, T& handle, const std::function<ULONG(T*)>& make)
{
    GuardedMemory out(sizeof(T));
    const ULONG r = s.After(make(out.As<T>()), call);
    if (r == SAR_OK) {
        handle = *out.As<T>();
        s.Witness(std::string(call) + " gives no handle", handle != nullptr);
    }
    return r;
}

// The key of the plain key handles, and the block they encipher: what a guarded buffer holds.
const Bytes kPlainKey(16, kFill);
const Bytes kBlock(16, kFill);

// One block enciphered with a key handle, which is then closed; the block must be OpenSSL's.
ULONG EncryptBlock(Sweep& s, HANDLE hKey, const Bytes& key)
{
    BLOCKCIPHERPARAM param = {};
    ULONG r = s.After(s.Dll().EncryptInit(hKey, param), "SKF_EncryptInit");
    if (r == SAR_OK) {
        GuardedMemory plain(kBlock.size()), length(sizeof(ULONG));
        plain.Fill(kBlock);
        r = SizeThenData(s, "SKF_Encrypt", [&](BYTE* out, ULONG* size) {
            return s.Dll().Encrypt(hKey, plain.Data(), static_cast<ULONG>(kBlock.size()), out, size);
        });
        if (r == SAR_OK)
            s.Witness("the cipher block is not OpenSSL's",
                      s.LastOutput() == Sm4(false, true, key, {}, kBlock));
    }
    s.After(s.Dll().CloseHandle(hKey), "SKF_CloseHandle");
    return r;
}

// A key handle made from the plain key; nullptr when the token refuses it.
HANDLE PlainKey(Sweep& s, ULONG algorithm, ULONG& r)
{
    GuardedMemory key(kPlainKey.size());
    key.Fill(kPlainKey);
    HANDLE hKey = nullptr;
    r = s.After(s.Dll().SetSymmKey(s.dev, key.Data(), algorithm, &hKey), "SKF_SetSymmKey");
    return r == SAR_OK ? hKey : nullptr;
}

// One update of a stream, its output appended to out. Its room is what the caller is told. Apart,
// that is the size query's answer, which must be room enough: it counts the bytes held from
// earlier updates. In place no query is made: the room is the input's length, and where held
// bytes make the output longer the update names more with SAR_BUFFER_TOO_SMALL, which the caller
// then gives; the output goes over the input, at the start of a buffer of that room.
ULONG StreamUpdate(Sweep& s, bool encrypt, HANDLE hKey, std::span<const uint8_t> input, bool inPlace,
                   Bytes& out)
{
    const auto update = encrypt ? s.Dll().EncryptUpdate : s.Dll().DecryptUpdate;
    const char* name = encrypt ? "SKF_EncryptUpdate" : "SKF_DecryptUpdate";
    const auto inputLength = static_cast<ULONG>(input.size());
    GuardedMemory length(sizeof(ULONG));
    ULONG room = inputLength;
    if (!inPlace) {
        GuardedMemory data(input.size());
        data.Fill(input);
        *length.As<ULONG>() = 0;
        if (ULONG r = s.After(update(hKey, data.Data(), inputLength, nullptr, length.As<ULONG>()), name);
            r != SAR_OK)
            return r;
        s.Output(name + std::string(kSizeQuery), length);
        room = *length.As<ULONG>();
    }
    for (bool retried = false;; retried = true) {
        GuardedMemory data(inPlace ? std::max(room, inputLength) : inputLength), separate(inPlace ? 0 : room);
        data.Fill(input);
        const GuardedMemory& output = inPlace ? data : separate;
        *length.As<ULONG>() = room;
        const ULONG r =
            s.After(update(hKey, data.Data(), inputLength, output.Data(), length.As<ULONG>()), name);
        if (r == SAR_BUFFER_TOO_SMALL && !inPlace && *length.As<ULONG>() > room)
            s.Fail(std::string(name) + " asks for " + std::to_string(*length.As<ULONG>()) +
                   " bytes after its size query named " + std::to_string(room));
        if (r == SAR_BUFFER_TOO_SMALL && inPlace && !retried && *length.As<ULONG>() > room) {
            room = *length.As<ULONG>();
            continue;
        }
        if (r == SAR_OK) {
            const Bytes& produced = s.Output(name, output, *length.As<ULONG>());
            out.insert(out.end(), produced.begin(), produced.end());
        }
        return r;
    }
}

// One direction of a stream: two updates, the first of firstPiece bytes, and the end in exactly
// the room its size query names.
ULONG CipherStream(Sweep& s, HANDLE hKey, bool encrypt, const Bytes& in, size_t firstPiece, bool inPlace,
                   Bytes& out)
{
    const auto final = encrypt ? s.Dll().EncryptFinal : s.Dll().DecryptFinal;
    out.clear();
    const std::span<const uint8_t> stream(in);
    for (const auto& piece : {stream.first(firstPiece), stream.subspan(firstPiece)})
        if (ULONG r = StreamUpdate(s, encrypt, hKey, piece, inPlace, out); r != SAR_OK) return r;
    const ULONG r =
        SizeThenData(s, encrypt ? "SKF_EncryptFinal" : "SKF_DecryptFinal",
                     [&](BYTE* room, ULONG* roomLength) { return final(hKey, room, roomLength); });
    if (r == SAR_OK) out.insert(out.end(), s.LastOutput().begin(), s.LastOutput().end());
    return r;
}

// The streams swept: SM4 in CBC with and without padding, out of place and in place.
struct StreamCase {
    const char* name;
    ULONG padding;
    bool inPlace;
    size_t length;      // of the plain text
    size_t firstPiece;  // of either direction's input; the rest is the second piece
};
constexpr StreamCase kStreams[] = {
    {"CipherStream", 1, false, 40, 20},
    {"CipherStreamInPlace", 1, true, 40, 20},
    {"UnpaddedStream", 0, false, 48, 16},
    {"UnpaddedStreamInPlace", 0, true, 48, 16},
};

// A stream enciphered and deciphered again on one key; both ways must be OpenSSL's.
ULONG StreamThereAndBack(Sweep& s, const StreamCase& stream)
{
    ULONG r = SAR_OK;
    HANDLE hKey = PlainKey(s, SGD_SMS4_CBC, r);
    if (hKey == nullptr) return r;
    BLOCKCIPHERPARAM param = {};
    param.IVLen = 16;
    param.PaddingType = stream.padding;
    const Bytes plain = Sweep::Content('p', stream.length);
    Bytes cipher, back;
    r = s.After(s.Dll().EncryptInit(hKey, param), "SKF_EncryptInit");
    if (r == SAR_OK) r = CipherStream(s, hKey, true, plain, stream.firstPiece, stream.inPlace, cipher);
    if (r == SAR_OK) {
        s.Witness("the cipher text is not OpenSSL's",
                  cipher == Cipher(EVP_sm4_cbc(), true, kPlainKey, Bytes(16, 0), plain, stream.padding != 0));
        r = s.After(s.Dll().DecryptInit(hKey, param), "SKF_DecryptInit");
    }
    if (r == SAR_OK) r = CipherStream(s, hKey, false, cipher, stream.firstPiece, stream.inPlace, back);
    if (r == SAR_OK) s.Witness("the deciphered text is not the plain text", back == plain);
    s.After(s.Dll().CloseHandle(hKey), "SKF_CloseHandle");
    return r;
}

// A MAC over the data in two updates, then one of a single block, each on a MAC handle of its
// own; both must be OpenSSL's CBC-MAC.
ULONG Macs(Sweep& s)
{
    ULONG r = SAR_OK;
    HANDLE hKey = PlainKey(s, SGD_SMS4_MAC, r);
    if (hKey == nullptr) return r;
    BLOCKCIPHERPARAM param = {};
    param.IVLen = 16;
    const Bytes data = Sweep::Content('m', 48);
    GuardedMemory input(data.size());
    input.Fill(data);
    const auto macOf = [](const Bytes& bytes) {
        const Bytes cipher = Sm4(true, true, kPlainKey, Bytes(16, 0), bytes);
        return Bytes(cipher.end() - 16, cipher.end());
    };
    HANDLE hMac = nullptr;
    r = s.After(s.Dll().MacInit(hKey, &param, &hMac), "SKF_MacInit");
    if (r == SAR_OK) r = s.After(s.Dll().MacUpdate(hMac, input.Data(), 32), "SKF_MacUpdate");
    if (r == SAR_OK) r = s.After(s.Dll().MacUpdate(hMac, input.Data() + 32, 16), "SKF_MacUpdate");
    if (r == SAR_OK)
        r = SizeThenData(s, "SKF_MacFinal",
                         [&](BYTE* out, ULONG* size) { return s.Dll().MacFinal(hMac, out, size); });
    if (r == SAR_OK) s.Witness("the MAC is not OpenSSL's", s.LastOutput() == macOf(data));
    if (hMac != nullptr) s.After(s.Dll().CloseHandle(hMac), "SKF_CloseHandle");
    hMac = nullptr;
    if (r == SAR_OK) r = s.After(s.Dll().MacInit(hKey, &param, &hMac), "SKF_MacInit");
    if (r == SAR_OK)
        r = SizeThenData(s, "SKF_Mac", [&](BYTE* out, ULONG* size) {
            return s.Dll().Mac(hMac, input.Data(), 16, out, size);
        });
    if (r == SAR_OK)
        s.Witness("the one-block MAC is not OpenSSL's",
                  s.LastOutput() == macOf({data.begin(), data.begin() + 16}));
    if (hMac != nullptr) s.After(s.Dll().CloseHandle(hMac), "SKF_CloseHandle");
    s.After(s.Dll().CloseHandle(hKey), "SKF_CloseHandle");
    return r;
}

// Writes a whole data object with new content.
ULONG WriteObject(Sweep& s, const char* name, size_t size)
{
    std::string copy = name;
    const Bytes content = Sweep::Content('w', size);
    GuardedMemory data(size);
    data.Fill(content);
    return s.After(s.Dll().WriteFile(s.app, copy.data(), 0, data.Data(), static_cast<ULONG>(size)),
                   "SKF_WriteFile");
}

std::vector<Operation> Operations()
{
    std::vector<Operation> operations = {
        {"ConnectDev", Needs::Nothing, nullptr,
         [](Sweep& s) {
             std::string path = s.Path();
             return NewHandle<DEVHANDLE>(s, "SKF_ConnectDev", s.dev, [&](DEVHANDLE* handle) {
                 return s.Dll().ConnectDev(path.data(), handle);
             });
         }},
        {"GetDevInfo", Needs::Device, nullptr,
         [](Sweep& s) {
             return Fixed<DEVINFO>(s, "SKF_GetDevInfo",
                                   [&](DEVINFO* info) { return s.Dll().GetDevInfo(s.dev, info); });
         }},
        {"SetLabel", Needs::Device, nullptr,
         [](Sweep& s) {
             char label[] = "a new label";
             return s.After(s.Dll().SetLabel(s.dev, label), "SKF_SetLabel");
         }},
        {"GenRandom", Needs::Device, nullptr,
         [](Sweep& s) {
             // Random bytes: the last four still holding the fill would mean a buffer not filled.
             GuardedMemory random(40);
             const ULONG r = s.After(s.Dll().GenRandom(s.dev, random.Data(), 40), "SKF_GenRandom");
             if (r == SAR_OK)
                 s.Witness("SKF_GenRandom leaves the end of its buffer unwritten",
                           Bytes(random.Data() + 36, random.Data() + 40) != Bytes(4, kFill));
             return r;
         }},
        {"OpenApplication", Needs::Device, nullptr,
         [](Sweep& s) {
             char name[] = "TAMO";
             return NewHandle<HAPPLICATION>(s, "SKF_OpenApplication", s.app, [&](HAPPLICATION* handle) {
                 return s.Dll().OpenApplication(s.dev, name, handle);
             });
         }},
        {"GetPINInfo", Needs::Application, nullptr,
         [](Sweep& s) {
             GuardedMemory out(3 * sizeof(ULONG));
             ULONG* values = out.As<ULONG>();
             const ULONG r = s.After(s.Dll().GetPINInfo(s.app, USER_TYPE, &values[0], &values[1],
                                                        reinterpret_cast<BOOL*>(&values[2])),
                                     "SKF_GetPINInfo");
             if (r == SAR_OK) s.Output("SKF_GetPINInfo", out);
             return r;
         }},
        {"VerifyPIN", Needs::Application, nullptr,
         [](Sweep& s) {
             return Fixed<ULONG>(s, "SKF_VerifyPIN", [&](ULONG* retries) {
                 return s.Dll().VerifyPIN(s.app, USER_TYPE, s.m_pin, retries);
             });
         }},
        {"ChangePIN", Needs::User, nullptr,
         [](Sweep& s) {
             char changed[] = "2nd2pin!";
             return Fixed<ULONG>(s, "SKF_ChangePIN", [&](ULONG* retries) {
                 return s.Dll().ChangePIN(s.app, USER_TYPE, s.m_pin, changed, retries);
             });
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
             return Fixed<FILEATTRIBUTE>(s, "SKF_GetFileInfo", [&](FILEATTRIBUTE* info) {
                 return s.Dll().GetFileInfo(s.app, name, info);
             });
         }},
        {"ReadFile", Needs::Application, nullptr,
         [](Sweep& s) {
             char name[] = "beta";
             return SizeThenData(s, "SKF_ReadFile", [&](BYTE* out, ULONG* size) {
                 return s.Dll().ReadFile(s.app, name, 0, *size, out, size);
             });
         }},
        {"WriteFile", Needs::Application, "alpha", [](Sweep& s) { return WriteObject(s, "alpha", 40); }},
        {"WriteLargeFile", Needs::Application, "beta",
         [](Sweep& s) { return WriteObject(s, "beta", kLargeObject); }},
        {"CreateFile", Needs::Application, nullptr,
         [](Sweep& s) {
             // Two parts: the header goes into the first as it is made.
             char name[] = "gamma";
             return s.After(s.Dll().CreateFile(s.app, name, static_cast<ULONG>(kPartSize + 0x40),
                                               SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT),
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
             return NewHandle<HCONTAINER>(s, "SKF_CreateContainer", s.container, [&](HCONTAINER* handle) {
                 return s.Dll().CreateContainer(s.app, name, handle);
             });
         }},
        {"OpenContainer", Needs::User, nullptr,
         [](Sweep& s) {
             std::string name = kContainer;
             return NewHandle<HCONTAINER>(s, "SKF_OpenContainer", s.container, [&](HCONTAINER* handle) {
                 return s.Dll().OpenContainer(s.app, name.data(), handle);
             });
         }},
        {"DeleteContainer", Needs::User, nullptr,
         [](Sweep& s) {
             std::string name = kContainer;
             return s.After(s.Dll().DeleteContainer(s.app, name.data()), "SKF_DeleteContainer");
         }},
        {"GenECCKeyPair", Needs::Container, nullptr,
         [](Sweep& s) {
             // A new key each run: the blob must be the key the token now holds.
             GuardedMemory key(sizeof(ECCPUBLICKEYBLOB));
             const ULONG r =
                 s.After(s.Dll().GenECCKeyPair(s.container, SGD_SM2_1, key.As<ECCPUBLICKEYBLOB>()),
                         "SKF_GenECCKeyPair");
             if (r == SAR_OK) {
                 const ECCPUBLICKEYBLOB& blob = *key.As<ECCPUBLICKEYBLOB>();
                 Bytes point(blob.XCoordinate + 64 - kSm2FieldLength, blob.XCoordinate + 64);
                 point.insert(point.end(), blob.YCoordinate + 64 - kSm2FieldLength, blob.YCoordinate + 64);
                 const auto keys = s.Token().Contents().publicKeys;
                 s.Witness("SKF_GenECCKeyPair gives a key the token does not hold",
                           blob.BitLen == 256 && std::any_of(keys.begin(), keys.end(), [&](const auto& held) {
                               return held.second == point;
                           }));
             }
             return r;
         },
         false, true},
        {"Sign", Needs::Container, nullptr,
         [](Sweep& s) {
             GuardedMemory digest(32);
             if (s.Rsa())
                 return SizeThenData(s, "SKF_RSASignData", [&](BYTE* out, ULONG* size) {
                     return s.Dll().RSASignData(s.container, digest.Data(), 32, out, size);
                 });
             // A new signature each run: it must verify under the container's key.
             GuardedMemory signature(sizeof(ECCSIGNATUREBLOB));
             const ULONG r = s.After(
                 s.Dll().ECCSignData(s.container, digest.Data(), 32, signature.As<ECCSIGNATUREBLOB>()),
                 "SKF_ECCSignData");
             if (r == SAR_OK)
                 s.Witness(
                     "OpenSSL rejects the signature",
                     Sm2DigestSignatureValid(s.Signer(), digest.Bytes(), *signature.As<ECCSIGNATUREBLOB>()));
             return r;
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
             return hKey == nullptr ? r : EncryptBlock(s, hKey, kPlainKey);
         }},
        {"Macs", Needs::Device, nullptr, Macs},
        {"ImportSessionKey", Needs::Container, nullptr,
         [](Sweep& s) {
             const Bytes& wrapped = s.Material().wrappedKey;
             GuardedMemory data(wrapped.size());
             data.Fill(wrapped);
             HANDLE hKey = nullptr;
             const ULONG r = NewHandle<HANDLE>(s, "SKF_ImportSessionKey", hKey, [&](HANDLE* handle) {
                 return s.Dll().ImportSessionKey(s.container, SGD_SMS4_ECB, data.Data(),
                                                 static_cast<ULONG>(wrapped.size()), handle);
             });
             return r != SAR_OK ? r : EncryptBlock(s, hKey, kSessionKey);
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
             // A random request for 8 bytes; the reply buffer holds exactly its 12-byte answer,
             // whose status and length are all that can be compared.
             static constexpr BYTE kCommand[] = {0xB0, 0x50, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08};
             GuardedMemory command(sizeof kCommand), reply(12), length(sizeof(ULONG));
             command.Fill(kCommand);
             *length.As<ULONG>() = 12;
             const ULONG r = s.After(
                 s.Dll().Transmit(s.dev, command.Data(), sizeof kCommand, reply.Data(), length.As<ULONG>()),
                 "SKF_Transmit");
             if (r == SAR_OK) {
                 const Bytes& answer = s.Output("SKF_Transmit", reply, *length.As<ULONG>());
                 s.LastOutput().resize(std::min<size_t>(answer.size(), 4));
                 if (answer.size() >= 2) s.rawStatus = static_cast<uint16_t>(answer[0] << 8 | answer[1]);
             }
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
             // A token without a button verifies the user PIN whatever the type asked for; its
             // administrator PIN is only changed.
             ULONG r = SAR_OK;
             if (s.Button())
                 r = Fixed<ULONG>(s, "SKF_VerifyPIN", [&](ULONG* retries) {
                     return s.Dll().VerifyPIN(s.app, ADMIN_TYPE, admin, retries);
                 });
             if (r == SAR_OK)
                 r = Fixed<ULONG>(s, "SKF_ChangePIN", [&](ULONG* retries) {
                     return s.Dll().ChangePIN(s.app, ADMIN_TYPE, admin, changed, retries);
                 });
             return r;
         }},
        {"DisConnectDev", Needs::Device, nullptr,
         [](Sweep& s) {
             const ULONG r = s.After(s.Dll().DisConnectDev(s.dev), "SKF_DisConnectDev");
             s.dev = nullptr;
             return r;
         }},
    };
    for (const StreamCase& stream : kStreams)
        operations.push_back({stream.name, Needs::Device, nullptr,
                              [&stream](Sweep& s) { return StreamThereAndBack(s, stream); }});
    return operations;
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
        Outcome reference;
        const size_t exchanges = sweep.Measure(op, reference);
        for (size_t k = 0; k < exchanges; ++k) sweep.RunCase(op, k, draws(), reference);
    }
    std::printf("sweep: seed %llu %s faults %u failures %u exchanges %u unreached %u\n",
                static_cast<unsigned long long>(g_seed), GetParam().name,
                static_cast<unsigned>(sweep.Faults()), static_cast<unsigned>(sweep.Failures()),
                static_cast<unsigned>(sweep.Exchanges()), static_cast<unsigned>(sweep.Unreached()));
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
