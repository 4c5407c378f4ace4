// The WinUSB link: the headers and transfers of an exchange, the running tag, the pipes it picks
// and their policies, what it does with a lying token, and winusb.dll from the system directory.
#include "transport/KurvWinUSB.h"

#include <algorithm>
#include <map>
#include <memory>
#include <tuple>

#include "tests/common/FailureLines.h"
#include "tests/transport/LinkFixture.h"

namespace yent::test {
namespace {

constexpr const char* kPath = "\\\\?\\usb#kurv#token#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
constexpr uint8_t kPipeIn = 0x81;
constexpr uint8_t kPipeOut = 0x02;

Bytes Header(uint32_t length, uint16_t type, uint16_t signature, uint32_t tag)
{
    Bytes header(12);
    for (int i = 0; i < 4; ++i) {
        header[i] = static_cast<uint8_t>(length >> (8 * i));
        header[8 + i] = static_cast<uint8_t>(tag >> (8 * i));
    }
    header[4] = static_cast<uint8_t>(type);
    header[5] = static_cast<uint8_t>(type >> 8);
    header[6] = static_cast<uint8_t>(signature);
    header[7] = static_cast<uint8_t>(signature >> 8);
    return header;
}

// Replaces the answers of chosen pipe reads of the next exchange, counted from 0.
sim::Script PipeReadAnswers(std::map<size_t, sim::Answer> answers)
{
    auto reads = std::make_shared<size_t>(0);
    return [answers, reads](const WireEvent& call) -> std::optional<sim::Answer> {
        if (call.kind != WireKind::PipeRead) {
            return std::nullopt;
        }
        const auto found = answers.find((*reads)++);
        return found != answers.end() ? std::optional<sim::Answer>(found->second) : std::nullopt;
    };
}

class WinUsbLinkTest : public LinkTest {
protected:
    // Every case plugs its token afresh under the same path, as a token that is pulled out and
    // put back in is.
    const std::string m_path = kPath;

