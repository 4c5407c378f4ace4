// What an operation costs the token: the built DLL drives simulated tokens through the stand-in
// bus, and the token's own exchange counter tells how many command frames each operation sent.
// Prints "exchanges NAME COUNT" for connecting, PIN verifications, an SM2 signature, a 2 KiB
// certificate read, 4 KiB of encryption, listing two data objects and creating a third, and data
// objects and cipher streams of growing size.
// Each of the fixed operations is compared with the least the token's command set allows;
// the program fails when one costs more.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/exports/TokenRig.h"

namespace yent::test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr ULONG kKiB = 1024;
constexpr ULONG kSizesKiB[] = {1, 4, 16, 64};

bool g_failed = false;

// Stops the measurement when a call that must succeed does not.
void Require(ULONG result, const char* what)
{
    if (result == SAR_OK) return;
    std::printf("failed %s 0x%08lX\n", what, static_cast<unsigned long>(result));
    std::exit(1);
}

// Runs work and prints the exchanges it cost; with a minimum, also checks against it.
size_t Count(TokenRig& rig, const std::string& name, const std::function<void()>& work, size_t minimum = 0)
{
    const size_t before = rig.token->ExchangeCount();
    work();
    const size_t cost = rig.token->ExchangeCount() - before;
    std::printf("exchanges %s %zu\n", name.c_str(), cost);
    if (minimum != 0 && cost > minimum) {
        std::printf("exceeds %s minimum %zu\n", name.c_str(), minimum);
        g_failed = true;
    }
    std::fflush(stdout);
    return cost;
}

// A DER-looking certificate of the given total length: 30 82 and the content length.
Bytes Certificate(size_t total)
{
    Bytes certificate(total, 0x5A);
    certificate[0] = 0x30;
    certificate[1] = 0x82;
    certificate[2] = static_cast<uint8_t>((total - 4) >> 8);
    certificate[3] = static_cast<uint8_t>((total - 4) & 0xFF);
    return certificate;
}

std::string Sized(const char* what, ULONG kib)
{
    return std::string(what) + "-" + std::to_string(kib) + "KiB";
}

