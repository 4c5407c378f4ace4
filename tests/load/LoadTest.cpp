// The built DLL under load, reached through nothing but skf.h: threads sharing two tokens,
// connections that take one token's session from each other, a thousand cycles of a caller's
// work with handles and heap counted, the DLL loaded and unloaded again and again, and
// allocations that fail inside the exports. OpenSSL checks every answer.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DllHeap.h"
#include "tests/exports/TokenRig.h"
#include "tests/exports/Witness.h"

namespace yent::test {
namespace {

// The DER prefix of a SHA-256 DigestInfo, as PKCS #1 v1.5 signs it.
const Bytes kSha256DigestInfo = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr ULONG kCipherBytes = 64;
constexpr uint8_t kInsSetSessionKey = 0x0A;

// The export's translation leaves a failed allocation of a buffer (E_OUTOFMEMORY) as the bare
// Windows number; a failed object creation arrives as SAR_MEMORYERR.
constexpr ULONG kBareOutOfMemory = 0x0000000E;

bool IsResultCode(ULONG result)
{
    return result == SAR_OK || result == kBareOutOfMemory || (result & 0xFFFFFF00u) == 0x0A000000u;
}

// Plugs a further token on the rig's bus under its own device path.
std::string PlugToken(sim::Bus& bus, std::shared_ptr<sim::KurvToken> token, const char* instance)
{
    std::string path = sim::IssuedHidPath(instance);
    bus.Plug(sim::IssuedHidDevice(std::move(token), path, sim::kButtonTokenReportLength));
    return path;
}

// One connection to one token, logged in, with a container whose signature key it uses.
struct Station {
    std::string path;
    bool sm2 = true;
    DEVHANDLE hDev = nullptr;
    HAPPLICATION hApp = nullptr;
    HCONTAINER hContainer = nullptr;
    ECCPUBLICKEYBLOB ecc = {};
    RSAPUBLICKEYBLOB rsa = {};
};

void LogIn(SkfDll& dll, Station& station)
{
    char application[] = "TAMO", pin[] = "12345678";
    ULONG retries = 0;
    ASSERT_EQ(dll.ConnectDev(station.path.data(), &station.hDev), SAR_OK);
    ASSERT_EQ(dll.OpenApplication(station.hDev, application, &station.hApp), SAR_OK);
    ASSERT_EQ(dll.VerifyPIN(station.hApp, USER_TYPE, pin, &retries), SAR_OK);
}

void SetUpStation(SkfDll& dll, Station& station)
{
    ASSERT_NO_FATAL_FAILURE(LogIn(dll, station));
    char name[] = "under load";
    ASSERT_EQ(dll.CreateContainer(station.hApp, name, &station.hContainer), SAR_OK);
    if (station.sm2) {
        ASSERT_EQ(dll.GenECCKeyPair(station.hContainer, SGD_SM2_1, &station.ecc), SAR_OK);
    } else {
        ASSERT_EQ(dll.GenRSAKeyPair(station.hContainer, 1024, &station.rsa), SAR_OK);
    }
}

void TearDownStation(SkfDll& dll, Station& station)
{
    EXPECT_EQ(dll.CloseContainer(station.hContainer), SAR_OK);
    EXPECT_EQ(dll.CloseApplication(station.hApp), SAR_OK);
    EXPECT_EQ(dll.DisConnectDev(station.hDev), SAR_OK);
}

// What one round of work got wrong; empty when every answer was right.
using Faults = std::vector<std::string>;

void Check(Faults& faults, bool right, const std::string& what)
{
    if (!right) faults.push_back(what);
}

// SM3 on the host, checked against OpenSSL's.
void HashRound(SkfDll& dll, const Station& station, const Bytes& message, Faults& faults)
{
    HANDLE hash = nullptr;
    Bytes digest(32);
    ULONG length = 32;
    Bytes data = message;
    Check(faults,
          dll.DigestInit(station.hDev, SGD_SM3, nullptr, nullptr, 0, &hash) == SAR_OK &&
              dll.Digest(hash, data.data(), static_cast<ULONG>(data.size()), digest.data(), &length) ==
                  SAR_OK &&
              digest == Digest(EVP_sm3(), message),
          "SM3 digest");
    if (hash) dll.CloseHandle(hash);
}

// A signature by the token over the message, checked by OpenSSL on the key the token made.
void SignRound(SkfDll& dll, const Station& station, const Bytes& message, Faults& faults)
{
    if (station.sm2) {
        HANDLE hash = nullptr;
        BYTE id[] = "1234567812345678";
        BYTE digest[32] = {};
        ULONG length = sizeof digest;
        Bytes data = message;
        ECCPUBLICKEYBLOB key = station.ecc;
        ECCSIGNATUREBLOB signature = {};
        const bool signedRight =
            dll.DigestInit(station.hDev, SGD_SM3, &key, id, kSm2IdLength, &hash) == SAR_OK &&
            dll.Digest(hash, data.data(), static_cast<ULONG>(data.size()), digest, &length) == SAR_OK &&
            dll.ECCSignData(station.hContainer, digest, length, &signature) == SAR_OK &&
            Sm2SignatureValid(station.ecc, message, signature);
        if (hash) dll.CloseHandle(hash);
        Check(faults, signedRight, "SM2 signature");
        return;
    }
    Bytes block = kSha256DigestInfo;
    const Bytes digest = Digest(EVP_sha256(), message);
    block.insert(block.end(), digest.begin(), digest.end());
    Bytes signature(128);
    ULONG length = 128;
    Check(faults,
          dll.RSASignData(station.hContainer, block.data(), static_cast<ULONG>(block.size()),
                          signature.data(), &length) == SAR_OK &&
              length == 128 && RsaSha256SignatureValid(station.rsa, message, signature),
          "RSA signature");
}

// SM4 on the token under a fresh key. The token runs one cipher at a time for all its
// connections, so the caller holds the device from the key import to the last block.
void CipherRound(SkfDll& dll, const Station& station, const Bytes& key, const Bytes& plain, Faults& faults)
{
    if (dll.LockDev(station.hDev, 0) != SAR_OK) {
        faults.push_back("LockDev");
        return;
    }
    Bytes keyCopy = key, data = plain, out(plain.size() + 16);
    HANDLE hKey = nullptr;
    BLOCKCIPHERPARAM param = {};
    ULONG length = static_cast<ULONG>(out.size()), last = 16;
    bool right = dll.SetSymmKey(station.hDev, keyCopy.data(), SGD_SMS4_ECB, &hKey) == SAR_OK &&
                 dll.EncryptInit(hKey, param) == SAR_OK &&
                 dll.EncryptUpdate(hKey, data.data(), static_cast<ULONG>(data.size()), out.data(), &length) ==
                     SAR_OK &&
                 dll.EncryptFinal(hKey, out.data() + length, &last) == SAR_OK;
    if (hKey) dll.CloseHandle(hKey);
    dll.UnlockDev(station.hDev);
    out.resize(right ? length + last : 0);
    Check(faults, right && out == Sm4(false, true, key, {}, plain), "SM4 cipher");
}

Bytes RandomBytes(std::mt19937& random, size_t count)
{
    Bytes bytes(count);
    for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
    return bytes;
}

void FullRound(SkfDll& dll, const Station& station, std::mt19937& random, Faults& faults)
{
    const Bytes message = RandomBytes(random, 1 + random() % 200);
    HashRound(dll, station, message, faults);
    SignRound(dll, station, message, faults);
    CipherRound(dll, station, RandomBytes(random, 16), RandomBytes(random, kCipherBytes), faults);
}

class Load : public ::testing::Test {
protected:
    // The DLL's heap counted from here on, and a station on the rig's token.
    void SetUpCountedStation(Station& station)
    {
        ASSERT_TRUE(dll.Complete());
        ASSERT_EQ(HookDllHeap(dll.module), 4u);
        station.path = rig.path;
        ASSERT_NO_FATAL_FAILURE(SetUpStation(dll, station));
    }

