// The smart-card reader link: command chaining, response collection with GET RESPONSE, the
// status word, a lying card, and the smart-card service loaded from the system directory.
#include "transport/KurvCCID.h"

#include <algorithm>

#include "tests/common/FailureLines.h"
#include "tests/transport/LinkFixture.h"

namespace yent::test {
namespace {

constexpr const wchar_t* kReader = L"Kurv Token Reader 0";
constexpr const char* kReaderName = "Kurv Token Reader 0";

Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Counting(size_t n, uint8_t from)
{
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<uint8_t>(from + i);
    }
    return bytes;
}

// Answers the card's APDUs in order with the given responses; the last one repeats.
sim::Script ApduAnswers(std::vector<Bytes> answers)
{
    auto next = std::make_shared<size_t>(0);
    return [answers, next](const WireEvent& call) -> std::optional<sim::Answer> {
        if (call.kind != WireKind::Apdu) {
            return std::nullopt;
        }
        const Bytes& answer = answers[std::min(*next, answers.size() - 1)];
        ++*next;
        return sim::Answer{answer, std::nullopt};
    };
}

class ReaderLinkTest : public LinkTest {
protected:
    void SetUp() override
    {
        DeviceSpec spec;
        spec.kind = LinkKind::Reader;
        spec.readerName = kReader;
        m_device = &Plug(spec);
    }

    sim::Device* m_device = nullptr;
};

TEST_F(ReaderLinkTest, FramesLongerThan255BytesAreChained)
{
    const struct {
        size_t length;
        std::vector<std::pair<uint8_t, uint8_t>> pieces;  // CLA and Lc of each APDU
    } cases[] = {
        {8, {{0x80, 8}}},
        {255, {{0x80, 0xFF}}},
        {256, {{0x90, 0xFF}, {0x80, 0x01}}},
        {600, {{0x90, 0xFF}, {0x90, 0xFF}, {0x80, 90}}},
    };
    IKurvComm* link = Open(kReaderName, DRV_TYPE_CCID);
    ASSERT_NE(link, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "frame of " << c.length);
        m_device->ClearRecords();
        const Bytes command = Command(c.length);
        Bytes reply;
        ASSERT_EQ(Send(link, command, reply), KV_ERR_OK);
        EXPECT_EQ(reply, ReplyFrame(std::span(command).subspan(kCommandHeaderLen)));

        const auto apdus = WireOf(*m_device, WireKind::Apdu);
        ASSERT_GE(apdus.size(), c.pieces.size());
        size_t offset = 0;
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            const Bytes& sent = apdus[i].sent;
            const size_t pieceLen = c.pieces[i].second;
            const Bytes header = {c.pieces[i].first, 0x10, 0x00, 0x00, c.pieces[i].second};
            ASSERT_EQ(sent.size(), 5 + pieceLen);
            EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 5), header) << "piece " << i;
            EXPECT_TRUE(
                std::equal(sent.begin() + 5, sent.end(), command.begin() + static_cast<ptrdiff_t>(offset)));
            EXPECT_EQ(apdus[i].length, 2080u) << "a piece's response may fill the whole buffer";
            offset += pieceLen;
        }
        EXPECT_EQ(offset, c.length);
    }
    Close(link);
    EXPECT_EQ(m_bus.Open().cardConnections, 0u);
    EXPECT_EQ(m_bus.Open().cardContexts, 0u);
}

TEST_F(ReaderLinkTest, MoreDataIsFetchedWithGetResponseOverTheStatusWord)
{
    // Reply frames of 16 bytes, and of 260 bytes that come as 4, then 256.
    const Bytes sixteen = ReplyFrame(Counting(12, 0x10));
    const Bytes longer = ReplyFrame(Counting(256, 0x00));
    const Bytes first(longer.begin(), longer.begin() + 4);
    const Bytes full(longer.begin() + 4, longer.end());
    const struct {
        std::vector<Bytes> answers;
        Bytes getResponse;
        uint32_t receiveLength;
        Bytes reply;
    } cases[] = {
        {{{0x61, 0x10}, Concat(sixteen, {0x90, 0x00})}, {0x80, 0xC0, 0x00, 0x00, 0x10}, 18, sixteen},
        {{Concat(first, {0x61, 0x00}), Concat(full, {0x90, 0x00})},
         {0x80, 0xC0, 0x00, 0x00, 0x00},
         258,
         longer},
    };
    IKurvComm* link = Open(kReaderName, DRV_TYPE_CCID);
    ASSERT_NE(link, nullptr);
    for (const auto& c : cases) {
        m_device->ClearRecords();
        m_device->SetScript(ApduAnswers(c.answers));
        Bytes reply;
        ASSERT_EQ(Send(link, Command(8), reply), KV_ERR_OK);
        EXPECT_EQ(reply, c.reply);
        const auto apdus = WireOf(*m_device, WireKind::Apdu);
        ASSERT_EQ(apdus.size(), 2u);
        EXPECT_EQ(apdus[1].sent, c.getResponse);
        EXPECT_EQ(apdus[1].length, c.receiveLength);
    }
    Close(link);
}

