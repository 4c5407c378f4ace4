// The built DLL as a caller sees it: loaded through the stand-in bus and reached through
// nothing but skf.h, with one function pointer for each of its 78 exports.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include "sim/bus/Bus.h"
#include "skf.h"

namespace yent::test {

// The exports in the order of GM/T 0016, which is also the order of their ordinals.
// clang-format off
#define YENT_SKF_EXPORTS(X)                                                                                   \
    X(WaitForDevEvent) X(CancelWaitForDevEvent) X(EnumDev) X(ConnectDev) X(DisConnectDev) X(GetDevState)      \
    X(SetLabel) X(GetDevInfo) X(LockDev) X(UnlockDev) X(Transmit) X(ChangeDevAuthKey) X(DevAuth)              \
    X(ChangePIN) X(GetPINInfo) X(VerifyPIN) X(UnblockPIN) X(ClearSecureState) X(CreateApplication)            \
    X(EnumApplication) X(DeleteApplication) X(OpenApplication) X(CloseApplication) X(CreateFile)              \
    X(DeleteFile) X(EnumFiles) X(GetFileInfo) X(ReadFile) X(WriteFile) X(CreateContainer) X(DeleteContainer)  \
    X(OpenContainer) X(CloseContainer) X(EnumContainer) X(GetContainerType) X(ImportCertificate)              \
    X(ExportCertificate) X(GenRandom) X(GenExtRSAKey) X(GenRSAKeyPair) X(ImportRSAKeyPair) X(RSASignData)     \
    X(RSAVerify) X(RSAExportSessionKey) X(ExtRSAPubKeyOperation) X(ExtRSAPriKeyOperation) X(GenECCKeyPair)    \
    X(ImportECCKeyPair) X(ECCSignData) X(ECCVerify) X(ECCExportSessionKey) X(ExtECCEncrypt) X(ExtECCDecrypt)  \
    X(ExtECCSign) X(ExtECCVerify) X(GenerateAgreementDataWithECC) X(GenerateAgreementDataAndKeyWithECC)       \
    X(GenerateKeyWithECC) X(ExportPublicKey) X(ImportSessionKey) X(SetSymmKey) X(EncryptInit) X(Encrypt)      \
    X(EncryptUpdate) X(EncryptFinal) X(DecryptInit) X(Decrypt) X(DecryptUpdate) X(DecryptFinal)               \
    X(DigestInit) X(Digest) X(DigestUpdate) X(DigestFinal) X(MacInit) X(Mac) X(MacUpdate) X(MacFinal)         \
    X(CloseHandle)
// clang-format on

inline constexpr const char* kExportNames[] = {
#define YENT_EXPORT_NAME(name) "SKF_" #name,
    YENT_SKF_EXPORTS(YENT_EXPORT_NAME)
#undef YENT_EXPORT_NAME
};

// The DLL, loaded with its platform calls served by the bus, and its exports.
class SkfDll {
public:
    explicit SkfDll(sim::Bus& bus) : SkfDll(bus.LoadLibraryRedirected(L"YentSKF.dll")) {}
    // With further functions redirected from the start, before the DLL's entry routine runs.
    SkfDll(sim::Bus& bus, std::span<const sim::Redirection> further)
        : SkfDll(bus.LoadLibraryRedirected(L"YentSKF.dll", further))
    {}
    explicit SkfDll(HMODULE loaded) : module(loaded)
    {
        if (module == nullptr) return;
#define YENT_LOOK_UP(name) \
    name = reinterpret_cast<decltype(name)>(reinterpret_cast<void*>(GetProcAddress(module, "SKF_" #name)));
        YENT_SKF_EXPORTS(YENT_LOOK_UP)
#undef YENT_LOOK_UP
    }
    ~SkfDll()
    {
        if (module != nullptr) FreeLibrary(module);
    }
    SkfDll(const SkfDll&) = delete;
    SkfDll& operator=(const SkfDll&) = delete;

    // Whether the DLL loaded and every export was found.
    bool Complete() const
    {
        bool complete = module != nullptr;
#define YENT_FOUND(name) complete = complete && name != nullptr;
        YENT_SKF_EXPORTS(YENT_FOUND)
#undef YENT_FOUND
        return complete;
    }

    HMODULE module;
#define YENT_MEMBER(name) decltype(&SKF_##name) name = nullptr;
    YENT_SKF_EXPORTS(YENT_MEMBER)
#undef YENT_MEMBER
};

}  // namespace yent::test