    TokenRig rig{{.kind = sim::TokenKind::Sm2Sm4, .button = false}};
    SkfDll& dll = rig.dll;
};

TEST_F(Load, EightThreadsOnTwoTokensGetRightAnswers)
{
    ASSERT_TRUE(dll.Complete());
    constexpr int kThreads = 8, kRounds = 12;
    auto rsaToken = std::make_shared<sim::KurvToken>(sim::TokenConfig{.kind = sim::TokenKind::RsaDes});
    Station stations[2];
    stations[0].path = rig.path;
    stations[1].path = PlugToken(rig.bus, rsaToken, "7&2f1e3d4c&1");
    stations[1].sm2 = false;
    for (Station& station : stations) ASSERT_NO_FATAL_FAILURE(SetUpStation(dll, station));

    // Four threads on each token share its connection; the device's mutex keeps their calls apart.
    std::vector<Faults> faults(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(1000 + t);
            for (int round = 0; round < kRounds; ++round) FullRound(dll, stations[t % 2], random, faults[t]);
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], Faults{}) << "thread " << t;
    EXPECT_GT(rsaToken->ExchangeCount(), size_t{kThreads / 2 * kRounds * 4});
    for (Station& station : stations) TearDownStation(dll, station);
}

TEST_F(Load, TwoConnectionsTakingOneTokensSessionGetRightAnswers)
{
    ASSERT_TRUE(dll.Complete());
    Station signer, other;
    signer.path = other.path = rig.path;
    ASSERT_NO_FATAL_FAILURE(SetUpStation(dll, signer));
    // The second connection does not log in: a verification would end the first one's.
    char application[] = "TAMO";
    ASSERT_EQ(dll.ConnectDev(other.path.data(), &other.hDev), SAR_OK);
    ASSERT_EQ(dll.OpenApplication(other.hDev, application, &other.hApp), SAR_OK);

    constexpr int kRounds = 10;
    rig.token->ClearDecoded();
    std::mt19937 random(7);
    Faults faults;
    for (int round = 0; round < kRounds; ++round) {
        const Bytes message = RandomBytes(random, 48);
        SignRound(dll, signer, message, faults);
        ULONG maximum = 0, remaining = 0;
        BOOL isDefault = FALSE;
        Check(faults,
              dll.GetPINInfo(other.hApp, USER_TYPE, &maximum, &remaining, &isDefault) == SAR_OK &&
                  maximum == 6 && remaining == 6 && isDefault,
              "PIN information");
        CipherRound(dll, signer, RandomBytes(random, 16), RandomBytes(random, kCipherBytes), faults);
        CipherRound(dll, other, RandomBytes(random, 16), RandomBytes(random, kCipherBytes), faults);
    }
    EXPECT_EQ(faults, Faults{});
    // Each turn found the session taken and set up its own: four new session keys a round, but
    // for the first turn, whose connection still had its own.
    size_t sessions = 0;
    for (const auto& command : rig.token->Decoded()) sessions += command.ins == kInsSetSessionKey;
    EXPECT_GE(sessions, size_t{4 * kRounds - 1});

    EXPECT_EQ(dll.CloseApplication(other.hApp), SAR_OK);
    EXPECT_EQ(dll.DisConnectDev(other.hDev), SAR_OK);
    TearDownStation(dll, signer);
}

struct Figures {
    DWORD handles = 0;
    size_t processHeap = 0;
    HeapFigures dll;
    sim::OpenCounts bus;
};

// Kernel handles open in this process, found one by one: the platform's own count is not
// available everywhere the tests run.
DWORD OpenHandles()
{
    constexpr uintptr_t kHighestProbed = 0x40000;
    DWORD open = 0, flags = 0;
    for (uintptr_t value = 4; value < kHighestProbed; value += 4)
        open += GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) ? 1 : 0;
    return open;
}