// Each refused or lying response ends the send with one failure line, under the send's own name
// and the check that caught it, also when the check is that of a piece or of GET RESPONSE.
TEST_F(ReaderLinkTest, StatusWordsAndLyingResponses)
{
    const struct {
        const char* what;
        std::vector<Bytes> answers;
        HRESULT result;
        size_t apdus;
        const char* step;
    } cases[] = {
        {"a failing status", {{0x6A, 0x82}}, yent::ResultCode(0x80076A82), 1, "CHECK SW"},
        {"a failing status after GET RESPONSE",
         {{0x61, 0x02}, {0x01, 0x02, 0x6F, 0x00}},
         yent::ResultCode(0x80076F00),
         2,
         "CHECK SW"},
        {"one byte, shorter than a status word", {{0x90}}, KV_ERR_DEVICE_FAIL, 1, "CHECK response length"},
        {"nothing at all", {{}}, KV_ERR_DEVICE_FAIL, 1, "CHECK response length"},
        {"a GET RESPONSE shorter than a status word",
         {{0x61, 0x10}, {0x61}},
         KV_ERR_DEVICE_FAIL,
         2,
         "CHECK GET RESPONSE length"},
        {"more data announced for ever, none brought",
         {{0x61, 0x00}},
         KV_ERR_DEVICE_FAIL,
         2,
         "CHECK GET RESPONSE data"},
    };
    IKurvComm* link = Open(kReaderName, DRV_TYPE_CCID);
    ASSERT_NE(link, nullptr);
    const TraceProvider provider;
    m_bus.Trace().Enable(TRACE_FLAG_ERROR, 4);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_device->ClearRecords();
        m_device->SetScript(ApduAnswers(c.answers));
        m_bus.Trace().ClearRecords();
        Bytes reply;
        EXPECT_EQ(Send(link, Command(8), reply), c.result);
        EXPECT_EQ(WireOf(*m_device, WireKind::Apdu).size(), c.apdus);
        ExpectFailureLines(m_bus, Pick{"CKurvCCID"},
                           {{"CKurvCCID::KUrvSendCommand", c.step, "transport/KurvCCID.cpp"}});
    }
    Close(link);
}

TEST_F(ReaderLinkTest, AGetResponseIsNeverGivenMoreRoomThanIsLeft)
{
    // Each answer brings 256 bytes and asks for 256 more, past the 2080-byte buffer.
    m_device->SetScript(ApduAnswers({{0x61, 0x00}, Concat(Counting(256, 0), {0x61, 0x00})}));
    IKurvComm* link = Open(kReaderName, DRV_TYPE_CCID);
    ASSERT_NE(link, nullptr);
    Bytes reply;
    EXPECT_EQ(Send(link, Command(8), reply), SCARD_E_INSUFFICIENT_BUFFER);
    const auto apdus = WireOf(*m_device, WireKind::Apdu);
    ASSERT_EQ(apdus.size(), 10u);
    size_t collected = 0;
    for (size_t i = 1; i < apdus.size(); ++i) {
        EXPECT_LE(apdus[i].length, 2080 - collected) << "GET RESPONSE " << i;
        collected += 256;
    }
    EXPECT_EQ(apdus.back().length, 2080u - 2048u);
    Close(link);
}

