// What the DLL exports, and the argument checks of every export: each pointer and length rule
// in its order, before the handle, and nothing reaching a token after a failed check.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "SkfDll.h"

namespace yent::test {
namespace {

// The DLL's export directory as the loader reads it.
const IMAGE_EXPORT_DIRECTORY* ExportDirectory(HMODULE module)
{
    const auto* base = reinterpret_cast<const BYTE*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& entry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    return reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + entry.VirtualAddress);
}

TEST(ExportTable, ExactlyThe78NamesWithOrdinalsInTheirStandardOrder)
{
    sim::Bus bus;
    SkfDll dll(bus);
    ASSERT_TRUE(dll.Complete());

    const IMAGE_EXPORT_DIRECTORY* directory = ExportDirectory(dll.module);
    EXPECT_EQ(directory->Base, 1u);
    EXPECT_EQ(directory->NumberOfFunctions, 78u);
    ASSERT_EQ(directory->NumberOfNames, 78u);

    const auto* base = reinterpret_cast<const BYTE*>(dll.module);
    const auto* names = reinterpret_cast<const DWORD*>(base + directory->AddressOfNames);
    std::vector<std::string> exported;
    for (DWORD i = 0; i < directory->NumberOfNames; ++i) {
        exported.emplace_back(reinterpret_cast<const char*>(base + names[i]));
    }
    for (WORD ordinal = 1; ordinal <= 78; ++ordinal) {
        const char* name = kExportNames[ordinal - 1];
        SCOPED_TRACE(name);
        // Undecorated: the plain name is the exported name, and it has the ordinal of its place.
        EXPECT_NE(std::find(exported.begin(), exported.end(), name), exported.end());
        EXPECT_EQ(GetProcAddress(dll.module, MAKEINTRESOURCEA(ordinal)), GetProcAddress(dll.module, name));
    }
}

// One argument check: a call with everything valid but one argument, and the result it must
// give. A handle that is not NULL here names no object: the check must end the call first.
struct Check {
    const char* what;
    std::function<ULONG(SkfDll&)> call;
    ULONG expected;
};

// The trace class of the enter and leave lines, and their message numbers.
constexpr ULONG kEnterAndLeaveLines = 0x10;
constexpr int kEnterMessage = 10;
constexpr int kLeaveMessage = 11;

class ArgumentChecks : public ::testing::Test {
protected:
    sim::Bus bus;
    SkfDll dll{bus};
};

TEST_F(ArgumentChecks, EachInItsOrderBeforeTheHandle)
{
    ASSERT_TRUE(dll.Complete());
    // A handle that must never be dereferenced: any use of it would crash the test.
    HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x10));
    char name[] = "name", pin6[] = "123456", pin5[] = "12345", pin17[] = "12345678901234567";
    char pin16[] = "1234567890123456", label33[] = "123456789012345678901234567890123";
    char file33[] = "123456789012345678901234567890123";
    char container41[] = "12345678901234567890123456789012345678901";
    BYTE data[64] = {};
    ULONG length = 0, value = 0;
    BOOL flag = FALSE;
    HANDLE out = nullptr;
    DEVINFO info;
    FILEATTRIBUTE attribute;
    RSAPUBLICKEYBLOB rsa = {};
    RSAPRIVATEKEYBLOB rsaPrivate = {};
    ECCPUBLICKEYBLOB ecc = {};
    ECCPRIVATEKEYBLOB eccPrivate = {};
    ECCCIPHERBLOB cipher = {};
    ECCSIGNATUREBLOB signature = {};
    ENVELOPEDKEYBLOB envelope = {};
    BLOCKCIPHERPARAM param = {};
    constexpr ULONG P = SAR_INVALIDPARAMERR, H = SAR_INVALIDHANDLEERR;

    const std::vector<Check> checks = {
        // Device exports.
        {"WaitForDevEvent length", [&](SkfDll& d) { return d.WaitForDevEvent(name, nullptr, &value); }, P},
        {"WaitForDevEvent event", [&](SkfDll& d) { return d.WaitForDevEvent(name, &length, nullptr); }, P},
        {"EnumDev size", [&](SkfDll& d) { return d.EnumDev(TRUE, name, nullptr); }, P},
        {"ConnectDev name", [&](SkfDll& d) { return d.ConnectDev(nullptr, &out); }, P},
        {"ConnectDev handle out", [&](SkfDll& d) { return d.ConnectDev(name, nullptr); }, P},
        {"DisConnectDev", [&](SkfDll& d) { return d.DisConnectDev(nullptr); }, H},
        {"GetDevState name", [&](SkfDll& d) { return d.GetDevState(nullptr, &value); }, P},
        {"GetDevState state", [&](SkfDll& d) { return d.GetDevState(name, nullptr); }, P},
        {"SetLabel label", [&](SkfDll& d) { return d.SetLabel(nullptr, nullptr); }, P},
        {"SetLabel 33 characters", [&](SkfDll& d) { return d.SetLabel(nullptr, label33); }, SAR_INDATALENERR},
        {"SetLabel handle", [&](SkfDll& d) { return d.SetLabel(nullptr, name); }, H},
        {"GetDevInfo info", [&](SkfDll& d) { return d.GetDevInfo(nullptr, nullptr); }, P},
        {"GetDevInfo handle", [&](SkfDll& d) { return d.GetDevInfo(nullptr, &info); }, H},
        {"LockDev handle", [&](SkfDll& d) { return d.LockDev(nullptr, 0); }, H},
        {"UnlockDev handle", [&](SkfDll& d) { return d.UnlockDev(nullptr); }, H},
        {"Transmit command", [&](SkfDll& d) { return d.Transmit(bogus, nullptr, 1, data, &length); }, P},
        {"Transmit reply", [&](SkfDll& d) { return d.Transmit(bogus, data, 1, nullptr, &length); }, P},
        {"Transmit reply length", [&](SkfDll& d) { return d.Transmit(bogus, data, 1, data, nullptr); }, P},
        {"Transmit handle", [&](SkfDll& d) { return d.Transmit(nullptr, data, 1, data, &length); }, H},
        {"ChangeDevAuthKey key", [&](SkfDll& d) { return d.ChangeDevAuthKey(bogus, nullptr, 16); }, P},
        {"ChangeDevAuthKey 8 bytes", [&](SkfDll& d) { return d.ChangeDevAuthKey(bogus, data, 8); }, P},
        {"ChangeDevAuthKey handle", [&](SkfDll& d) { return d.ChangeDevAuthKey(nullptr, data, 16); }, H},
        {"DevAuth data", [&](SkfDll& d) { return d.DevAuth(bogus, nullptr, 16); }, P},
        {"DevAuth 8 bytes", [&](SkfDll& d) { return d.DevAuth(bogus, data, 8); }, P},
        {"DevAuth handle", [&](SkfDll& d) { return d.DevAuth(nullptr, data, 16); }, H},
        // PINs.
        {"ChangePIN old", [&](SkfDll& d) { return d.ChangePIN(nullptr, 1, nullptr, pin6, &value); },
         SAR_PIN_INVALID},
        {"ChangePIN new", [&](SkfDll& d) { return d.ChangePIN(nullptr, 1, pin6, nullptr, &value); },
         SAR_PIN_INVALID},
        {"ChangePIN 5 characters before all else",
         [&](SkfDll& d) { return d.ChangePIN(nullptr, 1, pin6, pin5, nullptr); }, SAR_PIN_LEN_RANGE},
        {"ChangePIN 17 characters", [&](SkfDll& d) { return d.ChangePIN(nullptr, 1, pin6, pin17, &value); },
         SAR_PIN_LEN_RANGE},
        {"ChangePIN retry count", [&](SkfDll& d) { return d.ChangePIN(nullptr, 1, pin6, pin16, nullptr); },
         P},
        {"ChangePIN handle", [&](SkfDll& d) { return d.ChangePIN(nullptr, 1, pin6, pin16, &value); }, H},
        {"GetPINInfo maximum", [&](SkfDll& d) { return d.GetPINInfo(bogus, 1, nullptr, &value, &flag); }, P},
        {"GetPINInfo remaining", [&](SkfDll& d) { return d.GetPINInfo(bogus, 1, &value, nullptr, &flag); },
         P},
        {"GetPINInfo default", [&](SkfDll& d) { return d.GetPINInfo(bogus, 1, &value, &value, nullptr); }, P},
        {"GetPINInfo handle", [&](SkfDll& d) { return d.GetPINInfo(nullptr, 1, &value, &value, &flag); }, H},
        {"VerifyPIN PIN", [&](SkfDll& d) { return d.VerifyPIN(bogus, 1, nullptr, &value); }, P},
        {"VerifyPIN retry count", [&](SkfDll& d) { return d.VerifyPIN(bogus, 1, pin6, nullptr); }, P},
        {"VerifyPIN handle", [&](SkfDll& d) { return d.VerifyPIN(nullptr, 1, pin6, &value); }, H},
        {"UnblockPIN admin", [&](SkfDll& d) { return d.UnblockPIN(bogus, nullptr, pin6, &value); },
         SAR_PIN_INVALID},
        {"UnblockPIN user", [&](SkfDll& d) { return d.UnblockPIN(bogus, pin6, nullptr, &value); },
         SAR_PIN_INVALID},
        {"UnblockPIN retry count", [&](SkfDll& d) { return d.UnblockPIN(bogus, pin6, pin6, nullptr); }, P},
        {"UnblockPIN handle", [&](SkfDll& d) { return d.UnblockPIN(nullptr, pin6, pin6, &value); }, H},
        {"ClearSecureState handle", [&](SkfDll& d) { return d.ClearSecureState(nullptr); }, H},
        // Applications.
        {"CreateApplication name",
         [&](SkfDll& d) { return d.CreateApplication(bogus, nullptr, pin6, 6, pin6, 6, 0, &out); }, P},
        {"CreateApplication admin PIN",
         [&](SkfDll& d) { return d.CreateApplication(bogus, name, nullptr, 6, pin6, 6, 0, &out); }, P},
        {"CreateApplication user PIN",
         [&](SkfDll& d) { return d.CreateApplication(bogus, name, pin6, 6, nullptr, 6, 0, &out); }, P},
        {"CreateApplication handle",
         [&](SkfDll& d) { return d.CreateApplication(nullptr, name, pin6, 6, pin6, 6, 0, nullptr); }, H},
        {"EnumApplication size", [&](SkfDll& d) { return d.EnumApplication(bogus, name, nullptr); }, P},
        {"EnumApplication handle", [&](SkfDll& d) { return d.EnumApplication(nullptr, nullptr, &length); },
         H},
        {"DeleteApplication name", [&](SkfDll& d) { return d.DeleteApplication(bogus, nullptr); }, P},
        {"DeleteApplication handle", [&](SkfDll& d) { return d.DeleteApplication(nullptr, name); }, H},
        {"OpenApplication name", [&](SkfDll& d) { return d.OpenApplication(bogus, nullptr, &out); }, P},
        {"OpenApplication handle out", [&](SkfDll& d) { return d.OpenApplication(bogus, name, nullptr); }, P},
        {"OpenApplication handle", [&](SkfDll& d) { return d.OpenApplication(nullptr, name, &out); }, H},
        {"CloseApplication handle", [&](SkfDll& d) { return d.CloseApplication(nullptr); }, H},
        // Files.
        {"CreateFile name", [&](SkfDll& d) { return d.CreateFile(bogus, nullptr, 1, 0xFF, 0xFF); }, P},
        {"CreateFile 33 characters", [&](SkfDll& d) { return d.CreateFile(nullptr, file33, 1, 0xFF, 0xFF); },
         SAR_NAMELENERR},
        {"CreateFile handle", [&](SkfDll& d) { return d.CreateFile(nullptr, name, 1, 0xFF, 0xFF); }, H},
        {"DeleteFile name", [&](SkfDll& d) { return d.DeleteFile(bogus, nullptr); }, P},
        {"DeleteFile 33 characters", [&](SkfDll& d) { return d.DeleteFile(nullptr, file33); },
         SAR_NAMELENERR},
        {"DeleteFile handle", [&](SkfDll& d) { return d.DeleteFile(nullptr, name); }, H},
        {"EnumFiles size", [&](SkfDll& d) { return d.EnumFiles(bogus, name, nullptr); }, P},
        {"EnumFiles handle", [&](SkfDll& d) { return d.EnumFiles(nullptr, nullptr, &length); }, H},
        {"GetFileInfo name", [&](SkfDll& d) { return d.GetFileInfo(bogus, nullptr, &attribute); }, P},
        {"GetFileInfo 33 characters", [&](SkfDll& d) { return d.GetFileInfo(nullptr, file33, nullptr); },
         SAR_NAMELENERR},
        {"GetFileInfo info", [&](SkfDll& d) { return d.GetFileInfo(bogus, name, nullptr); }, P},
        {"GetFileInfo handle", [&](SkfDll& d) { return d.GetFileInfo(nullptr, name, &attribute); }, H},
        {"ReadFile name", [&](SkfDll& d) { return d.ReadFile(bogus, nullptr, 0, 1, data, &length); }, P},
        {"ReadFile 33 characters",
         [&](SkfDll& d) { return d.ReadFile(nullptr, file33, 0, 1, data, nullptr); }, SAR_NAMELENERR},
        {"ReadFile length", [&](SkfDll& d) { return d.ReadFile(bogus, name, 0, 1, data, nullptr); }, P},
        {"ReadFile handle", [&](SkfDll& d) { return d.ReadFile(nullptr, name, 0, 1, nullptr, &length); }, H},
        {"WriteFile name", [&](SkfDll& d) { return d.WriteFile(bogus, nullptr, 0, data, 1); }, P},
        {"WriteFile 33 characters", [&](SkfDll& d) { return d.WriteFile(nullptr, file33, 0, nullptr, 1); },
         SAR_NAMELENERR},
        {"WriteFile data", [&](SkfDll& d) { return d.WriteFile(bogus, name, 0, nullptr, 1); }, P},
        {"WriteFile handle", [&](SkfDll& d) { return d.WriteFile(nullptr, name, 0, data, 1); }, H},
        // Containers and key pairs.
        {"CreateContainer name", [&](SkfDll& d) { return d.CreateContainer(bogus, nullptr, &out); }, P},
        {"CreateContainer 41 characters before all else",
         [&](SkfDll& d) { return d.CreateContainer(nullptr, container41, nullptr); }, SAR_NAMELENERR},
        {"CreateContainer handle out", [&](SkfDll& d) { return d.CreateContainer(bogus, name, nullptr); }, P},
        {"CreateContainer handle", [&](SkfDll& d) { return d.CreateContainer(nullptr, name, &out); }, H},
        {"DeleteContainer name", [&](SkfDll& d) { return d.DeleteContainer(nullptr, nullptr); }, P},
        {"DeleteContainer 41 characters", [&](SkfDll& d) { return d.DeleteContainer(nullptr, container41); },
         SAR_NAMELENERR},
        {"DeleteContainer handle", [&](SkfDll& d) { return d.DeleteContainer(nullptr, name); }, H},
        {"OpenContainer name", [&](SkfDll& d) { return d.OpenContainer(nullptr, nullptr, &out); }, P},
        {"OpenContainer 41 characters",
         [&](SkfDll& d) { return d.OpenContainer(nullptr, container41, &out); }, SAR_NAMELENERR},
        {"OpenContainer handle out", [&](SkfDll& d) { return d.OpenContainer(bogus, name, nullptr); }, P},
        {"OpenContainer handle", [&](SkfDll& d) { return d.OpenContainer(nullptr, name, &out); }, H},
        {"CloseContainer handle", [&](SkfDll& d) { return d.CloseContainer(nullptr); }, H},
        {"EnumContainer size", [&](SkfDll& d) { return d.EnumContainer(bogus, name, nullptr); }, P},
        {"EnumContainer handle", [&](SkfDll& d) { return d.EnumContainer(nullptr, nullptr, &length); }, H},
        {"GetContainerType type", [&](SkfDll& d) { return d.GetContainerType(bogus, nullptr); }, P},
        {"GetContainerType handle", [&](SkfDll& d) { return d.GetContainerType(nullptr, &value); }, H},
        {"ImportCertificate certificate",
         [&](SkfDll& d) { return d.ImportCertificate(bogus, TRUE, nullptr, 1); }, P},
        {"ImportCertificate handle", [&](SkfDll& d) { return d.ImportCertificate(nullptr, TRUE, data, 1); },
         H},
        {"ExportCertificate length",
         [&](SkfDll& d) { return d.ExportCertificate(bogus, TRUE, data, nullptr); }, P},
        {"ExportCertificate handle",
         [&](SkfDll& d) { return d.ExportCertificate(nullptr, TRUE, nullptr, &length); }, H},
        {"GenRSAKeyPair blob", [&](SkfDll& d) { return d.GenRSAKeyPair(bogus, 1024, nullptr); }, P},
        {"GenRSAKeyPair handle", [&](SkfDll& d) { return d.GenRSAKeyPair(nullptr, 1024, &rsa); }, H},
        {"ImportRSAKeyPair wrapped key",
         [&](SkfDll& d) { return d.ImportRSAKeyPair(bogus, SGD_SMS4_ECB, nullptr, 1, data, 1); }, P},
        {"ImportRSAKeyPair key pair",
         [&](SkfDll& d) { return d.ImportRSAKeyPair(bogus, SGD_SMS4_ECB, data, 1, nullptr, 1); }, P},
        {"ImportRSAKeyPair handle",
         [&](SkfDll& d) { return d.ImportRSAKeyPair(nullptr, SGD_SMS4_ECB, data, 1, data, 1); }, H},
        {"RSASignData data", [&](SkfDll& d) { return d.RSASignData(bogus, nullptr, 1, data, &length); }, P},
        {"RSASignData length", [&](SkfDll& d) { return d.RSASignData(bogus, data, 1, data, nullptr); }, P},
        {"RSASignData handle", [&](SkfDll& d) { return d.RSASignData(nullptr, data, 1, nullptr, &length); },
         H},
        {"RSAExportSessionKey key",
         [&](SkfDll& d) { return d.RSAExportSessionKey(bogus, SGD_SMS4_ECB, nullptr, data, &length, &out); },
         P},
        {"RSAExportSessionKey length",
         [&](SkfDll& d) { return d.RSAExportSessionKey(bogus, SGD_SMS4_ECB, &rsa, data, nullptr, &out); }, P},
        {"RSAExportSessionKey handle",
         [&](SkfDll& d) {
             return d.RSAExportSessionKey(nullptr, SGD_SMS4_ECB, &rsa, nullptr, &length, nullptr);
         },
         H},
        {"GenECCKeyPair SGD_SM2_3 before all else",
         [&](SkfDll& d) { return d.GenECCKeyPair(nullptr, SGD_SM2_3, nullptr); }, P},
        {"GenECCKeyPair blob", [&](SkfDll& d) { return d.GenECCKeyPair(bogus, SGD_SM2_1, nullptr); }, P},
        {"GenECCKeyPair handle", [&](SkfDll& d) { return d.GenECCKeyPair(nullptr, SGD_SM2, &ecc); }, H},
        {"ImportECCKeyPair blob", [&](SkfDll& d) { return d.ImportECCKeyPair(bogus, nullptr); }, P},
        {"ImportECCKeyPair handle", [&](SkfDll& d) { return d.ImportECCKeyPair(nullptr, &envelope); }, H},
        {"ECCSignData data", [&](SkfDll& d) { return d.ECCSignData(bogus, nullptr, 32, &signature); }, P},
        {"ECCSignData signature", [&](SkfDll& d) { return d.ECCSignData(bogus, data, 32, nullptr); }, P},
        {"ECCSignData handle", [&](SkfDll& d) { return d.ECCSignData(nullptr, data, 32, &signature); }, H},
        {"ECCExportSessionKey key",
         [&](SkfDll& d) { return d.ECCExportSessionKey(bogus, SGD_SMS4_ECB, nullptr, &cipher, &out); }, P},
        {"ECCExportSessionKey cipher",
         [&](SkfDll& d) { return d.ECCExportSessionKey(bogus, SGD_SMS4_ECB, &ecc, nullptr, &out); }, P},
        {"ECCExportSessionKey handle out",
         [&](SkfDll& d) { return d.ECCExportSessionKey(bogus, SGD_SMS4_ECB, &ecc, &cipher, nullptr); }, P},
        {"ECCExportSessionKey handle",
         [&](SkfDll& d) { return d.ECCExportSessionKey(nullptr, SGD_SMS4_ECB, &ecc, &cipher, &out); }, H},
        {"GenerateAgreementDataWithECC key",
         [&](SkfDll& d) { return d.GenerateAgreementDataWithECC(bogus, SGD_SM2_3, nullptr, data, 16, &out); },
         P},
        {"GenerateAgreementDataWithECC id",
         [&](SkfDll& d) { return d.GenerateAgreementDataWithECC(bogus, SGD_SM2_3, &ecc, nullptr, 16, &out); },
         P},
        {"GenerateAgreementDataWithECC 33-byte id",
         [&](SkfDll& d) {
             return d.GenerateAgreementDataWithECC(nullptr, SGD_SM2_3, &ecc, data, 33, nullptr);
         },
         SAR_INDATALENERR},
        {"GenerateAgreementDataWithECC handle out",
         [&](SkfDll& d) { return d.GenerateAgreementDataWithECC(bogus, SGD_SM2_3, &ecc, data, 32, nullptr); },
         P},
        {"GenerateAgreementDataWithECC handle",
         [&](SkfDll& d) { return d.GenerateAgreementDataWithECC(nullptr, SGD_SM2_3, &ecc, data, 32, &out); },
         H},
        {"GenerateAgreementDataAndKeyWithECC sponsor key",
         [&](SkfDll& d) {
             return d.GenerateAgreementDataAndKeyWithECC(bogus, SGD_SM2_3, nullptr, &ecc, &ecc, data, 16,
                                                         data, 16, &out);
         },
         P},
        {"GenerateAgreementDataAndKeyWithECC sponsor's temporary key",
         [&](SkfDll& d) {
             return d.GenerateAgreementDataAndKeyWithECC(bogus, SGD_SM2_3, &ecc, nullptr, &ecc, data, 16,
                                                         data, 16, &out);
         },
         P},
        {"GenerateAgreementDataAndKeyWithECC temporary key",
         [&](SkfDll& d) {
             return d.GenerateAgreementDataAndKeyWithECC(bogus, SGD_SM2_3, &ecc, &ecc, nullptr, data, 16,
                                                         data, 16, &out);
         },
         P},
        {"GenerateAgreementDataAndKeyWithECC id",
         [&](SkfDll& d) {
             return d.GenerateAgreementDataAndKeyWithECC(bogus, SGD_SM2_3, &ecc, &ecc, &ecc, nullptr, 16,
                                                         data, 16, &out);
         },
         P},
        {"GenerateAgreementDataAndKeyWithECC sponsor id",
         [&](SkfDll& d) {
             return d.GenerateAgreementDataAndKeyWithECC(bogus, SGD_SM2_3, &ecc, &ecc, &ecc, data, 16,
                                                         nullptr, 16, &out);
         },
         P},
        {"GenerateAgreementDataAndKeyWithECC handle out",
         [&](SkfDll& d) {
             return d.GenerateAgreementDataAndKeyWithECC(bogus, SGD_SM2_3, &ecc, &ecc, &ecc, data, 16, data,
                                                         16, nullptr);
         },
         P},
        {"GenerateAgreementDataAndKeyWithECC handle",
         [&](SkfDll& d) {
             return d.GenerateAgreementDataAndKeyWithECC(nullptr, SGD_SM2_3, &ecc, &ecc, &ecc, data, 16, data,
                                                         16, &out);
         },
         H},
        {"GenerateKeyWithECC key",
         [&](SkfDll& d) { return d.GenerateKeyWithECC(bogus, nullptr, &ecc, data, 16, &out); }, P},
        {"GenerateKeyWithECC temporary key",
         [&](SkfDll& d) { return d.GenerateKeyWithECC(bogus, &ecc, nullptr, data, 16, &out); }, P},
        {"GenerateKeyWithECC id",
         [&](SkfDll& d) { return d.GenerateKeyWithECC(bogus, &ecc, &ecc, nullptr, 16, &out); }, P},
        {"GenerateKeyWithECC handle out before the handle",
         [&](SkfDll& d) { return d.GenerateKeyWithECC(nullptr, &ecc, &ecc, data, 16, nullptr); }, P},
        {"GenerateKeyWithECC handle",
         [&](SkfDll& d) { return d.GenerateKeyWithECC(nullptr, &ecc, &ecc, data, 16, &out); }, H},
        // No agreement handle is ever given out: one that is not NULL is not looked at.
        {"GenerateKeyWithECC any other handle",
         [&](SkfDll& d) { return d.GenerateKeyWithECC(bogus, &ecc, &ecc, data, 16, &out); },
         SAR_NOTSUPPORTYETERR},
        {"ExportPublicKey length", [&](SkfDll& d) { return d.ExportPublicKey(bogus, TRUE, data, nullptr); },
         P},
        {"ExportPublicKey handle",
         [&](SkfDll& d) { return d.ExportPublicKey(nullptr, TRUE, nullptr, &length); }, H},
        {"ImportSessionKey data",
         [&](SkfDll& d) { return d.ImportSessionKey(bogus, SGD_SMS4_ECB, nullptr, 1, &out); }, P},
        {"ImportSessionKey handle out",
         [&](SkfDll& d) { return d.ImportSessionKey(bogus, SGD_SMS4_ECB, data, 1, nullptr); }, P},
        {"ImportSessionKey handle",
         [&](SkfDll& d) { return d.ImportSessionKey(nullptr, SGD_SMS4_ECB, data, 1, &out); }, H},
        // Device cryptography.
        {"GenRandom buffer", [&](SkfDll& d) { return d.GenRandom(bogus, nullptr, 8); }, P},
        {"GenRandom handle", [&](SkfDll& d) { return d.GenRandom(nullptr, data, 8); }, H},
        {"GenExtRSAKey blob", [&](SkfDll& d) { return d.GenExtRSAKey(bogus, 1024, nullptr); }, P},
        {"GenExtRSAKey handle", [&](SkfDll& d) { return d.GenExtRSAKey(nullptr, 1024, &rsaPrivate); }, H},
        {"RSAVerify key", [&](SkfDll& d) { return d.RSAVerify(bogus, nullptr, data, 1, data, 1); }, P},
        {"RSAVerify data", [&](SkfDll& d) { return d.RSAVerify(bogus, &rsa, nullptr, 1, data, 1); }, P},
        {"RSAVerify signature before the handle",
         [&](SkfDll& d) { return d.RSAVerify(nullptr, &rsa, data, 1, nullptr, 1); }, P},
        {"RSAVerify handle", [&](SkfDll& d) { return d.RSAVerify(nullptr, &rsa, data, 1, data, 1); }, H},
        {"ExtRSAPubKeyOperation key",
         [&](SkfDll& d) { return d.ExtRSAPubKeyOperation(bogus, nullptr, data, 1, data, &length); }, P},
        {"ExtRSAPubKeyOperation input",
         [&](SkfDll& d) { return d.ExtRSAPubKeyOperation(bogus, &rsa, nullptr, 1, data, &length); }, P},
        {"ExtRSAPubKeyOperation length",
         [&](SkfDll& d) { return d.ExtRSAPubKeyOperation(bogus, &rsa, data, 1, data, nullptr); }, P},
        {"ExtRSAPubKeyOperation handle",
         [&](SkfDll& d) { return d.ExtRSAPubKeyOperation(nullptr, &rsa, data, 1, nullptr, &length); }, H},
        {"ExtRSAPriKeyOperation key",
         [&](SkfDll& d) { return d.ExtRSAPriKeyOperation(bogus, nullptr, data, 1, data, &length); }, P},
        {"ExtRSAPriKeyOperation input",
         [&](SkfDll& d) { return d.ExtRSAPriKeyOperation(bogus, &rsaPrivate, nullptr, 1, data, &length); },
         P},
        {"ExtRSAPriKeyOperation length",
         [&](SkfDll& d) { return d.ExtRSAPriKeyOperation(bogus, &rsaPrivate, data, 1, data, nullptr); }, P},
        {"ExtRSAPriKeyOperation handle",
         [&](SkfDll& d) { return d.ExtRSAPriKeyOperation(nullptr, &rsaPrivate, data, 1, nullptr, &length); },
         H},
        {"ECCVerify key", [&](SkfDll& d) { return d.ECCVerify(bogus, nullptr, data, 32, &signature); }, P},
        {"ECCVerify data", [&](SkfDll& d) { return d.ECCVerify(bogus, &ecc, nullptr, 32, &signature); }, P},
        {"ECCVerify signature", [&](SkfDll& d) { return d.ECCVerify(bogus, &ecc, data, 32, nullptr); }, P},
        {"ECCVerify handle", [&](SkfDll& d) { return d.ECCVerify(nullptr, &ecc, data, 32, &signature); }, H},
        {"ExtECCEncrypt key", [&](SkfDll& d) { return d.ExtECCEncrypt(bogus, nullptr, data, 16, &cipher); },
         P},
        {"ExtECCEncrypt plaintext",
         [&](SkfDll& d) { return d.ExtECCEncrypt(bogus, &ecc, nullptr, 16, &cipher); }, P},
        {"ExtECCEncrypt cipher", [&](SkfDll& d) { return d.ExtECCEncrypt(bogus, &ecc, data, 16, nullptr); },
         P},
        {"ExtECCEncrypt handle", [&](SkfDll& d) { return d.ExtECCEncrypt(nullptr, &ecc, data, 16, &cipher); },
         H},
        {"ExtECCDecrypt key",
         [&](SkfDll& d) { return d.ExtECCDecrypt(bogus, nullptr, &cipher, data, &length); }, P},
        {"ExtECCDecrypt cipher",
         [&](SkfDll& d) { return d.ExtECCDecrypt(bogus, &eccPrivate, nullptr, data, &length); }, P},
        {"ExtECCDecrypt length",
         [&](SkfDll& d) { return d.ExtECCDecrypt(bogus, &eccPrivate, &cipher, data, nullptr); }, P},
        {"ExtECCDecrypt handle",
         [&](SkfDll& d) { return d.ExtECCDecrypt(nullptr, &eccPrivate, &cipher, nullptr, &length); }, H},
        {"ExtECCSign key", [&](SkfDll& d) { return d.ExtECCSign(bogus, nullptr, data, 32, &signature); }, P},
        {"ExtECCSign data",
         [&](SkfDll& d) { return d.ExtECCSign(bogus, &eccPrivate, nullptr, 32, &signature); }, P},
        {"ExtECCSign 20 bytes before all else",
         [&](SkfDll& d) { return d.ExtECCSign(nullptr, &eccPrivate, data, 20, nullptr); }, SAR_INDATALENERR},
        {"ExtECCSign signature",
         [&](SkfDll& d) { return d.ExtECCSign(bogus, &eccPrivate, data, 32, nullptr); }, P},
        {"ExtECCSign handle",
         [&](SkfDll& d) { return d.ExtECCSign(nullptr, &eccPrivate, data, 32, &signature); }, H},
        {"ExtECCVerify key", [&](SkfDll& d) { return d.ExtECCVerify(bogus, nullptr, data, 32, &signature); },
         P},
        {"ExtECCVerify data", [&](SkfDll& d) { return d.ExtECCVerify(bogus, &ecc, nullptr, 32, &signature); },
         P},
        {"ExtECCVerify signature", [&](SkfDll& d) { return d.ExtECCVerify(bogus, &ecc, data, 32, nullptr); },
         P},
        {"ExtECCVerify handle",
         [&](SkfDll& d) { return d.ExtECCVerify(nullptr, &ecc, data, 32, &signature); }, H},
        // Session keys, ciphers, hashes and MACs.
        {"SetSymmKey key", [&](SkfDll& d) { return d.SetSymmKey(bogus, nullptr, SGD_SMS4_ECB, &out); }, P},
        {"SetSymmKey handle out", [&](SkfDll& d) { return d.SetSymmKey(bogus, data, SGD_SMS4_ECB, nullptr); },
         P},
        {"SetSymmKey handle", [&](SkfDll& d) { return d.SetSymmKey(nullptr, data, SGD_SMS4_ECB, &out); }, H},
        {"EncryptInit handle", [&](SkfDll& d) { return d.EncryptInit(nullptr, param); }, H},
        {"Encrypt data", [&](SkfDll& d) { return d.Encrypt(bogus, nullptr, 16, data, &length); }, P},
        {"Encrypt length", [&](SkfDll& d) { return d.Encrypt(bogus, data, 16, data, nullptr); }, P},
        {"Encrypt handle", [&](SkfDll& d) { return d.Encrypt(nullptr, data, 16, nullptr, &length); }, H},
        {"EncryptUpdate data", [&](SkfDll& d) { return d.EncryptUpdate(bogus, nullptr, 16, data, &length); },
         P},
        {"EncryptUpdate length", [&](SkfDll& d) { return d.EncryptUpdate(bogus, data, 16, data, nullptr); },
         P},
        {"EncryptUpdate handle",
         [&](SkfDll& d) { return d.EncryptUpdate(nullptr, data, 16, nullptr, &length); }, H},
        {"EncryptFinal length", [&](SkfDll& d) { return d.EncryptFinal(bogus, data, nullptr); }, P},
        {"EncryptFinal handle", [&](SkfDll& d) { return d.EncryptFinal(nullptr, nullptr, &length); }, H},
        {"DecryptInit handle", [&](SkfDll& d) { return d.DecryptInit(nullptr, param); }, H},
        {"Decrypt data", [&](SkfDll& d) { return d.Decrypt(bogus, nullptr, 16, data, &length); }, P},
        {"Decrypt length", [&](SkfDll& d) { return d.Decrypt(bogus, data, 16, data, nullptr); }, P},
        {"Decrypt handle", [&](SkfDll& d) { return d.Decrypt(nullptr, data, 16, nullptr, &length); }, H},
        {"DecryptUpdate data", [&](SkfDll& d) { return d.DecryptUpdate(bogus, nullptr, 16, data, &length); },
         P},
        {"DecryptUpdate length", [&](SkfDll& d) { return d.DecryptUpdate(bogus, data, 16, data, nullptr); },
         P},
        {"DecryptUpdate handle",
         [&](SkfDll& d) { return d.DecryptUpdate(nullptr, data, 16, nullptr, &length); }, H},
        {"DecryptFinal length", [&](SkfDll& d) { return d.DecryptFinal(bogus, data, nullptr); }, P},
        {"DecryptFinal handle", [&](SkfDll& d) { return d.DecryptFinal(nullptr, nullptr, &length); }, H},
        {"DigestInit handle out",
         [&](SkfDll& d) { return d.DigestInit(bogus, SGD_SM3, nullptr, nullptr, 0, nullptr); }, P},
        {"DigestInit handle",
         [&](SkfDll& d) { return d.DigestInit(nullptr, SGD_SM3, nullptr, nullptr, 0, &out); }, H},
        {"Digest data before the handle",
         [&](SkfDll& d) { return d.Digest(nullptr, nullptr, 1, data, &length); }, P},
        {"Digest length", [&](SkfDll& d) { return d.Digest(bogus, data, 1, data, nullptr); }, P},
        {"Digest handle", [&](SkfDll& d) { return d.Digest(nullptr, data, 1, nullptr, &length); }, H},
        {"DigestUpdate data", [&](SkfDll& d) { return d.DigestUpdate(bogus, nullptr, 1); }, P},
        {"DigestUpdate handle", [&](SkfDll& d) { return d.DigestUpdate(nullptr, data, 1); }, H},
        {"DigestFinal length", [&](SkfDll& d) { return d.DigestFinal(bogus, data, nullptr); }, P},
        {"DigestFinal handle", [&](SkfDll& d) { return d.DigestFinal(nullptr, nullptr, &length); }, H},
        {"MacInit parameters", [&](SkfDll& d) { return d.MacInit(bogus, nullptr, &out); }, P},
        {"MacInit handle out before the handle",
         [&](SkfDll& d) { return d.MacInit(nullptr, &param, nullptr); }, P},
        {"MacInit handle", [&](SkfDll& d) { return d.MacInit(nullptr, &param, &out); }, H},
        {"Mac data", [&](SkfDll& d) { return d.Mac(bogus, nullptr, 16, data, &length); }, P},
        {"Mac length", [&](SkfDll& d) { return d.Mac(bogus, data, 16, data, nullptr); }, P},
        {"Mac handle", [&](SkfDll& d) { return d.Mac(nullptr, data, 16, nullptr, &length); }, H},
        {"MacUpdate data", [&](SkfDll& d) { return d.MacUpdate(bogus, nullptr, 16); }, P},
        {"MacUpdate handle", [&](SkfDll& d) { return d.MacUpdate(nullptr, data, 16); }, H},
        {"MacFinal length", [&](SkfDll& d) { return d.MacFinal(bogus, data, nullptr); }, P},
        {"MacFinal handle", [&](SkfDll& d) { return d.MacFinal(nullptr, nullptr, &length); }, H},
        {"CloseHandle NULL", [&](SkfDll& d) { return d.CloseHandle(nullptr); }, SAR_OK},
    };
    // Every export but the two of device events traces its entry and exit under its own name,
    // also when a check refuses the call.
    ASSERT_EQ(bus.Trace().Enable(kEnterAndLeaveLines, 4), 0u);
    for (const Check& check : checks) {
        bus.Trace().ClearRecords();
        EXPECT_EQ(check.call(dll), check.expected) << check.what;
        const std::string exportName = std::string(check.what).substr(0, std::string(check.what).find(' '));
        const std::wstring name = L"SKF_" + std::wstring(exportName.begin(), exportName.end());
        std::vector<std::pair<int, std::wstring>> lines;
        for (const auto& record : bus.Trace().Records())
            lines.emplace_back(record.messageNumber, record.WideArg(0));
        if (name == L"SKF_WaitForDevEvent") {
            EXPECT_TRUE(lines.empty()) << check.what;
        } else {
            EXPECT_EQ(lines, (std::vector<std::pair<int, std::wstring>>{{kEnterMessage, name},
                                                                        {kLeaveMessage, name}}))
                << check.what;
        }
    }
    bus.Trace().ClearRecords();
    EXPECT_EQ(dll.CancelWaitForDevEvent(), 0x22u);
    EXPECT_TRUE(bus.Trace().Records().empty());
    EXPECT_EQ(out, nullptr) << "a failed check handed out a handle";
}