TEST_F(Load, AThousandCyclesLeaveHandlesAndHeapFlat)
{
    Station station;
    ASSERT_NO_FATAL_FAILURE(SetUpCountedStation(station));
    TearDownStation(dll, station);

    char containerName[] = "under load";
    std::mt19937 random(11);
    auto cycle = [&](Faults& faults) {
        Station round = station;
        LogIn(dll, round);
        if (dll.OpenContainer(round.hApp, containerName, &round.hContainer) != SAR_OK) {
            faults.push_back("OpenContainer");
        } else {
            FullRound(dll, round, random, faults);
            dll.CloseContainer(round.hContainer);
        }
        if (round.hApp) dll.CloseApplication(round.hApp);
        if (round.hDev) dll.DisConnectDev(round.hDev);
    };
    // What the rig itself records (wire, frames, trace lines, sleeps) is dropped every few
    // cycles, so that its own buffers stay at one size.
    auto dropRecords = [&] {
        rig.token->ClearDecoded();
        rig.device->ClearRecords();
        rig.bus.Trace().ClearRecords();
        rig.bus.Clock().ClearSleeps();
    };
    auto measure = [&] {
        dropRecords();
        return Figures{OpenHandles(), ProcessHeapBytes(), DllHeap(), rig.bus.Open()};
    };
    constexpr int kWarmUp = 100, kCycles = 1000, kRecordsKept = 20;
    Faults faults;
    for (int i = 0; i < kWarmUp; ++i) {
        cycle(faults);
        if (i % kRecordsKept == 0) dropRecords();
    }
    const Figures before = measure();
    const ULONGLONG started = GetTickCount64();
    for (int i = 1; i <= kCycles && faults.empty(); ++i) {
        cycle(faults);
        if (i % kRecordsKept == 0) dropRecords();
    }
    const ULONGLONG elapsed = GetTickCount64() - started;
    const Figures after = measure();
    EXPECT_EQ(faults, Faults{});

    std::printf("cycles %d in %llu ms\n", kCycles, static_cast<unsigned long long>(elapsed));
    std::printf("handles before %lu after %lu\n", before.handles, after.handles);
    std::printf("dll heap before %lld blocks %lld bytes after %lld blocks %lld bytes\n",
                static_cast<long long>(before.dll.blocks), static_cast<long long>(before.dll.bytes),
                static_cast<long long>(after.dll.blocks), static_cast<long long>(after.dll.bytes));
    std::printf("process heap before %zu after %zu bytes\n", before.processHeap, after.processHeap);
    // A leak of one handle or one block per cycle would show a thousand.
    EXPECT_LE(after.handles, before.handles + 4);
    EXPECT_LE(after.dll.blocks, before.dll.blocks + 16);
    EXPECT_LE(after.dll.bytes, before.dll.bytes + 16 * 1024);
    EXPECT_LE(after.processHeap, before.processHeap + 64 * 1024);
    EXPECT_EQ(after.bus.files, before.bus.files);
    EXPECT_EQ(after.bus.preparsedData, before.bus.preparsedData);
    EXPECT_EQ(after.bus.deviceInfoSets, before.bus.deviceInfoSets);
}

