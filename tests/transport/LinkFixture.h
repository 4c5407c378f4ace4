// What the link tests share: a stand-in bus with the token's ids, command frames, a token that
// answers every frame, and the entry points' calls in the form the tests check them.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/Provisioned.h"
#include "common/ResultCodes.h"
#include "sim/bus/Bus.h"
#include "transport/KurvTransport.h"

namespace yent::test {

using Bytes = std::vector<uint8_t>;
using sim::DeviceSpec;
using sim::LinkKind;
using sim::WireEvent;
using sim::WireKind;

inline constexpr WORD kTokenProduct = provisioned::kProductId;
inline constexpr ULONG kCommandTimeout = 180;
inline constexpr size_t kCommandHeaderLen = 8;
inline constexpr size_t kReplyCapacity = 4096;

// A command frame of the given length: the send header (CLA, INS, P1, P2, the big-endian data
// length, Le), then data in a counting pattern so that a cut or shifted byte shows. Shorter
// "frames" are the pattern alone.
inline Bytes Command(size_t length, uint8_t ins = 0x20, uint8_t p1 = 0)
{
    Bytes frame(length);
    for (size_t i = 0; i < length; ++i) {
        frame[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    if (length >= kCommandHeaderLen) {
        const size_t dataLength = length - kCommandHeaderLen;
        const uint8_t header[kCommandHeaderLen] = {
            0xB0, ins, p1, 0, static_cast<uint8_t>(dataLength >> 8), static_cast<uint8_t>(dataLength), 0, 0};
        std::copy(std::begin(header), std::end(header), frame.begin());
    }
    return frame;
}

// The token's reply frame: status, big-endian data length, data.
inline Bytes ReplyFrame(std::span<const uint8_t> data, uint16_t status = 0x9000)
{
    Bytes reply(4 + data.size());
    reply[0] = static_cast<uint8_t>(status >> 8);
    reply[1] = static_cast<uint8_t>(status);
    reply[2] = static_cast<uint8_t>(data.size() >> 8);
    reply[3] = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), reply.begin() + 4);
    return reply;
}

// A token that answers each command with status 9000 and the command's data after its header.
inline std::shared_ptr<sim::FrameDevice> EchoToken()
{
    return std::make_shared<sim::FunctionFrameDevice>([](std::span<const uint8_t> command) {
        return ReplyFrame(command.size() > kCommandHeaderLen ? command.subspan(kCommandHeaderLen)
                                                             : std::span<const uint8_t>{});
    });
}

// A token that answers every command with the same reply frame.
inline std::shared_ptr<sim::FrameDevice> FixedToken(Bytes reply)
{
    return std::make_shared<sim::FunctionFrameDevice>([reply](std::span<const uint8_t>) { return reply; });
}

// A fault that lets skip calls pass, then fails times calls (0: every call from then on).
inline sim::FaultOptions Calls(unsigned skip, unsigned times)
{
    sim::FaultOptions options;
    options.skip = skip;
    options.times = times;
    return options;
}

inline std::vector<WireEvent> WireOf(const sim::Device& device, WireKind kind)
{
    std::vector<WireEvent> events;
    for (const WireEvent& event : device.Wire()) {
        if (event.kind == kind) {
            events.push_back(event);
        }
    }
    return events;
}

// The name list as the strings it holds; the length must cover them and the final NUL exactly.
inline std::vector<std::string> NamesOf(const std::vector<char>& buffer, ULONG length)
{
    std::vector<std::string> names;
    if (length == 0) {
        return names;
    }
    EXPECT_LE(length, buffer.size());
    EXPECT_EQ(buffer[length - 1], '\0');
    for (size_t at = 0; at + 1 < length;) {
        std::string name(&buffer[at]);
        at += name.size() + 1;
        names.push_back(name);
    }
    return names;
}

class LinkTest : public ::testing::Test {
protected:
    sim::Device& Plug(LinkKind kind, std::string path, WORD productId = kTokenProduct,
                      std::shared_ptr<sim::FrameDevice> token = EchoToken())
    {
        DeviceSpec spec;
        spec.kind = kind;
        spec.vendorId = provisioned::kVendorId;
        spec.productId = productId;
        spec.path = std::move(path);
        spec.token = std::move(token);
        return m_bus.Plug(spec);
    }

    sim::Device& Plug(DeviceSpec spec)
    {
        if (spec.vendorId == 0) {
            spec.vendorId = provisioned::kVendorId;
        }
        if (!spec.token) {
            spec.token = EchoToken();
        }
        return m_bus.Plug(spec);
    }

    IKurvComm* Open(const std::string& name, DRV_TYPE type)
    {
        IKurvComm* link = nullptr;
        EXPECT_EQ(KUrvOpenDevice(name.c_str(), &link, type), KV_ERR_OK);
        return link;
    }

    // One exchange through the entry point; the reply as long as the link reported it.
    HRESULT Send(IKurvComm* link, const Bytes& command, Bytes& reply, ULONG capacity = kReplyCapacity)
    {
        reply.assign(kReplyCapacity, 0xEE);
        ULONG length = capacity;
        const HRESULT hResult = KUrvSendCommand(link, command.data(), static_cast<ULONG>(command.size()),
                                                reply.data(), &length, kCommandTimeout);
        m_replyLength = length;
        reply.resize(hResult == KV_ERR_OK ? length : 0);
        return hResult;
    }

    void Close(IKurvComm* link) { EXPECT_EQ(KUrvCloseDevice(link), KV_ERR_OK); }

    // The last run-time load was of this library, from the system directory only.
    void ExpectLastLoadFromSystemDirectory(const wchar_t* library)
    {
        const auto loads = m_bus.LibraryLoads();
        ASSERT_FALSE(loads.empty());
        EXPECT_EQ(_wcsicmp(loads.back().name.c_str(), library), 0);
        EXPECT_EQ(loads.back().flags, static_cast<DWORD>(LOAD_LIBRARY_SEARCH_SYSTEM32));
    }

    sim::Bus m_bus;
    ULONG m_replyLength = 0;
};

}  // namespace yent::test