// Connect, application, PIN verifications, signature, certificate and cipher on an SM2 token
// without a button, so that no touch adds repeats of the signature command.
void FixedOperations()
{
    TokenRig rig({.kind = sim::TokenKind::Sm2Sm4, .button = false});
    SkfDll& dll = rig.dll;
    if (!dll.Complete()) Require(SAR_FAIL, "loading the DLL");

    // Device information, chip serial number, challenge and answer of the external
    // authentication.
    Count(
        rig, "connect", [&] { Require(dll.ConnectDev(rig.path.data(), &rig.hDev), "ConnectDev"); }, 4);
    char application[] = "TAMO";
    Count(rig, "open-application",
          [&] { Require(dll.OpenApplication(rig.hDev, application, &rig.hApp), "OpenApplication"); });
    char pin[] = "12345678";
    ULONG retries = 0;
    // The first secure command sets up the session: token key with its maker signature, then
    // the wrapped session key; then challenge and answer.
    Count(
        rig, "verify-pin-first",
        [&] { Require(dll.VerifyPIN(rig.hApp, USER_TYPE, pin, &retries), "VerifyPIN"); }, 4);
    // The session check, challenge and answer.
    Count(
        rig, "verify-pin-later",
        [&] { Require(dll.VerifyPIN(rig.hApp, USER_TYPE, pin, &retries), "VerifyPIN"); }, 3);

    HCONTAINER container = nullptr;
    char name[] = "bench";
    Require(dll.CreateContainer(rig.hApp, name, &container), "CreateContainer");
    ECCPUBLICKEYBLOB key = {};
    Require(dll.GenECCKeyPair(container, SGD_SM2_1, &key), "GenECCKeyPair");
    BYTE digest[32] = {1, 2, 3};
    ECCSIGNATUREBLOB signature = {};
    // The session check and the signature command.
    Count(
        rig, "sm2-signature",
        [&] { Require(dll.ECCSignData(container, digest, sizeof digest, &signature), "ECCSignData"); }, 2);

    // The certificate goes to a key of a second container, so that the key above stays
    // uncertified; its 16-byte header comes first, then 2048 bytes in eight pieces of 256.
    HCONTAINER certified = nullptr;
    char certifiedName[] = "bench certified";
    Require(dll.CreateContainer(rig.hApp, certifiedName, &certified), "CreateContainer");
    Require(dll.GenECCKeyPair(certified, SGD_SM2_1, &key), "GenECCKeyPair");
    Bytes certificate = Certificate(2 * kKiB);
    Require(
        dll.ImportCertificate(certified, TRUE, certificate.data(), static_cast<ULONG>(certificate.size())),
        "ImportCertificate");
    Bytes readBack(certificate.size());
    ULONG readLength = static_cast<ULONG>(readBack.size());
    Count(
        rig, "certificate-read-2KiB",
        [&] {
            Require(dll.ExportCertificate(certified, TRUE, readBack.data(), &readLength),
                    "ExportCertificate");
        },
        9);
    if (readBack != certificate) Require(SAR_FAIL, "the certificate read back");
    // A certified key signs only once the user PIN is no longer the issued one: the PIN status
    // comes first. Changing the PIN ends the login, so it is verified again.
    char newPin[] = "new2pin!";
    Require(dll.ChangePIN(rig.hApp, USER_TYPE, pin, newPin, &retries), "ChangePIN");
    Require(dll.VerifyPIN(rig.hApp, USER_TYPE, newPin, &retries), "VerifyPIN");
    Count(rig, "sm2-signature-certified-key",
          [&] { Require(dll.ECCSignData(certified, digest, sizeof digest, &signature), "ECCSignData"); });

    // The key import needs the session check and the import; 4 KiB with padding are one start,
    // 33 pieces of at most 128 bytes (4096 + 16 padding bytes) of which the last is the final.
    BYTE symmetricKey[16] = {0x11, 0x22, 0x33};
    HANDLE hKey = nullptr;
    Count(
        rig, "set-symmetric-key",
        [&] { Require(dll.SetSymmKey(rig.hDev, symmetricKey, SGD_SMS4_ECB, &hKey), "SetSymmKey"); }, 2);
    Bytes plain(4 * kKiB, 0x42), cipher(4 * kKiB + 16);
    Count(
        rig, "encrypt-4KiB",
        [&] {
            BLOCKCIPHERPARAM param = {};
            param.PaddingType = 1;
            Require(dll.EncryptInit(hKey, param), "EncryptInit");
            ULONG length = static_cast<ULONG>(cipher.size());
            Require(dll.EncryptUpdate(hKey, plain.data(), static_cast<ULONG>(plain.size()), cipher.data(),
                                      &length),
                    "EncryptUpdate");
            ULONG last = static_cast<ULONG>(cipher.size()) - length;
            Require(dll.EncryptFinal(hKey, cipher.data() + length, &last), "EncryptFinal");
        },
        34);
    Require(dll.CloseHandle(hKey), "CloseHandle");
    Require(dll.CloseContainer(certified), "CloseContainer");
    Require(dll.CloseContainer(container), "CloseContainer");
    Require(dll.CloseApplication(rig.hApp), "CloseApplication");
    Require(dll.DisConnectDev(rig.hDev), "DisConnectDev");
}