// Run in a child process: the DLL loaded and unloaded again and again, once with a token still
// connected and once while another load waits; then an ordinary exit, which must come out clean.
[[noreturn]] void LoadAndUnloadThenExit()
{
    sim::Bus bus;
    auto token = std::make_shared<sim::KurvToken>(sim::TokenConfig{.kind = sim::TokenKind::Sm2Sm4});
    const std::string path = PlugToken(bus, token, "7&2f1e3d4c&0");
    DWORD handlesAfterFirst = 0;
    for (int round = 0; round < 30; ++round) {
        SkfDll dll(bus);
        if (!dll.Complete()) std::_Exit(2);
        DEVHANDLE hDev = nullptr;
        std::string name = path;
        if (dll.ConnectDev(name.data(), &hDev) != SAR_OK) std::_Exit(3);
        ULONG size = 0;
        if (dll.EnumDev(TRUE, nullptr, &size) != SAR_OK || size != path.size() + 2) std::_Exit(4);
        // Every other round the caller forgets to disconnect before unloading.
        if (round % 2 == 0 && dll.DisConnectDev(hDev) != SAR_OK) std::_Exit(5);
        if (round == 0) GetProcessHandleCount(GetCurrentProcess(), &handlesAfterFirst);
    }
    if (bus.Trace().Registrations() != bus.Trace().Unregistrations()) std::_Exit(6);
    DWORD handles = 0;
    GetProcessHandleCount(GetCurrentProcess(), &handles);
    std::fprintf(stderr, "handles after the first load %lu after the last %lu\n", handlesAfterFirst, handles);
    std::exit(0);
}

TEST(LoadDeathTest, RepeatedLoadAndUnloadEndsInACleanExit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(LoadAndUnloadThenExit(), ::testing::ExitedWithCode(0), "");
}

// Makes each allocation of one call fail in turn, the first, the second and so on, until the
// call runs through without reaching the failure. The call must return a result code every
// time and throw nothing; what a successful call made is handed to keep.
struct SweepFigures {
    unsigned allocations = 0;  // allocations of the call when nothing fails
    unsigned refused = 0;      // failures that the call reported
};

