#include "BusTestSupport.h"

namespace yent::sim::test {

std::vector<uint8_t> CommandFrame(uint8_t ins, std::vector<uint8_t> data)
{
    std::vector<uint8_t> frame = {
        0xB0, ins, 0x00, 0x00, static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size()),
        0x00, 0x00};
    frame.insert(frame.end(), data.begin(), data.end());
    return frame;
}

std::vector<uint8_t> ReplyFrame(std::vector<uint8_t> data)
{
    std::vector<uint8_t> frame = {0x90, 0x00, static_cast<uint8_t>(data.size() >> 8),
                                  static_cast<uint8_t>(data.size())};
    frame.insert(frame.end(), data.begin(), data.end());
    return frame;
}

std::vector<uint8_t> Counting(size_t size, uint8_t first)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

std::vector<uint8_t> EchoToken::Exchange(std::span<const uint8_t> commandFrame)
{
    commands.emplace_back(commandFrame.begin(), commandFrame.end());
    return ReplyFrame(fixedReply ? *fixedReply
                                 : std::vector<uint8_t>(commandFrame.begin(), commandFrame.end()));
}

DeviceSpec Spec(LinkKind kind, std::shared_ptr<FrameDevice> token, uint16_t productId)
{
    DeviceSpec spec;
    spec.kind = kind;
    spec.vendorId = kVendor;
    spec.productId = productId;
    spec.token = std::move(token);
    return spec;
}

}  // namespace yent::sim::test
