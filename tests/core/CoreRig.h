// What the device-core tests share: a simulated token behind the stand-in bus, opened through a
// device context and authenticated by a device operator, and views of what crossed the wire.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/Provisioned.h"
#include "core/DeviceOperator.h"
#include "sim/bus/Bus.h"
#include "sim/token/IssuedDevice.h"
#include "sim/token/KurvToken.h"

namespace yent::test {

using Bytes = std::vector<uint8_t>;
using sim::DecodedCommand;
using sim::KurvToken;
using sim::TokenConfig;
using sim::TokenKind;

inline constexpr char kUserPin[] = "12345678";
inline constexpr char kAdminPin[] = "admin1234";
inline constexpr BYTE kUserPinType = 1;
inline constexpr BYTE kAdminPinType = 0;

inline const char* KindName(TokenKind kind) { return kind == TokenKind::Sm2Sm4 ? "Sm2Sm4" : "RsaDes"; }

// One token on the bus, opened and authenticated.
class TokenRig {
public:
    explicit TokenRig(TokenConfig config, const std::string& instance = "7&2f1e3d4c&0")
        : token(std::make_shared<KurvToken>(config)), path(sim::IssuedHidPath(instance))
    {
        device = &bus.Plug(sim::IssuedHidDevice(token, path, sim::kButtonTokenReportLength));
        context = std::make_unique<CYentContext>();
        op = std::make_unique<CDeviceOperator>(context.get());
    }

    // Opens the context on the token's path and runs the operator's first use.
    HRESULT Open(ULONG flags = 0)
    {
        const HRESULT opened = context->Open(path.c_str(), DRV_TYPE_HID);
        if (opened != KV_ERR_OK) return opened;
        return op->Initialize(flags);
    }

    CDeviceInfo* Record() const { return context->GetDeviceHandle(); }

    // The commands the token received since mark (an index into its decoded list).
    std::vector<DecodedCommand> CommandsSince(size_t mark) const
    {
        const std::vector<DecodedCommand> all = token->Decoded();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end()};
    }
    size_t Mark() const { return token->Decoded().size(); }

    HRESULT VerifyUser() { return op->VerifyPIN(kUserPinType, kUserPin, sizeof kUserPin - 1); }

    sim::Bus bus;
    std::shared_ptr<KurvToken> token;
    std::string path;
    sim::Device* device = nullptr;
    std::unique_ptr<CYentContext> context;
    std::unique_ptr<CDeviceOperator> op;
};

inline std::vector<uint8_t> Instructions(const std::vector<DecodedCommand>& commands)
{
    std::vector<uint8_t> ins;
    for (const DecodedCommand& c : commands) ins.push_back(c.ins);
    return ins;
}

inline bool Contains(std::span<const uint8_t> haystack, std::span<const uint8_t> needle)
{
    return !needle.empty() &&
           std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

inline std::span<const uint8_t> AsBytes(const char* text)
{
    return {reinterpret_cast<const uint8_t*>(text), strlen(text)};
}

}  // namespace yent::test