SweepFigures SweepAllocations(
    const char* name, const std::function<ULONG()>& call, const std::function<void()>& keep = [] {})
{
    SweepFigures figures;
    for (unsigned skip = 0; skip < 5000; ++skip) {
        FailAllocationAfter(skip);
        ULONG result = SAR_FAIL;
        try {
            result = call();
        } catch (...) {
            DisarmAllocationFailure();
            ADD_FAILURE() << name << ": an exception left the export when allocation " << skip << " failed";
            return figures;
        }
        const bool fired = DisarmAllocationFailure();
        EXPECT_TRUE(IsResultCode(result)) << name << " allocation " << skip << ": 0x" << std::hex << result;
        if (result == SAR_OK) keep();
        if (!fired) {
            EXPECT_EQ(result, SAR_OK) << name << " without a failed allocation";
            figures.allocations = skip;
            return figures;
        }
        figures.refused += result != SAR_OK;
    }
    ADD_FAILURE() << name << ": more than 5000 allocations";
    return figures;
}

TEST_F(Load, AFailedAllocationInAnExportIsAResultCode)
{
    Station station;
    ASSERT_NO_FATAL_FAILURE(SetUpCountedStation(station));

    std::mt19937 random(5);
    const Bytes message = RandomBytes(random, 100);
    Bytes data = message;
    BYTE id[] = "1234567812345678";
    BYTE digest[32] = {};
    ULONG digestLength = sizeof digest;
    char application[] = "TAMO", pin[] = "12345678", file[] = "kept";
    ULONG retries = 0, size = 0;
    std::vector<char> names(1024);
    DEVHANDLE hDev = nullptr;
    HAPPLICATION hApp = nullptr;
    HANDLE hHash = nullptr, hKey = nullptr;
    ECCSIGNATUREBLOB signature = {};
    Bytes key = RandomBytes(random, 16), readBack(600);
    ASSERT_EQ(dll.CreateFile(station.hApp, file, 600, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_OK);
    Bytes content = RandomBytes(random, 600);

    struct Case {
        const char* name;
        std::function<ULONG()> call;
        std::function<void()> keep;
    };
    const std::vector<Case> cases = {
        {"EnumDev",
         [&] {
             size = static_cast<ULONG>(names.size());
             return dll.EnumDev(TRUE, names.data(), &size);
         },
         [] {}},
        {"ConnectDev", [&] { return dll.ConnectDev(station.path.data(), &hDev); },
         [&] { EXPECT_EQ(dll.DisConnectDev(hDev), SAR_OK); }},
        {"OpenApplication", [&] { return dll.OpenApplication(station.hDev, application, &hApp); },
         [&] { EXPECT_EQ(dll.CloseApplication(hApp), SAR_OK); }},
        {"VerifyPIN", [&] { return dll.VerifyPIN(station.hApp, USER_TYPE, pin, &retries); }, [] {}},
        {"DigestInit",
         [&] { return dll.DigestInit(station.hDev, SGD_SM3, &station.ecc, id, kSm2IdLength, &hHash); },
         [&] {
             digestLength = sizeof digest;
             EXPECT_EQ(dll.Digest(hHash, data.data(), static_cast<ULONG>(data.size()), digest, &digestLength),
                       SAR_OK);
             EXPECT_EQ(dll.CloseHandle(hHash), SAR_OK);
         }},
        {"ECCSignData",
         [&] { return dll.ECCSignData(station.hContainer, digest, sizeof digest, &signature); },
         [&] { EXPECT_TRUE(Sm2SignatureValid(station.ecc, message, signature)); }},
        {"SetSymmKey", [&] { return dll.SetSymmKey(station.hDev, key.data(), SGD_SMS4_ECB, &hKey); },
         [&] { EXPECT_EQ(dll.CloseHandle(hKey), SAR_OK); }},
        {"WriteFile", [&] { return dll.WriteFile(station.hApp, file, 0, content.data(), 600); }, [] {}},
        {"ReadFile",
         [&] {
             size = static_cast<ULONG>(readBack.size());
             return dll.ReadFile(station.hApp, file, 0, 600, readBack.data(), &size);
         },
         [&] { EXPECT_EQ(readBack, content); }},
    };
    for (const Case& c : cases) {
        const SweepFigures figures = SweepAllocations(c.name, c.call, c.keep);
        std::printf("allocations %s %u refused %u\n", c.name, figures.allocations, figures.refused);
        EXPECT_GT(figures.allocations, 0u) << c.name << " allocates nothing: the sweep proves nothing";
    }

    // The device is sound after all of it: every answer is still right.
    Faults faults;
    FullRound(dll, station, random, faults);
    EXPECT_EQ(faults, Faults{});
    TearDownStation(dll, station);
}

}  // namespace
}  // namespace yent::test
