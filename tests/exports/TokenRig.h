// A simulated token on the stand-in bus and the DLL loaded through it: what the tests of a user's
// life, the size queries and the mends share.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "SkfDll.h"
#include "common/Provisioned.h"
#include "sim/token/IssuedDevice.h"
#include "sim/token/KurvToken.h"

namespace yent::test {

inline constexpr char kUserPin[] = "12345678";
inline constexpr char kApplicationName[] = "TAMO";

struct TokenCase {
    const char* name;
    sim::TokenConfig config;
};

inline std::string TokenCaseName(const ::testing::TestParamInfo<TokenCase>& info) { return info.param.name; }

inline std::vector<TokenCase> BothKinds()
{
    return {{"Sm2ButtonToken", {.kind = sim::TokenKind::Sm2Sm4, .button = true}},
            {"RsaToken", {.kind = sim::TokenKind::RsaDes, .button = false}}};
}

class TokenRig {
public:
    explicit TokenRig(sim::TokenConfig config, const char* instance = "7&2f1e3d4c&0")
        : token(std::make_shared<sim::KurvToken>(config)), path(sim::IssuedHidPath(instance))
    {
        token->SetButtonMode(sim::ButtonMode::AutoPress, 2);
        device = &bus.Plug(sim::IssuedHidDevice(token, path, sim::kButtonTokenReportLength));
    }

    // Connects, opens the application and verifies the user PIN; each step must succeed.
    void Login()
    {
        ASSERT_TRUE(dll.Complete());
        ASSERT_EQ(dll.ConnectDev(path.data(), &hDev), SAR_OK);
        char name[] = "TAMO";
        ASSERT_EQ(dll.OpenApplication(hDev, name, &hApp), SAR_OK);
        ULONG retries = 99;
        char pin[] = "12345678";
        ASSERT_EQ(dll.VerifyPIN(hApp, USER_TYPE, pin, &retries), SAR_OK);
        EXPECT_EQ(retries, 0u);
    }

    // A new container of that name; must succeed.
    HCONTAINER NewContainer(const char* name)
    {
        HCONTAINER container = nullptr;
        std::string copy(name);
        EXPECT_EQ(dll.CreateContainer(hApp, copy.data(), &container), SAR_OK);
        return container;
    }

    sim::Bus bus;
    std::shared_ptr<sim::KurvToken> token;
    std::string path;
    sim::Device* device = nullptr;
    SkfDll dll{bus};
    DEVHANDLE hDev = nullptr;
    HAPPLICATION hApp = nullptr;
};

}  // namespace yent::test
