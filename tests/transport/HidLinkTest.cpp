// The HID link: report choice, the bytes of each report, polling with back-off, the command
// time-out, and what the link does with a lying token or a failing platform call.
#include "transport/KurvHID.h"

#include <algorithm>

#include "common/Trace.h"
#include "tests/transport/LinkFixture.h"

namespace yent::test {
namespace {

constexpr const char* kPath = "\\\\?\\hid#kurv&col01#token";
constexpr uint8_t kBusy = 0x61;

class HidLinkTest : public LinkTest {
protected:
    // Every case plugs its token afresh under the same path, as a token that is pulled out and
    // put back in is.
    const std::string m_path = kPath;

    sim::Device& PlugToken(uint16_t featureLength = 329,
                           std::shared_ptr<sim::FrameDevice> token = EchoToken())
    {
        DeviceSpec spec;
        spec.kind = LinkKind::Hid;
        spec.productId = kTokenProduct;
        spec.path = m_path;
        spec.token = std::move(token);
        spec.hid.featureReportLength = featureLength;
        return Plug(spec);
    }

    HRESULT SendWithTimeout(IKurvComm* link, const Bytes& command, ULONG timeoutSeconds, Bytes& reply)
    {
        reply.assign(kReplyCapacity, 0);
        ULONG length = kReplyCapacity;
        const HRESULT hResult = KUrvSendCommand(link, command.data(), static_cast<ULONG>(command.size()),
                                                reply.data(), &length, timeoutSeconds);
        reply.resize(hResult == KV_ERR_OK ? length : 0);
        return hResult;
    }

