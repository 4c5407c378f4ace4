// What a call leaves in memory of the secrets it carried: after PIN verifications and changes
// (right, wrong and refused), a plain session key and an RSA key-pair import, neither a secret
// nor the digest the library makes of a PIN lies in the DLL's heap (blocks it freed included),
// its static data or the stack of the thread that called. The test's own copies sit in a page of
// their own that is searched not at all, and the simulated token answers on a thread of its own,
// so what it computes from a PIN never lies on the caller's stack: whatever is found there was
// left by the library.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "DllProbes.h"
#include "TokenRig.h"
#include "Witness.h"

namespace yent::test {
namespace {

constexpr char kPin[] = "Lq7#pW2x";
constexpr char kWrongPin[] = "Lq7#pW2y";
constexpr char kNewPin[] = "Zr4$kT9m!v";

// The test's copies of the secrets: one page, wiped and released when the case is done.
class SecretPage {
public:
    SecretPage() : m_page(static_cast<char*>(VirtualAlloc(nullptr, kSize, MEM_COMMIT, PAGE_READWRITE))) {}
    ~SecretPage() { VirtualFree(m_page, 0, MEM_RELEASE); }
    SecretPage(const SecretPage&) = delete;
    SecretPage& operator=(const SecretPage&) = delete;

    // A copy of bytes in the page, NUL-terminated.
    char* Put(const void* bytes, size_t length)
    {
        char* at = m_page + m_used;
        std::memcpy(at, bytes, length);
        m_used += length + 1;
        return at;
    }
    char* Put(const char* text) { return Put(text, std::strlen(text)); }

private:
    static constexpr size_t kSize = 0x1000;
    char* m_page;
    size_t m_used = 0;
};

// One call that carries secrets, and the secrets with the forms the library makes of them.
struct SecretCall {
    const char* what;
    std::function<ULONG(SecretPage&)> call;
    ULONG expected;
    std::vector<std::pair<const char*, Bytes>> secrets;
};

Bytes Text(const char* text) { return Bytes(text, text + std::strlen(text)); }

// A PIN and MD5 of it: the digest answers any challenge as well as the PIN does.
std::vector<std::pair<const char*, Bytes>> PinForms(const char* pin)
{
    return {{pin, Text(pin)}, {"MD5 of it", Digest(EVP_md5(), Text(pin))}};
}

class Secrets : public ::testing::TestWithParam<TokenCase> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dll.Complete());
        // The blocks of the DLL an earlier case loaded went with it.
        ReleaseCapturedHeap();
        ASSERT_GT(CaptureDllHeap(dll.module), 0u);
        ASSERT_EQ(dll.ConnectDev(path.data(), &hDev), SAR_OK);
        char app[] = "TAMO";
        ASSERT_EQ(dll.OpenApplication(hDev, app, &hApp), SAR_OK);
    }
    void TearDown() override
    {
        if (hDev) {
            EXPECT_EQ(dll.DisConnectDev(hDev), SAR_OK);
        }
    }
    static void TearDownTestSuite() { ReleaseCapturedHeap(); }

    void Login()
    {
        SecretPage page;
        ULONG retries = 0;
        ASSERT_EQ(dll.VerifyPIN(hApp, USER_TYPE, page.Put(kPin), &retries), SAR_OK);
    }

    // Runs the call on a thread of its own and, while that thread still stands, searches the
    // DLL's memory and the thread's stack for every form of every secret.
    void Search(const SecretCall& c)
    {
        SCOPED_TRACE(c.what);
        SecretPage page;
        HANDLE returned = CreateEventW(nullptr, TRUE, FALSE, nullptr),
               searched = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        Region stack = {};
        ULONG result = 0xFFFFFFFF;
        std::thread caller([&] {
            result = c.call(page);
            // The committed stack around this frame: the pages the call used lie below it.
            MEMORY_BASIC_INFORMATION here = {};
            VirtualQuery(&here, &here, sizeof here);
            stack = {static_cast<const uint8_t*>(here.BaseAddress), here.RegionSize};
            SetEvent(returned);
            WaitForSingleObject(searched, INFINITE);
        });
        WaitForSingleObject(returned, INFINITE);
        EXPECT_EQ(result, c.expected);
        const struct {
            const char* where;
            std::vector<Region> regions;
        } places[] = {{"the DLL's heap", CapturedBlocks()},
                      {"the DLL's static data", WritableImage(dll.module)},
                      {"the caller's stack", {stack}}};
        for (const auto& [name, secret] : c.secrets)
            for (const auto& place : places)
                EXPECT_TRUE(Occurrences(place.regions, secret).empty())
                    << name << " was left in " << place.where;
        SetEvent(searched);
        caller.join();
        CloseHandle(returned);
        CloseHandle(searched);
    }

    sim::Bus bus;
    std::shared_ptr<sim::KurvToken> token = MakeToken();
    std::string path = sim::IssuedHidPath("7&2f1e3d4c&0");
    sim::Device& device = bus.Plug(sim::IssuedHidDevice(token, path, sim::kButtonTokenReportLength));
    SkfDll dll{bus};
    DEVHANDLE hDev = nullptr;
    HAPPLICATION hApp = nullptr;