// Listing two small data objects and creating a third beside them, on a token without a button.
void DataObjectTable()
{
    TokenRig rig({.kind = sim::TokenKind::Sm2Sm4, .button = false});
    SkfDll& dll = rig.dll;
    if (!dll.Complete()) Require(SAR_FAIL, "loading the DLL");
    char application[] = "TAMO";
    Require(dll.ConnectDev(rig.path.data(), &rig.hDev), "ConnectDev");
    Require(dll.OpenApplication(rig.hDev, application, &rig.hApp), "OpenApplication");
    char first[] = "first", second[] = "second", third[] = "third";
    for (char* name : {first, second})
        Require(dll.CreateFile(rig.hApp, name, 16, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT),
                "CreateFile");

    // The table in three reads of at most 256 bytes, then the size of each object's first part:
    // a part below the largest holds a raw content, so its size is the content's.
    char list[64];
    ULONG listSize = sizeof list;
    Count(
        rig, "dataobject-list-2", [&] { Require(dll.EnumFiles(rig.hApp, list, &listSize), "EnumFiles"); }, 5);
    // The table's three reads; the size of each present object's first part, which says it is
    // still there; deleting whatever file the new object's first part replaces, and creating it;
    // the table in three writes.
    Count(
        rig, "dataobject-create-3",
        [&] {
            Require(dll.CreateFile(rig.hApp, third, 16, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT),
                    "CreateFile");
        },
        10);
    Require(dll.CloseApplication(rig.hApp), "CloseApplication");
    Require(dll.DisConnectDev(rig.hDev), "DisConnectDev");
}

// Data objects and a cipher stream of growing size: the cost must grow with the size alone.
void GrowingOperations()
{
    TokenRig rig({.kind = sim::TokenKind::Sm2Sm4, .button = false});
    SkfDll& dll = rig.dll;
    if (!dll.Complete()) Require(SAR_FAIL, "loading the DLL");
    char application[] = "TAMO", pin[] = "12345678";
    ULONG retries = 0;
    Require(dll.ConnectDev(rig.path.data(), &rig.hDev), "ConnectDev");
    Require(dll.OpenApplication(rig.hDev, application, &rig.hApp), "OpenApplication");
    Require(dll.VerifyPIN(rig.hApp, USER_TYPE, pin, &retries), "VerifyPIN");

    for (ULONG kib : kSizesKiB) {
        const ULONG size = kib * kKiB;
        char file[] = "growing";
        Require(dll.CreateFile(rig.hApp, file, size, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT),
                "CreateFile");
        Bytes content(size, static_cast<uint8_t>(kib));
        Count(rig, Sized("dataobject-write", kib),
              [&] { Require(dll.WriteFile(rig.hApp, file, 0, content.data(), size), "WriteFile"); });
        Bytes readBack(size);
        ULONG length = size;
        Count(rig, Sized("dataobject-read", kib),
              [&] { Require(dll.ReadFile(rig.hApp, file, 0, size, readBack.data(), &length), "ReadFile"); });
        if (readBack != content) Require(SAR_FAIL, "the data object read back");
        Require(dll.DeleteFile(rig.hApp, file), "DeleteFile");
    }

    BYTE symmetricKey[16] = {0x5C};
    HANDLE hKey = nullptr;
    Require(dll.SetSymmKey(rig.hDev, symmetricKey, SGD_SMS4_CBC, &hKey), "SetSymmKey");
    BLOCKCIPHERPARAM param = {};
    param.IVLen = 16;
    Require(dll.EncryptInit(hKey, param), "EncryptInit");
    for (ULONG kib : kSizesKiB) {
        Bytes plain(kib * kKiB, 0x24), cipher(kib * kKiB);
        ULONG length = static_cast<ULONG>(cipher.size());
        Count(rig, Sized("cipher-stream", kib), [&] {
            Require(dll.EncryptUpdate(hKey, plain.data(), static_cast<ULONG>(plain.size()), cipher.data(),
                                      &length),
                    "EncryptUpdate");
        });
    }
    BYTE tail[16];
    ULONG last = sizeof tail;
    Require(dll.EncryptFinal(hKey, tail, &last), "EncryptFinal");
    Require(dll.CloseHandle(hKey), "CloseHandle");
    Require(dll.CloseApplication(rig.hApp), "CloseApplication");
    Require(dll.DisConnectDev(rig.hDev), "DisConnectDev");
}

}  // namespace
}  // namespace yent::test

int main()
{
    yent::test::FixedOperations();
    yent::test::DataObjectTable();
    yent::test::GrowingOperations();
    return yent::test::g_failed ? 1 : 0;
}