    sim::Device& PlugToken(std::vector<sim::PipeSpec> pipes = {{kPipeIn, UsbdPipeTypeBulk, 64},
                                                               {kPipeOut, UsbdPipeTypeBulk, 64}})
    {
        DeviceSpec spec;
        spec.kind = LinkKind::WinUsb;
        spec.productId = kTokenProduct;
        spec.path = m_path;
        spec.winusb.pipes = std::move(pipes);
        return Plug(spec);
    }
};

TEST_F(WinUsbLinkTest, AnExchangeIsFourHeadersAndTheTagCountsUp)
{
    sim::Device& device = PlugToken();
    IKurvComm* link = Open(m_path, DRV_TYPE_WINUSB);
    ASSERT_NE(link, nullptr);
    for (const uint32_t tag : {1u, 2u}) {
        SCOPED_TRACE(testing::Message() << "exchange " << tag);
        device.ClearRecords();
        const Bytes command = Command(20);
        Bytes reply;
        ASSERT_EQ(Send(link, command, reply), KV_ERR_OK);
        EXPECT_EQ(reply, ReplyFrame(std::span(command).subspan(kCommandHeaderLen)));

        const auto writes = WireOf(device, WireKind::PipeWrite);
        const auto reads = WireOf(device, WireKind::PipeRead);
        ASSERT_EQ(writes.size(), 3u);
        ASSERT_EQ(reads.size(), 3u);
        for (const auto& w : writes) {
            EXPECT_EQ(w.id, kPipeOut);
        }
        for (const auto& r : reads) {
            EXPECT_EQ(r.id, kPipeIn);
        }
        EXPECT_EQ(writes[0].sent, Header(32, 2, 0x9090, tag));
        EXPECT_EQ(writes[1].sent, command);
        // The reply request carries the length and tag of the token's answer.
        ASSERT_EQ(reads[0].received.size(), 12u);
        Bytes request = reads[0].received;
        request[4] = 1;
        request[5] = 0;
        request[6] = 0x91;
        request[7] = 0x90;
        EXPECT_EQ(writes[2].sent, request);
        EXPECT_EQ(reads[1].length, 12u);
        // One read of the length the reply header gives.
        ASSERT_EQ(reads[1].received.size(), 12u);
        const uint32_t replyLength = reads[1].received[0] | (reads[1].received[1] << 8);
        EXPECT_EQ(reads[2].length, replyLength);
    }
    Close(link);
    EXPECT_EQ(m_bus.Open().winUsbHandles, 0u);
    EXPECT_EQ(m_bus.Open().files, 0u);
}

TEST_F(WinUsbLinkTest, AnAnswerWithAnotherTagEndsTheExchange)
{
    sim::Device& device = PlugToken();
    IKurvComm* link = Open(m_path, DRV_TYPE_WINUSB);
    ASSERT_NE(link, nullptr);
    Bytes reply;
    ASSERT_EQ(Send(link, Command(8), reply), KV_ERR_OK);
    device.ClearRecords();
    device.SetScript(PipeReadAnswers({{0, {Header(16, 2, 0x9090, 1), std::nullopt}}}));
    EXPECT_EQ(Send(link, Command(8), reply), KV_ERR_TARGET_ID);
    EXPECT_EQ(WireOf(device, WireKind::PipeRead).size(), 1u);
    EXPECT_EQ(WireOf(device, WireKind::PipeWrite).size(), 2u) << "no reply is asked for";
    Close(link);
}

TEST_F(WinUsbLinkTest, TheReplyHeaderSaysHowMuchIsRead)
{
    // A reply frame of 20 bytes: the header and 16 bytes of data.
    Bytes frameData(16);
    for (size_t i = 0; i < frameData.size(); ++i) {
        frameData[i] = static_cast<uint8_t>(0xC0 + i);
    }
    const Bytes data = ReplyFrame(frameData);
    const struct {
        const char* what;
        uint32_t headerLength;
        std::optional<sim::Answer> dataAnswer;
        ULONG capacity;
        HRESULT result;
        size_t replyLength;
        size_t reads;
    } cases[] = {
        {"as announced", 20, sim::Answer{data, std::nullopt}, kReplyCapacity, KV_ERR_OK, 20, 3},
        // The transfer brings less than the frame's header claims: the reply is not whole.
        {"a shorter transfer", 20, sim::Answer{Bytes(data.begin(), data.begin() + 6), std::nullopt},
         kReplyCapacity, KV_ERR_DEVICE_FAIL, 0, 3},
        {"more than the buffer", 2081, std::nullopt, kReplyCapacity, KV_ERR_DEVICE_FAIL, 0, 2},
        {"more than the caller's buffer", 20, sim::Answer{data, std::nullopt}, 19, KV_ERR_BUFFER_TOO_SMALL,
         20, 3},
    };
    for (const auto& c : cases) {
        sim::Device& device = PlugToken();
        IKurvComm* link = Open(m_path, DRV_TYPE_WINUSB);
        ASSERT_NE(link, nullptr);
        std::map<size_t, sim::Answer> answers = {{1, {Header(c.headerLength, 2, 0x9090, 1), std::nullopt}}};
        if (c.dataAnswer) {
            answers[2] = *c.dataAnswer;
        }
        device.SetScript(PipeReadAnswers(answers));
        Bytes reply;
        EXPECT_EQ(Send(link, Command(8), reply, c.capacity), c.result) << c.what;
        if (c.result != KV_ERR_DEVICE_FAIL) {
            EXPECT_EQ(m_replyLength, c.replyLength) << c.what;
        }
        if (c.result == KV_ERR_OK) {
            EXPECT_TRUE(std::equal(reply.begin(), reply.end(), data.begin())) << c.what;
        }
        const auto reads = WireOf(device, WireKind::PipeRead);
        EXPECT_EQ(reads.size(), c.reads) << c.what;
        if (reads.size() == 3) {
            EXPECT_EQ(reads[2].length, c.headerLength) << c.what;
        }
        Close(link);
        m_bus.Unplug(device);
    }
}

TEST_F(WinUsbLinkTest, TheLastBulkPipeOfEachDirectionCountsAndTheInPipeGetsItsPolicies)
{
    sim::Device& device = PlugToken({{0x81, UsbdPipeTypeBulk, 64},
                                     {0x83, UsbdPipeTypeInterrupt, 8},
                                     {0x02, UsbdPipeTypeBulk, 64},
                                     {0x84, UsbdPipeTypeBulk, 64},
                                     {0x06, UsbdPipeTypeBulk, 64}});
    IKurvComm* link = Open(m_path, DRV_TYPE_WINUSB);
    ASSERT_NE(link, nullptr);
    Bytes reply;
    ASSERT_EQ(Send(link, Command(8), reply), KV_ERR_OK);
    for (const auto& event : device.Wire()) {
        EXPECT_EQ(event.id, event.kind == WireKind::PipeWrite ? 0x06 : 0x84);
    }
    const Bytes timeout = {0x20, 0xBF, 0x02, 0x00};  // 180000 ms
    std::vector<std::tuple<uint8_t, ULONG, Bytes>> policies;
    for (const auto& p : device.PipePolicies()) {
        policies.emplace_back(p.pipe, p.policy, p.value);
    }
    const std::vector<std::tuple<uint8_t, ULONG, Bytes>> expected = {
        {0x81, AUTO_CLEAR_STALL, {1}},
        {0x81, PIPE_TRANSFER_TIMEOUT, timeout},
        {0x84, AUTO_CLEAR_STALL, {1}},
        {0x84, PIPE_TRANSFER_TIMEOUT, timeout},
    };
    EXPECT_EQ(policies, expected);
    Close(link);
}

TEST_F(WinUsbLinkTest, ADeviceWithoutBothBulkPipesDoesNotOpen)
{
    PlugToken({{0x81, UsbdPipeTypeBulk, 64}, {0x02, UsbdPipeTypeInterrupt, 8}});
    IKurvComm* link = nullptr;
    EXPECT_EQ(KUrvOpenDevice(m_path.c_str(), &link, DRV_TYPE_WINUSB), KV_ERR_DEVICE_FAIL);
    EXPECT_EQ(m_bus.Open().winUsbHandles, 0u);
    EXPECT_EQ(m_bus.Open().files, 0u);
}

TEST_F(WinUsbLinkTest, RefusalsAndFailedTransfers)
{
    PlugToken();
    IKurvComm* link = Open(m_path, DRV_TYPE_WINUSB);
    ASSERT_NE(link, nullptr);
    Bytes reply;
    EXPECT_EQ(Send(link, Command(2081), reply), KV_ERR_DATA_LENGTH);
    const struct {
        sim::Api api;
        unsigned skip;
        DWORD lastError;
        HRESULT result;
    } cases[] = {
        {sim::Api::WinUsb_WritePipe, 0, 0, E_FAIL},
        {sim::Api::WinUsb_WritePipe, 1, ERROR_SEM_TIMEOUT, HRESULT_FROM_WIN32(ERROR_SEM_TIMEOUT)},
        {sim::Api::WinUsb_ReadPipe, 2, 0, E_FAIL},
    };
    for (const auto& c : cases) {
        m_bus.FailCall(c.api, c.lastError, Calls(c.skip, 1));
        EXPECT_EQ(Send(link, Command(8), reply), c.result);
        m_bus.ClearFaults();
        Close(link);
        link = Open(m_path, DRV_TYPE_WINUSB);  // the pipes are out of step after a failed transfer
        ASSERT_NE(link, nullptr);
    }
    Close(link);

    m_bus.FailCall(sim::Api::WinUsb_Initialize, 0);
    EXPECT_EQ(KUrvOpenDevice(m_path.c_str(), &link, DRV_TYPE_WINUSB), E_FAIL);
    EXPECT_EQ(m_bus.Open().files, 0u);
}

TEST_F(WinUsbLinkTest, FailureLinesNameTheOpenTheExchangeOrTheLoadOncePerFailure)
{
    PlugToken();
    const TraceProvider provider;
    m_bus.Trace().Enable(TRACE_FLAG_ERROR, 4);
    const auto failOpen = [this](sim::Api api, unsigned skip) {
        return [this, api, skip] {
            m_bus.FailCall(api, ERROR_GEN_FAILURE, Calls(skip, 1));
            IKurvComm* link = nullptr;
            const HRESULT hResult = KUrvOpenDevice(m_path.c_str(), &link, DRV_TYPE_WINUSB);
            m_bus.ClearFaults();
            return hResult;
        };
    };
    // Each exchange on a link of its own: the pipes are out of step after a failed transfer.
    const auto failSend = [this](sim::Api api, unsigned skip) {
        return [this, api, skip] {
            IKurvComm* link = Open(m_path, DRV_TYPE_WINUSB);
            m_bus.FailCall(api, ERROR_GEN_FAILURE, Calls(skip, 1));
            Bytes reply;
            const HRESULT hResult = Send(link, Command(8), reply);
            m_bus.ClearFaults();
            Close(link);
            return hResult;
        };
    };
    // A link made before the library goes missing, so that only its Initialize writes a line.
    const auto usb = std::make_shared<CKurvWinUSB>();
    const auto initialize = [usb] { return usb->Initialize(); };
    const std::string open = "CKurvWinUSB::KUrvOpenDevice";
    const std::string send = "CKurvWinUSB::KUrvSendCommand";
    const std::string init = "CKurvWinUSB::Initialize";
    const FailureCase cases[] = {
        {"a pipe query",
         nullptr,
         failOpen(sim::Api::WinUsb_QueryPipe, 0),
         {{open, "WinUsb_QueryPipe", "transport/KurvWinUSB.cpp", "KV_WIN_CALL(\"WinUsb_QueryPipe\","}}},
        {"the IN pipe's stall policy",
         nullptr,
         failOpen(sim::Api::WinUsb_SetPipePolicy, 0),
         {{open, "WinUsb_SetPipePolicy AUTO_CLEAR_STALL", "transport/KurvWinUSB.cpp"}}},
        {"the IN pipe's time-out",
         nullptr,
         failOpen(sim::Api::WinUsb_SetPipePolicy, 1),
         {{open, "WinUsb_SetPipePolicy PIPE_TRANSFER_TIMEOUT", "transport/KurvWinUSB.cpp"}}},
        {"the command header",
         nullptr,
         failSend(sim::Api::WinUsb_WritePipe, 0),
         {{send, "WinUsb_WritePipe header", "transport/KurvWinUSB.cpp"}}},
        {"the command",
         nullptr,
         failSend(sim::Api::WinUsb_WritePipe, 1),
         {{send, "WinUsb_WritePipe command", "transport/KurvWinUSB.cpp"}}},
        {"the token's answer header",
         nullptr,
         failSend(sim::Api::WinUsb_ReadPipe, 0),
         {{send, "WinUsb_ReadPipe header", "transport/KurvWinUSB.cpp"}}},
        {"the reply request header",
         nullptr,
         failSend(sim::Api::WinUsb_WritePipe, 2),
         {{send, "WinUsb_WritePipe header", "transport/KurvWinUSB.cpp"}}},
        {"the reply header",
         nullptr,
         failSend(sim::Api::WinUsb_ReadPipe, 1),
         {{send, "WinUsb_ReadPipe header", "transport/KurvWinUSB.cpp"}}},
        {"no winusb.dll",
         [this] { m_bus.SetLibraryMissing(L"winusb.dll"); },
         initialize,
         {{init, "LoadLibraryExW", "transport/SystemLibrary.cpp"}}},
        {"an entry point missing",
         [this] {
             m_bus.SetLibraryMissing(L"winusb.dll", false);
             m_bus.SetEntryMissing(L"winusb.dll", "WinUsb_QueryPipe");
         },
         initialize,
         {{init, "GetProcAddress", "transport/SystemLibrary.cpp"}}},
    };
    ExpectFailureLines(m_bus, cases, Pick{"CKurvWinUSB"});
}

TEST_F(WinUsbLinkTest, WinUsbComesFromTheSystemDirectoryAndOnlyOpeningNeedsIt)
{
    {
        CKurvWinUSB usb;
        ExpectLastLoadFromSystemDirectory(L"winusb.dll");
    }
    PlugToken();
    m_bus.SetLibraryMissing(L"winusb.dll");
    CKurvWinUSB usb;
    EXPECT_EQ(usb.KUrvOpenDevice(m_path.c_str()), E_HANDLE);
    std::vector<char> names(512);
    ULONG length = static_cast<ULONG>(names.size());
    EXPECT_EQ(usb.KUrvEnumDevice(provisioned::kVendorId, kTokenProduct, names.data(), &length), KV_ERR_OK);
    EXPECT_EQ(NamesOf(names, length), (std::vector<std::string>{m_path}));
    m_bus.SetLibraryMissing(L"winusb.dll", false);
    m_bus.SetEntryMissing(L"winusb.dll", "WinUsb_WritePipe");
    EXPECT_EQ(usb.Initialize(), yent::ResultCode(0x800701E7));
    EXPECT_EQ(usb.KUrvOpenDevice(m_path.c_str()), E_HANDLE);
}

TEST_F(WinUsbLinkTest, DeviceIdsFromTheDeviceDescriptor)
{
    PlugToken();
    CKurvWinUSB usb;
    WORD vendorId = 0;
    WORD productId = 0;
    EXPECT_EQ(usb.KUrvGetDeviceID(m_path.c_str(), &vendorId, &productId), KV_ERR_OK);
    EXPECT_EQ(vendorId, provisioned::kVendorId);
    EXPECT_EQ(productId, kTokenProduct);
    EXPECT_EQ(m_bus.Open().winUsbHandles, 0u);
    m_bus.FailCall(sim::Api::WinUsb_GetDescriptor, ERROR_GEN_FAILURE);
    EXPECT_EQ(usb.KUrvGetDeviceID(m_path.c_str(), &vendorId, &productId), KV_ERR_DEVICE_FAIL);
    EXPECT_EQ(m_bus.Open().files, 0u);
}

}  // namespace
}  // namespace yent::test