    // The report of a GetFeature answer: the id, then the bytes given, then zeros.
    static sim::Script AnswerReports(Bytes afterId)
    {
        return [afterId](const WireEvent& call) -> std::optional<sim::Answer> {
            if (call.kind != WireKind::GetFeature) {
                return std::nullopt;
            }
            Bytes report(call.length, 0);
            report[0] = call.id;
            std::copy_n(afterId.begin(), std::min<size_t>(afterId.size(), call.length - 1),
                        report.begin() + 1);
            return sim::Answer{report, std::nullopt};
        };
    }
};

TEST_F(HidLinkTest, EachCommandGoesOutInTheSmallestReportThatHoldsIt)
{
    const struct {
        uint16_t featureLength;
        size_t commandLength;
        uint8_t reportId;
        uint32_t reportLength;
        uint8_t receiveId;
    } cases[] = {
        {329, 8, 1, 9, 11},      {329, 40, 2, 41, 11},    {329, 41, 3, 73, 11},
        {329, 328, 11, 329, 11}, {361, 328, 11, 329, 12}, {361, 329, 12, 361, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "feature " << c.featureLength << ", command " << c.commandLength);
        sim::Device& device = PlugToken(c.featureLength);
        IKurvComm* link = Open(m_path, DRV_TYPE_HID);
        ASSERT_NE(link, nullptr);
        const Bytes command = Command(c.commandLength);
        Bytes reply;
        ASSERT_EQ(Send(link, command, reply), KV_ERR_OK);
        Close(link);

        const auto sets = WireOf(device, WireKind::SetFeature);
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_EQ(sets[0].id, c.reportId);
        EXPECT_EQ(sets[0].length, c.reportLength);
        Bytes expected(c.reportLength, 0);
        expected[0] = c.reportId;
        std::copy(command.begin(), command.end(), expected.begin() + 1);
        EXPECT_EQ(sets[0].sent, expected);

        const auto gets = WireOf(device, WireKind::GetFeature);
        ASSERT_EQ(gets.size(), 1u);
        EXPECT_EQ(gets[0].id, c.receiveId);
        EXPECT_EQ(gets[0].length, c.featureLength);
        // The reply is the token's frame, cut to the length its header gives.
        EXPECT_EQ(reply, ReplyFrame(std::span(command).subspan(kCommandHeaderLen)));
        m_bus.Unplug(device);
    }
    EXPECT_EQ(m_bus.Open().files, 0u);
}

TEST_F(HidLinkTest, ReportIdsByLength)
{
    PlugToken(329);
    CKurvHID hid;
    ASSERT_EQ(hid.KUrvOpenDevice(m_path.c_str()), KV_ERR_OK);
    const struct {
        ULONG n;
        HRESULT result;
        BYTE id;
        ULONG length;
    } cases[] = {
        {8, NTE_BAD_LEN, 0, 0},    {9, KV_ERR_OK, 1, 9},       {10, KV_ERR_OK, 2, 41},
        {41, KV_ERR_OK, 2, 41},    {42, KV_ERR_OK, 3, 73},     {329, KV_ERR_OK, 11, 329},
        {330, KV_ERR_OK, 11, 329}, {2080, KV_ERR_OK, 11, 329},
    };
    for (const auto& c : cases) {
        BYTE id = 0;
        ULONG length = 0;
        EXPECT_EQ(hid.GetReportIDByLength(c.n, &id, &length), c.result) << c.n;
        EXPECT_EQ(id, c.id) << c.n;
        EXPECT_EQ(length, c.length) << c.n;
    }
    BYTE id = 0;
    EXPECT_EQ(hid.GetReportIDByLength(9, &id, nullptr), E_INVALIDARG);
    EXPECT_EQ(hid.KUrvCloseDevice(), KV_ERR_OK);
}

TEST_F(HidLinkTest, ACommandThatDoesNotFitOneReportIsRefusedNotCut)
{
    const struct {
        uint16_t featureLength;
        size_t commandLength;
        HRESULT result;
    } cases[] = {
        {329, 329, KV_ERR_DATA_LENGTH},   // one byte more than the largest report holds
        {329, 2081, KV_ERR_DATA_LENGTH},  // more than the link's buffer
        {300, 298, KV_ERR_DATA_LENGTH},   // would need report 11 (329 bytes) the device does not have
        {329, 7, NTE_BAD_LEN},            // shorter than the command header
    };
    for (const auto& c : cases) {
        sim::Device& device = PlugToken(c.featureLength);
        IKurvComm* link = Open(m_path, DRV_TYPE_HID);
        ASSERT_NE(link, nullptr);
        Bytes reply;
        EXPECT_EQ(Send(link, Command(c.commandLength), reply), c.result) << c.commandLength;
        EXPECT_TRUE(device.Wire().empty()) << "nothing goes on the wire";
        Close(link);
        m_bus.Unplug(device);
    }
}

TEST_F(HidLinkTest, ARefusalWritesOneFailureLineInEachFunctionItPassesThrough)
{
    PlugToken();
    IKurvComm* link = Open(m_path, DRV_TYPE_HID);
    ASSERT_NE(link, nullptr);
    yent::trace::Attach();
    m_bus.Trace().Enable(TRACE_FLAG_ERROR, 4);
    Bytes reply;
    EXPECT_EQ(Send(link, Command(329), reply), KV_ERR_DATA_LENGTH);
    const auto records = m_bus.Trace().Records();
    yent::trace::Detach();
    Close(link);

    const std::wstring expected[] = {
        L"CKurvHID::KUrvSendCommand - CHECK command length [Reason:command.size() >= "
        L"m_usFeatureReportLength]",
        L"KUrvSendCommand - pDevHandle->KUrvSendCommand [Reason:KV_ERR_OK != hResult]",
    };
    const wchar_t* files[] = {L"[KurvHID.cpp(", L"[KurvTransport.cpp("};
    ASSERT_EQ(records.size(), std::size(expected));
    for (size_t i = 0; i < records.size(); ++i) {
        const std::wstring line = records[i].WideArg(0);
        EXPECT_EQ(line.rfind(files[i], 0), 0u) << i;
        EXPECT_TRUE(line.ends_with(L":] " + expected[i])) << i;
        EXPECT_EQ(records[i].ULongArg(1), static_cast<ULONG>(KV_ERR_DATA_LENGTH)) << i;
    }
}

TEST_F(HidLinkTest, BusyPollsBackOffTwoEightFortyFiftyThousandHundredThousand)
{
    sim::Device& device = PlugToken();
    device.SetBusyPolls(8);
    IKurvComm* link = Open(m_path, DRV_TYPE_HID);
    ASSERT_NE(link, nullptr);
    m_bus.Clock().ClearSleeps();
    const Bytes command = Command(16);
    Bytes reply;
    ASSERT_EQ(Send(link, command, reply), KV_ERR_OK);
    Close(link);
    EXPECT_EQ(reply, ReplyFrame(std::span(command).subspan(kCommandHeaderLen)));

    const auto sets = WireOf(device, WireKind::SetFeature);
    const auto gets = WireOf(device, WireKind::GetFeature);
    ASSERT_EQ(sets.size(), 1u);
    ASSERT_EQ(gets.size(), 9u);
    for (size_t i = 0; i + 1 < gets.size(); ++i) {
        EXPECT_EQ(gets[i].received.at(1), kBusy) << "poll " << i;
    }
    const uint64_t expectedWaits[] = {2, 8, 40, 50, 1000, 100, 1000, 1000};
    for (size_t i = 0; i < std::size(expectedWaits); ++i) {
        const uint64_t waited = gets[i + 1].timeMs - gets[i].timeMs;
        EXPECT_GE(waited, expectedWaits[i]) << "wait " << i;
        EXPECT_LE(waited, expectedWaits[i] + 1) << "wait " << i;
    }
    // Waits of 100 ms and more sleep; the shorter ones do not.
    EXPECT_EQ(m_bus.Clock().Sleeps(), (std::vector<DWORD>{1000, 100, 1000, 1000}));
}

TEST_F(HidLinkTest, TheFinalSigningStepWaitsASecondBeforeTheFirstPoll)
{
    const struct {
        uint8_t ins;
        uint8_t p1;
        uint64_t firstWait;
    } cases[] = {
        {0x74, 3, 1000}, {0x58, 3, 1000}, {0x74, 0, 1}, {0x74, 1, 1},
        {0x74, 2, 1},    {0x58, 2, 1},    {0x75, 3, 1},
    };
    for (const auto& c : cases) {
        sim::Device& device = PlugToken();
        IKurvComm* link = Open(m_path, DRV_TYPE_HID);
        ASSERT_NE(link, nullptr);
        Bytes reply;
        ASSERT_EQ(Send(link, Command(40, c.ins, c.p1), reply), KV_ERR_OK);
        Close(link);
        const auto sets = WireOf(device, WireKind::SetFeature);
        const auto gets = WireOf(device, WireKind::GetFeature);
        ASSERT_EQ(gets.size(), 1u);
        const uint64_t waited = gets[0].timeMs - sets[0].timeMs;
        EXPECT_GE(waited, c.firstWait) << std::hex << int{c.ins} << " " << int{c.p1};
        EXPECT_LE(waited, c.firstWait + 1) << std::hex << int{c.ins} << " " << int{c.p1};
        m_bus.Unplug(device);
    }
}

TEST_F(HidLinkTest, ATokenThatStaysBusyTimesOutWithTheLinksOwnReply)
{
    const Bytes timedOut = {0x05, 0xB4, 0x00, 0x00};
    const struct {
        DWORD tickStart;
        ULONG timeoutSeconds;
        uint64_t atLeastMs;
        uint64_t atMostMs;
    } cases[] = {
        {1000, 1, 1000, 1200},
        {0xFFFFFFFFu - 300, 1, 1000, 1200},  // straddles the wrap of the tick count
        {0xFFFFFFFFu - 300, 3, 3000, 3300},
        {1000, 0, 0, 3},  // gives up at the first check once the tick has moved
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "tick start " << c.tickStart << ", time-out " << c.timeoutSeconds);
        // The tick count stands at the case's value when the command starts.
        m_bus.Clock().SetTickStart(c.tickStart - static_cast<DWORD>(m_bus.Clock().NowMs()));
        sim::Device& device = PlugToken();
        device.SetBusyPolls(1000000);
        IKurvComm* link = Open(m_path, DRV_TYPE_HID);
        ASSERT_NE(link, nullptr);
        const uint64_t startMs = m_bus.Clock().NowMs();
        const DWORD startTicks = m_bus.Clock().Ticks();
        Bytes reply;
        EXPECT_EQ(SendWithTimeout(link, Command(16), c.timeoutSeconds, reply), KV_ERR_OK);
        const uint64_t tookMs = m_bus.Clock().NowMs() - startMs;
        if (c.tickStart > 0xFFFF0000u) {
            EXPECT_LT(m_bus.Clock().Ticks(), startTicks) << "the tick count wrapped during the command";
        }
        Close(link);
        EXPECT_EQ(reply, timedOut);
        EXPECT_GE(tookMs, c.atLeastMs);
        EXPECT_LE(tookMs, c.atMostMs);
        if (c.timeoutSeconds == 0) {
            EXPECT_TRUE(WireOf(device, WireKind::GetFeature).empty());
        }
        m_bus.Unplug(device);
    }
}

TEST_F(HidLinkTest, AReplyMustStayWithinTheReportAndTheCallersBuffer)
{
    // Report of 329 bytes: 328 after the id, so at most 324 bytes of data behind the header.
    const struct {
        uint16_t claimedData;
        HRESULT result;
    } cases[] = {
        {324, KV_ERR_OK},
        {325, KV_ERR_DEVICE_FAIL},
        {0xFFFF, KV_ERR_DEVICE_FAIL},
    };
    for (const auto& c : cases) {
        sim::Device& device = PlugToken();
        device.SetScript(AnswerReports(
            {0x90, 0x00, static_cast<uint8_t>(c.claimedData >> 8), static_cast<uint8_t>(c.claimedData)}));
        IKurvComm* link = Open(m_path, DRV_TYPE_HID);
        ASSERT_NE(link, nullptr);
        Bytes reply;
        EXPECT_EQ(Send(link, Command(8), reply), c.result) << c.claimedData;
        if (c.result == KV_ERR_OK) {
            EXPECT_EQ(reply.size(), 4u + c.claimedData);
        }
        Close(link);
        m_bus.Unplug(device);
    }

    // A reply longer than the caller's buffer: the needed length, and not one byte written.
    PlugToken();
    IKurvComm* link = Open(m_path, DRV_TYPE_HID);
    ASSERT_NE(link, nullptr);
    const Bytes command = Command(24);  // a reply frame of 4 + 16 bytes
    Bytes reply(64, 0xEE);
    ULONG length = 19;
    EXPECT_EQ(KUrvSendCommand(link, command.data(), static_cast<ULONG>(command.size()), reply.data(), &length,
                              kCommandTimeout),
              KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 20u);
    EXPECT_TRUE(std::all_of(reply.begin(), reply.end(), [](uint8_t b) { return b == 0xEE; }));
    Close(link);
}

TEST_F(HidLinkTest, AFailedReportCallFailsEvenWithoutAnErrorNumber)
{
    const struct {
        sim::Api api;
        DWORD lastError;
        HRESULT result;
    } cases[] = {
        {sim::Api::HidD_SetFeature, 0, E_FAIL},
        {sim::Api::HidD_SetFeature, ERROR_GEN_FAILURE, HRESULT_FROM_WIN32(ERROR_GEN_FAILURE)},
        {sim::Api::HidD_GetFeature, 0, E_FAIL},
        {sim::Api::HidD_GetFeature, ERROR_DEVICE_NOT_CONNECTED,
         HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED)},
    };
    PlugToken();
    for (const auto& c : cases) {
        IKurvComm* link = Open(m_path, DRV_TYPE_HID);
        ASSERT_NE(link, nullptr);
        m_bus.FailCall(c.api, c.lastError);
        Bytes reply;
        EXPECT_EQ(Send(link, Command(8), reply), c.result);
        m_bus.ClearFaults();
        Close(link);
    }
}

