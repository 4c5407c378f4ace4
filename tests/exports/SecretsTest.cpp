// What a call leaves in memory of the secrets it carried: after PIN verifications and changes
// (right, wrong and refused), a plain session key and an RSA key-pair import, neither a secret
// nor the digest the library makes of a PIN lies in the DLL's heap (blocks it freed included,
// and those made while it loaded),
// its static data or the stack of the thread that called. The test's own copies sit in a page of
// their own that is searched not at all, and the simulated token answers on a thread of its own,
// so what it computes from a PIN never lies on the caller's stack: whatever is found there was
// left by the library.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <future>
#include <string>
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

// A callee that copies the bytes into its frame, 6 KB below its caller's, and returns without
// wiping them; nothing runs after it on that thread to overwrite them.
__attribute__((noinline)) void LeaveDeepCopy(const char* bytes, size_t length)
{
    [[maybe_unused]] volatile char frame[6 * 1024 + 64];
    for (size_t i = 0; i < length; ++i) frame[i] = bytes[i];
}

class Secrets : public ::testing::TestWithParam<TokenCase> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dll.Complete());
        // The DLL's entry routine and static objects allocate while it loads: their blocks are
        // searched too.
        ASSERT_FALSE(heap.Blocks().empty());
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

    void Login()
    {
        SecretPage page;
        ULONG retries = 0;
        ASSERT_EQ(dll.VerifyPIN(hApp, USER_TYPE, page.Put(kPin), &retries), SAR_OK);
    }

    // Runs the call on a thread of its own and, while that thread still stands, searches the
    // DLL's heap and static data and the thread's whole stack for every form of every secret:
    // each form found and where, as "<form> in <place>".
    std::vector<std::string> LeftBehind(const SecretCall& c)
    {
        SecretPage page;
        HANDLE returned = CreateEventW(nullptr, TRUE, FALSE, nullptr),
               searched = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::vector<Region> stack;
        ULONG result = 0xFFFFFFFF;
        std::thread caller([&] {
            result = c.call(page);
            stack = ThisThreadStack();
            SetEvent(returned);
            WaitForSingleObject(searched, INFINITE);
        });
        WaitForSingleObject(returned, INFINITE);
        EXPECT_EQ(result, c.expected);
        const struct {
            const char* where;
            std::vector<Region> regions;
        } places[] = {{"the DLL's heap", heap.Blocks()},
                      {"the DLL's static data", WritableImage(dll.module)},
                      {"the caller's stack", stack}};
        std::vector<std::string> found;
        for (const auto& [name, secret] : c.secrets)
            for (const auto& place : places)
                if (!Occurrences(place.regions, secret).empty())
                    found.push_back(std::string(name) + " in " + place.where);
        SetEvent(searched);
        caller.join();
        CloseHandle(returned);
        CloseHandle(searched);
        return found;
    }

    void Search(const SecretCall& c)
    {
        SCOPED_TRACE(c.what);
        for (const std::string& left : LeftBehind(c)) ADD_FAILURE() << left << " was left";
    }

    sim::Bus bus;
    std::shared_ptr<sim::KurvToken> token = MakeToken();
    std::string path = sim::IssuedHidPath("7&2f1e3d4c&0");
    sim::Device& device = bus.Plug(sim::IssuedHidDevice(token, path, sim::kButtonTokenReportLength));
    CapturedHeap heap;  // outlives the DLL, whose blocks it holds
    SkfDll dll{bus, CapturedHeap::Redirections()};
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

// The search itself: a copy left deep in a frame that has returned is found where it lies, and
// nowhere else.
TEST_P(Secrets, TheSearchFindsACopyLeftDeepInAReturnedFrame)
{
    const SecretCall planted = {"a copy planted 6 KB deep",
                                [](SecretPage& p) {
                                    LeaveDeepCopy(p.Put(kPin), std::strlen(kPin));
                                    return ULONG{SAR_OK};
                                },
                                SAR_OK,
                                {{"the PIN", Text(kPin)}}};
    EXPECT_EQ(LeftBehind(planted), std::vector<std::string>{"the PIN in the caller's stack"});
}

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