TEST_F(ReaderLinkTest, CommandLengthsTheLinkRefuses)
{
    IKurvComm* link = Open(kReaderName, DRV_TYPE_CCID);
    ASSERT_NE(link, nullptr);
    Bytes reply;
    const Bytes one = Command(1);
    ULONG length = kReplyCapacity;
    reply.resize(kReplyCapacity);
    EXPECT_EQ(KUrvSendCommand(link, one.data(), 0, reply.data(), &length, kCommandTimeout),
              KV_ERR_DATA_LENGTH);
    EXPECT_EQ(Send(link, Command(2081), reply), KV_ERR_DATA_LENGTH);
    EXPECT_TRUE(WireOf(*m_device, WireKind::Apdu).empty());
    Close(link);
}

TEST_F(ReaderLinkTest, TheServiceComesFromTheSystemDirectoryOnly)
{
    CKurvCCID reader;
    ExpectLastLoadFromSystemDirectory(L"WinSCard.dll");
}

TEST_F(ReaderLinkTest, WithoutTheServiceOnlyThisLinkFails)
{
    for (const bool wholeLibrary : {true, false}) {
        if (wholeLibrary) {
            m_bus.SetLibraryMissing(L"winscard.dll");
        } else {
            m_bus.SetLibraryMissing(L"winscard.dll", false);
            m_bus.SetEntryMissing(L"winscard.dll", "SCardGetAttrib");
        }
        CKurvCCID reader;
        std::vector<char> names(64);
        ULONG length = static_cast<ULONG>(names.size());
        EXPECT_EQ(reader.KUrvEnumDevice(0, 0, names.data(), &length), E_HANDLE);
        EXPECT_EQ(reader.KUrvOpenDevice(kReaderName), E_HANDLE);
        WORD vendorId = 0;
        WORD productId = 0;
        EXPECT_EQ(reader.KUrvGetDeviceID(kReaderName, &vendorId, &productId), E_HANDLE);
        EXPECT_EQ(reader.Initialize(), wholeLibrary ? E_HANDLE : yent::ResultCode(0x800701E7));
    }
    EXPECT_EQ(m_bus.Open().libraries, 0u);
}

TEST_F(ReaderLinkTest, OpenCloseAndTheCardsAnswerToReset)
{
    IKurvComm* link = nullptr;
    EXPECT_EQ(KUrvOpenDevice("No Such Reader", &link, DRV_TYPE_CCID), SCARD_E_UNKNOWN_READER);
    EXPECT_EQ(m_bus.Open().cardContexts, 0u);

    CKurvCCID reader;
    WORD vendorId = 1;
    WORD productId = 2;
    EXPECT_EQ(reader.KUrvGetDeviceID(kReaderName, &vendorId, &productId), KV_ERR_OK);
    EXPECT_EQ(vendorId, 1) << "a reader has no USB ids to give";
    EXPECT_EQ(productId, 2);
    EXPECT_EQ(m_bus.Open().cardConnections, 0u);
    EXPECT_EQ(m_bus.Open().cardContexts, 0u);

    // The card is shared with other applications, in whichever protocol it speaks.
    const auto opens = m_device->Opens();
    ASSERT_FALSE(opens.empty());
    EXPECT_EQ(opens.back().access, static_cast<DWORD>(SCARD_SHARE_SHARED));
    EXPECT_EQ(opens.back().flags, static_cast<DWORD>(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1));

    // A connect that succeeds without a card handle fails the open, with or without an error number.
    for (const DWORD lastError : {DWORD{ERROR_NOT_READY}, DWORD{0}}) {
        m_bus.FailCall(sim::Api::SCardConnectA, SCARD_S_SUCCESS, {.lastError = lastError});
        EXPECT_EQ(reader.KUrvOpenDevice(kReaderName),
                  lastError != 0 ? HRESULT_FROM_WIN32(lastError) : E_FAIL);
        EXPECT_EQ(m_bus.Open().cardContexts, 0u);
    }

    // A close that fails keeps the connection; tried again, it goes on where it stopped.
    ASSERT_EQ(reader.KUrvOpenDevice(kReaderName), KV_ERR_OK);
    m_bus.FailCall(sim::Api::SCardReleaseContext, static_cast<DWORD>(SCARD_E_INVALID_HANDLE));
    EXPECT_EQ(reader.KUrvCloseDevice(), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(m_bus.Open().cardConnections, 0u);
    EXPECT_EQ(reader.KUrvCloseDevice(), KV_ERR_OK);
    EXPECT_EQ(m_bus.Open().cardContexts, 0u);
}

}  // namespace
}  // namespace yent::test