TEST_F(HidLinkTest, AFailedOpenLeavesNothingOpen)
{
    const struct {
        const char* what;
        sim::Api api;
        DWORD lastError;
        uint16_t featureLength;
        HRESULT result;
    } cases[] = {
        {"no such path", sim::Api::CreateFileA, ERROR_FILE_NOT_FOUND, 329, KV_ERR_OPEN_DEVICE},
        {"no preparsed data", sim::Api::HidD_GetPreparsedData, 0, 329, E_FAIL},
        {"no capabilities", sim::Api::HidP_GetCaps, 0, 329, KV_ERR_DEVICE_FAIL},
        {"reports too short for a header", sim::Api::HidD_GetAttributes, 0, 8, KV_ERR_DEVICE_FAIL},
        {"reports too long for the buffer", sim::Api::HidD_GetAttributes, 0, 2080, KV_ERR_DEVICE_FAIL},
    };
    for (const auto& c : cases) {
        sim::Device& device = PlugToken(c.featureLength);
        if (c.api != sim::Api::HidD_GetAttributes) {
            m_bus.FailCall(c.api, c.lastError);
        }
        IKurvComm* link = reinterpret_cast<IKurvComm*>(0x1234);
        EXPECT_EQ(KUrvOpenDevice(m_path.c_str(), &link, DRV_TYPE_HID), c.result) << c.what;
        EXPECT_EQ(link, reinterpret_cast<IKurvComm*>(0x1234)) << c.what;
        EXPECT_EQ(m_bus.Open().files, 0u) << c.what;
        EXPECT_EQ(m_bus.Open().preparsedData, 0u) << c.what;
        m_bus.ClearFaults();
        m_bus.Unplug(device);
    }
}