private:
    std::shared_ptr<sim::KurvToken> MakeToken() const
    {
        sim::TokenConfig config = GetParam().config;
        config.userPin = kPin;
        auto made = std::make_shared<sim::KurvToken>(config);
        made->SetButtonMode(sim::ButtonMode::AutoPress, 2);
        return made;
    }
};

TEST_P(Secrets, PinsLeaveNoTraceWhetherTheTokenTookThemOrNot)
{
    ULONG retries = 0;
    auto forms = [](std::initializer_list<const char*> pins) {
        std::vector<std::pair<const char*, Bytes>> all;
        for (const char* pin : pins)
            for (auto& form : PinForms(pin)) all.push_back(std::move(form));
        return all;
    };
    const std::vector<SecretCall> calls = {
        {"a wrong PIN",
         [&](SecretPage& p) { return dll.VerifyPIN(hApp, USER_TYPE, p.Put(kWrongPin), &retries); },
         SAR_PIN_INCORRECT, forms({kWrongPin})},
        {"the right PIN",
         [&](SecretPage& p) { return dll.VerifyPIN(hApp, USER_TYPE, p.Put(kPin), &retries); }, SAR_OK,
         forms({kPin})},
        {"a change with a wrong old PIN",
         [&](SecretPage& p) {
             return dll.ChangePIN(hApp, USER_TYPE, p.Put(kWrongPin), p.Put(kNewPin), &retries);
         },
         SAR_PIN_INCORRECT, forms({kWrongPin, kNewPin})},
        // On a button token the change waits for the touch: the confirmation runs on the caller's
        // thread and its worker.
        {"a change",
         [&](SecretPage& p) { return dll.ChangePIN(hApp, USER_TYPE, p.Put(kPin), p.Put(kNewPin), &retries); },
         SAR_OK, forms({kPin, kNewPin})},
    };
    for (const SecretCall& c : calls) Search(c);
}

TEST_P(Secrets, KeysLeaveNoTraceAfterTheirImport)
{
    ASSERT_NO_FATAL_FAILURE(Login());
    HCONTAINER container = nullptr;
    char name[] = "importer";
    ASSERT_EQ(dll.CreateContainer(hApp, name, &container), SAR_OK);
    RSAPUBLICKEYBLOB signer = {};
    ASSERT_EQ(dll.GenRSAKeyPair(container, 1024, &signer), SAR_OK);
    const Bytes wrapped = RsaWrap(signer, Bytes(16, 0x6B));
    std::unique_ptr<EVP_PKEY, PkeyFree> pair(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
    Bytes record = Rsa1024KeyRecord(pair.get());
    ASSERT_FALSE(record.empty());
    // The private exponent and the primes, as the record holds them.
    const Bytes d(record.begin() + 520, record.begin() + 648), p(record.begin() + 648, record.begin() + 712),
        q(record.begin() + 712, record.begin() + 776);
    const Bytes sessionKey = {0xC3, 0x5A, 0x11, 0x9E, 0x70, 0x2D, 0xB4, 0x68,
                              0x0F, 0xE1, 0x47, 0x83, 0x3B, 0xD6, 0x29, 0xA5};
    HANDLE hKey = nullptr;
    const std::vector<SecretCall> calls = {
        {"a plain session key",
         [&](SecretPage& page) {
             return dll.SetSymmKey(hDev,
                                   reinterpret_cast<BYTE*>(page.Put(sessionKey.data(), sessionKey.size())),
                                   SGD_SMS4_ECB, &hKey);
         },
         SAR_OK,
         {{"the key", sessionKey}}},
        {"an RSA key pair",
         [&](SecretPage& page) {
             return dll.ImportRSAKeyPair(container, SGD_SMS4_ECB, const_cast<BYTE*>(wrapped.data()),
                                         static_cast<ULONG>(wrapped.size()),
                                         reinterpret_cast<BYTE*>(page.Put(record.data(), record.size())),
                                         static_cast<ULONG>(record.size()));
         },
         SAR_OK,
         {{"d", d}, {"p", p}, {"q", q}}},
    };
    for (const SecretCall& c : calls) Search(c);
    std::fill(record.begin(), record.end(), 0);
    EXPECT_EQ(dll.CloseHandle(hKey), SAR_OK);
    EXPECT_EQ(dll.CloseContainer(container), SAR_OK);
}

INSTANTIATE_TEST_SUITE_P(BothKinds, Secrets, ::testing::ValuesIn(BothKinds()), TokenCaseName);

}  // namespace
}  // namespace yent::test
