// What the object tests share: a simulated token on the stand-in bus, connected through the
// global device manager, with its application opened, and small helpers to read what the token
// holds.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "YentSKF/ApplicationObject.h"
#include "YentSKF/ContainerObject.h"
#include "YentSKF/DeviceObject.h"
#include "YentSKF/SymKeyObject.h"
#include "YentSKF/YentManager.h"
#include "common/Provisioned.h"
#include "sim/bus/Bus.h"
#include "sim/token/IssuedDevice.h"
#include "sim/token/KurvToken.h"

namespace yent::test {

using Bytes = std::vector<uint8_t>;
using sim::KurvToken;
using sim::TokenConfig;
using sim::TokenKind;

inline constexpr char kUserPin[] = "12345678";
inline constexpr char kNewUserPin[] = "abc12345";

inline Bytes Pattern(size_t n, uint8_t seed)
{
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return bytes;
}

// One token connected as a device object with the application open. Handles are released in
// the order a careful caller would: application, then the device.
class ObjectRig {
public:
    explicit ObjectRig(TokenConfig config, const char* instance = "7&2f1e3d4c&0")
        : token(std::make_shared<KurvToken>(config)), path(sim::IssuedHidPath(instance))
    {
        device = &bus.Plug(sim::IssuedHidDevice(token, path));
    }

    ~ObjectRig()
    {
        delete app;
        if (dev) g_YentManager.CloseDevice(&dev);
    }

    // Connects and opens the application; a test that fails here stops.
    void Open()
    {
        ASSERT_EQ(g_YentManager.OpenDevice(DRV_TYPE_HID, path.c_str(), 0, &dev), SAR_OK);
        app = OpenApplication();
        ASSERT_NE(app, nullptr);
    }

    CApplicationObject* OpenApplication()
    {
        HAPPLICATION handle = nullptr;
        EXPECT_EQ(Device()->OpenApplication(KV_APPLICATION_NAME, &handle), SAR_OK);
        return static_cast<CApplicationObject*>(handle);
    }

    ISKFDevice* Device() const { return dev; }
    IApplication* App() const { return app; }

    HRESULT VerifyUser()
    {
        ULONG retry = 99;
        return App()->VerifyPIN(USER_TYPE, kUserPin, &retry);
    }

    std::unique_ptr<CContainerObject> CreateContainer(const char* name)
    {
        HCONTAINER handle = nullptr;
        EXPECT_EQ(App()->CreateContainer(name, &handle), SAR_OK);
        return std::unique_ptr<CContainerObject>(static_cast<CContainerObject*>(handle));
    }

    sim::Bus bus;
    std::shared_ptr<KurvToken> token;
    std::string path;
    sim::Device* device = nullptr;
    CDeviceObject* dev = nullptr;
    CApplicationObject* app = nullptr;
};

inline TokenConfig Sm2Token() { return TokenConfig{.kind = TokenKind::Sm2Sm4}; }
inline TokenConfig RsaToken() { return TokenConfig{.kind = TokenKind::RsaDes}; }

}  // namespace yent::test
