// What every link does with the data length in a reply frame's header: a reply that claims more
// data than arrived fails the exchange, and bytes that arrive after the frame the header describes
// are no part of the reply.
#include <algorithm>
#include <cstring>

#include "common/Trace.h"
#include "tests/common/FailureLines.h"
#include "tests/transport/LinkFixture.h"

namespace yent::test {
namespace {

// A HID token whose feature reports carry 40 bytes after the id: the same 40 bytes of reply that
// the other links are given, so one table serves all four.
constexpr uint16_t kHidFeatureLength = 41;
constexpr size_t kArrivedData = kHidFeatureLength - 1 - 4;

struct Link {
    const char* what;
    LinkKind kind;
    const char* name;
    DRV_TYPE type;
};

constexpr Link kLinks[] = {
    {"HID", LinkKind::Hid, "\\\\?\\hid#kurv&col01#token", DRV_TYPE_HID},
    {"mass storage", LinkKind::MassStorage,
     "\\\\?\\usbstor#disk&ven_kurv&prod_token#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}", DRV_TYPE_MASS_STORAGE},
    {"reader", LinkKind::Reader, "Kurv Token Reader 0", DRV_TYPE_CCID},
    {"WinUSB", LinkKind::WinUsb, "\\\\?\\usb#kurv#token#{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
     DRV_TYPE_WINUSB},
};

class ReplyFrameTest : public LinkTest {
protected:
    // A token on the link that answers every command with these bytes, all of which arrive.
    sim::Device& PlugLyingToken(const Link& link, Bytes arriving)
    {
        DeviceSpec spec;
        spec.kind = link.kind;
        spec.productId = kTokenProduct;
        if (link.kind == LinkKind::Reader) {
            spec.readerName = std::wstring(link.name, link.name + strlen(link.name));
        } else {
            spec.path = link.name;
        }
        spec.hid.featureReportLength = kHidFeatureLength;
        spec.token = FixedToken(std::move(arriving));
        return Plug(spec);
    }
};

TEST_F(ReplyFrameTest, EveryLinkDeliversTheFrameItsHeaderDescribesAndNoMore)
{
    Bytes data(kArrivedData);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(0xC0 + i);
    }
    const struct {
        const char* what;
        uint16_t claimedData;
        ULONG capacity;
        HRESULT result;
    } cases[] = {
        {"claims more than arrived", kArrivedData + 1, kReplyCapacity, KV_ERR_DEVICE_FAIL},
        {"claims what arrived", kArrivedData, kReplyCapacity, KV_ERR_OK},
        {"brings more than it claims", 20, kReplyCapacity, KV_ERR_OK},
        {"brings more than it claims, to a buffer that holds the frame alone", 20, 24, KV_ERR_OK},
    };
    for (const Link& link : kLinks) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << link.what << ", " << c.what);
            Bytes arriving = ReplyFrame(data);
            arriving[2] = static_cast<uint8_t>(c.claimedData >> 8);
            arriving[3] = static_cast<uint8_t>(c.claimedData);
            sim::Device& device = PlugLyingToken(link, arriving);
            IKurvComm* handle = Open(link.name, link.type);
            ASSERT_NE(handle, nullptr);

            const Bytes command = Command(8);
            Bytes buffer(kReplyCapacity, 0xEE);
            ULONG length = c.capacity;
            EXPECT_EQ(KUrvSendCommand(handle, command.data(), static_cast<ULONG>(command.size()),
                                      buffer.data(), &length, kCommandTimeout),
                      c.result);
            // The reply is the header and the data it claims; nothing after it reaches the caller,
            // and a reply that fails reaches the caller not at all.
            const size_t delivered = c.result == KV_ERR_OK ? 4u + c.claimedData : 0u;
            if (c.result == KV_ERR_OK) {
                EXPECT_EQ(length, delivered);
            }
            EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + delivered, arriving.begin()));
            EXPECT_TRUE(
                std::all_of(buffer.begin() + delivered, buffer.end(), [](uint8_t b) { return b == 0xEE; }));
            Close(handle);
            m_bus.Unplug(device);
        }
    }
}

// A reply that claims more than arrived writes its one line under the send of the link that
// received it, and the transport's entry point writes its own.
TEST_F(ReplyFrameTest, AReplyCutShortIsTracedUnderTheLinksSend)
{
    const char* sends[] = {"CKurvHID::KUrvSendCommand", "CKurvMassStorage::KUrvSendCommand",
                           "CKurvCCID::KUrvSendCommand", "CKurvWinUSB::KUrvSendCommand"};
    static_assert(std::size(sends) == std::size(kLinks));
    for (size_t i = 0; i < std::size(kLinks); ++i) {
        const Link& link = kLinks[i];
        SCOPED_TRACE(link.what);
        Bytes arriving = ReplyFrame(Bytes(kArrivedData));
        arriving[2] = 0;
        arriving[3] = static_cast<uint8_t>(kArrivedData + 1);
        sim::Device& device = PlugLyingToken(link, arriving);
        IKurvComm* handle = Open(link.name, link.type);
        ASSERT_NE(handle, nullptr);
        yent::trace::Attach();
        m_bus.Trace().Enable(TRACE_FLAG_ERROR, 4);
        m_bus.Trace().ClearRecords();

        const Bytes command = Command(8);
        Bytes buffer(kReplyCapacity);
        ULONG length = kReplyCapacity;
        EXPECT_EQ(KUrvSendCommand(handle, command.data(), static_cast<ULONG>(command.size()), buffer.data(),
                                  &length, kCommandTimeout),
                  KV_ERR_DEVICE_FAIL);
        ExpectFailureLines(
            m_bus, {},
            {{sends[i], "CHECK reply data length", "transport/KurvDriver.cpp"},
             {"KUrvSendCommand", "pDevHandle->KUrvSendCommand", "transport/KurvTransport.cpp"}});
        yent::trace::Detach();
        Close(handle);
        m_bus.Unplug(device);
    }
}

}  // namespace
}  // namespace yent::test
