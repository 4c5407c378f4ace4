// Frames and a simple token for the bus's own tests.
#pragma once

#include "StandIns.h"

#include <gtest/gtest.h>

namespace yent::sim::test {

// A command frame: the 8-byte send header (CLA B0, INS, P1 0, P2 0, data length, Le 0) and data.
std::vector<uint8_t> CommandFrame(uint8_t ins, std::vector<uint8_t> data);

// A reply frame: status 90 00, the data length and the data.
std::vector<uint8_t> ReplyFrame(std::vector<uint8_t> data);

std::vector<uint8_t> Counting(size_t size, uint8_t first = 0);

// Answers every command with a reply frame whose data are the command frame's bytes (or a
// fixed reply), and keeps the frames it was given.
class EchoToken : public FrameDevice {
public:
    std::vector<uint8_t> Exchange(std::span<const uint8_t> commandFrame) override;
    std::vector<std::vector<uint8_t>> commands;
    std::optional<std::vector<uint8_t>> fixedReply;
};

DeviceSpec Spec(LinkKind kind, std::shared_ptr<FrameDevice> token, uint16_t productId = 0x0301);

inline constexpr uint16_t kVendor = 0x1EA7;

template <typename F>
F Entry(HMODULE module, const char* name)
{
    return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

}  // namespace yent::sim::test
