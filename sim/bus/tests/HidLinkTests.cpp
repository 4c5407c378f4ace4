// The HID link at the platform's calls: open, capabilities, feature reports and busy polls.
#include "BusTestSupport.h"

namespace yent::sim::test {
namespace {

constexpr DWORD kOpenFlags = FILE_FLAG_OVERLAPPED;

HANDLE Open(const Device& device)
{
    return CreateFileA(device.Spec().path.c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, kOpenFlags, nullptr);
}

std::vector<uint8_t> Report(uint8_t id, size_t length, std::span<const uint8_t> payload = {})
{
    std::vector<uint8_t> report(length, 0);
    report[0] = id;
    std::copy(payload.begin(), payload.end(), report.begin() + 1);
    return report;
}

class HidLink : public ::testing::Test {
protected:
    Bus bus;
    std::shared_ptr<EchoToken> token = std::make_shared<EchoToken>();
    Device& device = bus.Plug(Spec(LinkKind::Hid, token));
};

TEST_F(HidLink, OpensWithAttributesAndCapabilitiesAndReleasesThem)
{
    HANDLE file = Open(device);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ASSERT_EQ(device.Opens().size(), 1u);
    EXPECT_EQ(device.Opens()[0].flags, kOpenFlags);
    EXPECT_EQ(device.Opens()[0].share, static_cast<DWORD>(FILE_SHARE_READ | FILE_SHARE_WRITE));

    HIDD_ATTRIBUTES attributes{};
    ASSERT_TRUE(HidD_GetAttributes(file, &attributes));
    EXPECT_EQ(attributes.VendorID, kVendor);
    EXPECT_EQ(attributes.ProductID, 0x0301);

    PHIDP_PREPARSED_DATA preparsed = nullptr;
    ASSERT_TRUE(HidD_GetPreparsedData(file, &preparsed));
    HIDP_CAPS caps{};
    EXPECT_EQ(HidP_GetCaps(preparsed, &caps), HIDP_STATUS_SUCCESS);
    EXPECT_EQ(caps.FeatureReportByteLength, 329);
    EXPECT_EQ(bus.Open().preparsedData, 1u);
    EXPECT_TRUE(HidD_FreePreparsedData(preparsed));
    EXPECT_EQ(HidP_GetCaps(preparsed, &caps), HIDP_STATUS_INVALID_PREPARSED_DATA);

    EXPECT_TRUE(CloseHandle(file));
    EXPECT_FALSE(CloseHandle(file));  // the second close of a handle is the caller's fault
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(bus.Open().files, 0u);
}

TEST_F(HidLink, CommandReportIsTrimmedToItsFrameAndTheReplyComesAfterBusyPolls)
{
    device.SetBusyPolls(2);
    HANDLE file = Open(device);
    const auto command = CommandFrame(0x20, Counting(20));  // 28 bytes: report id 2 of 41
    auto report = Report(2, 41, command);
    ASSERT_TRUE(HidD_SetFeature(file, report.data(), 41));
    ASSERT_EQ(token->commands.size(), 1u);
    EXPECT_EQ(token->commands[0], command);

    auto in = Report(11, 329);
    for (int poll = 0; poll < 2; ++poll) {
        ASSERT_TRUE(HidD_GetFeature(file, in.data(), 329));
        EXPECT_EQ(in[0], 11);
        EXPECT_EQ(in[1], 0x61);
    }
    ASSERT_TRUE(HidD_GetFeature(file, in.data(), 329));
    const auto reply = ReplyFrame(command);
    EXPECT_TRUE(std::equal(reply.begin(), reply.end(), in.begin() + 1));
    EXPECT_TRUE(std::all_of(in.begin() + 1 + static_cast<ptrdiff_t>(reply.size()), in.end(),
                            [](uint8_t b) { return b == 0; }));

    const auto wire = device.Wire();
    ASSERT_EQ(wire.size(), 4u);
    EXPECT_EQ(wire[0].kind, WireKind::SetFeature);
    EXPECT_EQ(wire[0].id, 2);
    EXPECT_EQ(wire[0].sent, report);
    EXPECT_EQ(wire[3].kind, WireKind::GetFeature);
    EXPECT_EQ(wire[3].received, in);
    CloseHandle(file);
}

TEST_F(HidLink, ReplyDelayIsVirtualTime)
{
    device.SetReplyDelayMs(50);
    HANDLE file = Open(device);
    auto report = Report(1, 9, CommandFrame(0x01, {}));
    ASSERT_TRUE(HidD_SetFeature(file, report.data(), 9));
    auto in = Report(11, 329);
    ASSERT_TRUE(HidD_GetFeature(file, in.data(), 329));
    EXPECT_EQ(in[1], 0x61);
    bus.Clock().Advance(49);
    ASSERT_TRUE(HidD_GetFeature(file, in.data(), 329));
    EXPECT_EQ(in[1], 0x61);
    bus.Clock().Advance(1);
    ASSERT_TRUE(HidD_GetFeature(file, in.data(), 329));
    EXPECT_EQ(in[1], 0x90);
    CloseHandle(file);
}

TEST_F(HidLink, ReportLengthsMustMatchTheirIds)
{
    HANDLE file = Open(device);
    struct Case {
        uint8_t id;
        size_t length;
        bool accepted;
    };
    for (const Case c : {Case{1, 9, true}, Case{2, 41, true}, Case{3, 73, true}, Case{11, 329, true},
                         Case{2, 40, false}, Case{1, 41, false}, Case{12, 361, false}, Case{0, 9, false}}) {
        auto report = Report(c.id, c.length, CommandFrame(0x01, {}));
        EXPECT_EQ(HidD_SetFeature(file, report.data(), static_cast<ULONG>(c.length)) != FALSE, c.accepted)
            << "id " << int(c.id) << " length " << c.length;
    }
    CloseHandle(file);

    // A device with a longer feature report has id 12 as its largest.
    DeviceSpec spec = Spec(LinkKind::Hid, token);
    spec.hid.featureReportLength = 400;
    Device& large = bus.Plug(spec);
    file = Open(large);
    auto report = Report(12, 400, CommandFrame(0x01, {}));
    EXPECT_TRUE(HidD_SetFeature(file, report.data(), 400));
    auto in = Report(12, 400);
    EXPECT_TRUE(HidD_GetFeature(file, in.data(), 400));
    CloseHandle(file);
}

TEST_F(HidLink, ScriptsLieAndUnpluggedDevicesFail)
{
    HANDLE file = Open(device);
    auto report = Report(1, 9, CommandFrame(0x01, {}));
    ASSERT_TRUE(HidD_SetFeature(file, report.data(), 9));
    // A reply whose length field claims far more than the report holds.
    device.SetScript([](const WireEvent& call) -> std::optional<Answer> {
        if (call.kind != WireKind::GetFeature) return std::nullopt;
        return Answer{{call.id, 0x90, 0x00, 0xFF, 0xFF, 0xAA}, std::nullopt};
    });
    auto in = Report(11, 329);
    ASSERT_TRUE(HidD_GetFeature(file, in.data(), 329));
    EXPECT_EQ(in[3], 0xFF);
    EXPECT_EQ(in[5], 0xAA);
    EXPECT_EQ(in[6], 0x00);

    bus.FailCall(Api::HidD_GetFeature, 0);
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_FALSE(HidD_GetFeature(file, in.data(), 329));
    EXPECT_EQ(GetLastError(), 0u);

    bus.Unplug(device);
    EXPECT_FALSE(HidD_SetFeature(file, report.data(), 9));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(Open(device), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(HidLink, ADevicePluggedAgainUnderTheSamePathOpens)
{
    bus.Unplug(device);
    DeviceSpec again = Spec(LinkKind::Hid, token);
    again.path = device.Spec().path;
    Device& replugged = bus.Plug(again);
    HANDLE file = Open(replugged);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(replugged.Opens().size(), 1u);
    EXPECT_TRUE(device.Opens().empty()) << "the unplugged device is not the one opened";
    auto report = Report(1, 9, CommandFrame(0x01, {}));
    EXPECT_TRUE(HidD_SetFeature(file, report.data(), 9));
    EXPECT_TRUE(CloseHandle(file));

    bus.Unplug(replugged);
    EXPECT_EQ(Open(replugged), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace yent::sim::test