TEST_F(HidLinkTest, EntryPointsRefuseMissingHandlesAndAClosedLink)
{
    Bytes command = Command(8);
    Bytes reply(16);
    ULONG length = static_cast<ULONG>(reply.size());
    EXPECT_EQ(KUrvSendCommand(nullptr, command.data(), 8, reply.data(), &length, kCommandTimeout),
              KV_ERR_NULL_PARAM);
    EXPECT_EQ(KUrvCloseDevice(nullptr), KV_ERR_NULL_PARAM);
    CKurvHID closed;
    EXPECT_EQ(KUrvSendCommand(&closed, command.data(), 8, reply.data(), &length, kCommandTimeout),
              KV_ERR_DEVICE_FAIL);
}

TEST_F(HidLinkTest, TheTokenIsOpenedForReadingAndWritingShared)
{
    sim::Device& device = PlugToken();
    IKurvComm* link = Open(m_path, DRV_TYPE_HID);
    ASSERT_NE(link, nullptr);
    Close(link);
    const auto opens = device.Opens();
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].access, static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE));
    EXPECT_EQ(opens[0].share, static_cast<DWORD>(FILE_SHARE_READ | FILE_SHARE_WRITE));
    EXPECT_EQ(opens[0].disposition, static_cast<DWORD>(OPEN_EXISTING));
    EXPECT_EQ(opens[0].flags, static_cast<DWORD>(FILE_FLAG_OVERLAPPED));
}

TEST_F(HidLinkTest, DeviceIdsFromTheAttributes)
{
    PlugToken();
    CKurvHID hid;
    WORD vendorId = 0;
    WORD productId = 0;
    EXPECT_EQ(hid.KUrvGetDeviceID(m_path.c_str(), &vendorId, &productId), KV_ERR_OK);
    EXPECT_EQ(vendorId, provisioned::kVendorId);
    EXPECT_EQ(productId, kTokenProduct);
    m_bus.FailCall(sim::Api::HidD_GetAttributes, ERROR_GEN_FAILURE);
    EXPECT_EQ(hid.KUrvGetDeviceID(m_path.c_str(), &vendorId, &productId), KV_ERR_DEVICE_FAIL);
    EXPECT_EQ(m_bus.Open().files, 0u) << "closed again on every path";
}

}  // namespace
}  // namespace yent::test