// The trace classes a session enables: information and error lines.
constexpr ULONG kInformationLines = 0x08;
constexpr ULONG kErrorLines = 0x04;

// The failure line of a refused check names the export, the check and its rule.
TEST_F(ArgumentChecks, AFailedCheckWritesOneLineWithItsRule)
{
    ASSERT_TRUE(dll.Complete());
    HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x10));
    char pin5[] = "12345", pin6[] = "123456", label33[] = "123456789012345678901234567890123";
    char file33[] = "123456789012345678901234567890123";
    char container41[] = "12345678901234567890123456789012345678901";
    BYTE data[32] = {};
    ULONG value = 0;
    HANDLE out = nullptr;
    ECCPUBLICKEYBLOB ecc = {};
    ECCPRIVATEKEYBLOB eccPrivate = {};
    ECCSIGNATUREBLOB signature = {};
    struct Line {
        std::function<ULONG()> call;
        const wchar_t* text;
    };
    const std::vector<Line> lines = {
        {[&] { return dll.VerifyPIN(bogus, USER_TYPE, nullptr, &value); },
         L"SKF_VerifyPIN - CHECK szPIN [Reason:!szPIN]"},
        {[&] { return dll.GetDevInfo(nullptr, reinterpret_cast<DEVINFO*>(data)); },
         L"SKF_GetDevInfo - CHECK_DEV_PCTX [Reason:hDev == NULL]"},
        {[&] { return dll.DisConnectDev(nullptr); }, L"SKF_DisConnectDev - CHECK hDev [Reason:hDev == NULL]"},
        {[&] { return dll.CloseContainer(nullptr); },
         L"SKF_CloseContainer - CHECK_CNTR_PCTX [Reason:hContainer == NULL]"},
        {[&] { return dll.MacUpdate(nullptr, data, 16); },
         L"SKF_MacUpdate - CHECK_KEY_PCTX [Reason:hMac == NULL]"},
        {[&] { return dll.SetLabel(bogus, label33); },
         L"SKF_SetLabel - CHECK szLabel length [Reason:nLabelLen > 32]"},
        {[&] { return dll.DevAuth(bogus, data, 8); },
         L"SKF_DevAuth - CHECK ulLen [Reason:AUTH_KEY_LENGTH != ulLen]"},
        {[&] { return dll.ChangePIN(bogus, USER_TYPE, pin6, pin5, &value); },
         L"SKF_ChangePIN - CHECK szNewPin min length [Reason:strlen(szNewPin) < MIN_PIN_SIZE]"},
        {[&] { return dll.CreateFile(bogus, file33, 1, 0, 0); },
         L"SKF_CreateFile - CHECK szFileName length [Reason:strlen(szFileName) > 32]"},
        {[&] { return dll.OpenContainer(bogus, container41, &out); },
         L"SKF_OpenContainer - CHECK szContainerName length [Reason:KV_CTNR_NAME_LENGTH < "
         L"strlen(szContainerName)]"},
        {[&] { return dll.GenECCKeyPair(bogus, SGD_SM2_3, &ecc); },
         L"SKF_GenECCKeyPair - CHECK ulAlgId [Reason:SGD_SM2 != ulAlgId && SGD_SM2_1 != ulAlgId]"},
        {[&] { return dll.GenerateAgreementDataWithECC(bogus, SGD_SM2_3, &ecc, data, 33, &out); },
         L"SKF_GenerateAgreementDataWithECC - CHECK ulIDLen [Reason:ulIDLen > 32]"},
        {[&] { return dll.ExtECCSign(bogus, &eccPrivate, data, 20, &signature); },
         L"SKF_ExtECCSign - CHECK ulDataLen [Reason:SM3_DIGEST_LENGTH != ulDataLen]"},
        // Exports that share one body still name themselves and their own arguments.
        {[&] { return dll.ExtECCVerify(bogus, &ecc, nullptr, 32, &signature); },
         L"SKF_ExtECCVerify - CHECK pbData [Reason:!pbData]"},
        {[&] { return dll.Decrypt(bogus, nullptr, 16, data, &value); },
         L"SKF_Decrypt - CHECK pbEncryptedData [Reason:!pbEncryptedData]"},
        {[&] { return dll.EncryptUpdate(bogus, data, 16, data, nullptr); },
         L"SKF_EncryptUpdate - CHECK pulEncryptedLen [Reason:!pulEncryptedLen]"},
        {[&] { return dll.DecryptFinal(bogus, data, nullptr); },
         L"SKF_DecryptFinal - CHECK pulDecryptedDataLen [Reason:!pulDecryptedDataLen]"},
        {[&] { return dll.DecryptInit(nullptr, BLOCKCIPHERPARAM{}); },
         L"SKF_DecryptInit - CHECK_KEY_PCTX [Reason:hKey == NULL]"},
    };
    // A refusal with a SAR_* code is a non-negative result: its line goes out as information,
    // with that code, and a session that wants only error lines gets none.
    constexpr int kInformationMessage = 14;
    for (const Line& line : lines) {
        ASSERT_EQ(bus.Trace().Enable(kErrorLines, 4), 0u);
        bus.Trace().ClearRecords();
        EXPECT_NE(line.call(), SAR_OK);
        EXPECT_TRUE(bus.Trace().Records().empty()) << std::string(line.text, line.text + wcslen(line.text));
        ASSERT_EQ(bus.Trace().Enable(kInformationLines, 4), 0u);
        bus.Trace().ClearRecords();
        const ULONG refused = line.call();
        std::vector<std::wstring> failures;
        for (const auto& record : bus.Trace().Records()) {
            const std::wstring written = record.WideArg(0);
            if (written.find(L" [Reason:") == std::wstring::npos) continue;
            failures.push_back(written);
            EXPECT_EQ(record.messageNumber, kInformationMessage);
            EXPECT_EQ(record.ULongArg(1), refused);
        }
        ASSERT_EQ(failures.size(), 1u) << std::string(line.text, line.text + wcslen(line.text));
        EXPECT_NE(failures[0].find(line.text), std::wstring::npos)
            << std::string(failures[0].begin(), failures[0].end());
    }
}

// The lines of a step inside an export, such as the enumerations that tell a device's state,
// carry the export's name too.
TEST_F(ArgumentChecks, TheStepsOfAnExportWriteLinesUnderItsName)
{
    ASSERT_TRUE(dll.Complete());
    ASSERT_EQ(bus.Trace().Enable(kInformationLines | kErrorLines, 4), 0u);
    char name[] = "no such token";
    ULONG state = 99;
    EXPECT_EQ(dll.GetDevState(name, &state), SAR_OK);
    EXPECT_EQ(state, DEV_ABSENT_STATE);
    std::vector<std::wstring> lines;
    for (const auto& record : bus.Trace().Records()) {
        const std::wstring written = record.WideArg(0);
        if (written.find(L" - EnumDevice") != std::wstring::npos) lines.push_back(written);
    }
    EXPECT_EQ(lines, std::vector<std::wstring>{L"SKF_GetDevState - EnumDevice"});
}

}  // namespace
}  // namespace yent::test
