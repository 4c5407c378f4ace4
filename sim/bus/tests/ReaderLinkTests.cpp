// The reader link through the stand-in smart-card service: loading, readers, connection and
// the chained pieces with GET RESPONSE.
#include "BusTestSupport.h"

namespace yent::sim::test {
namespace {

struct WinSCard {
    HMODULE module = nullptr;
    decltype(&::SCardEstablishContext) establish = nullptr;
    decltype(&::SCardReleaseContext) release = nullptr;
    decltype(&::SCardListReadersW) list = nullptr;
    decltype(&::SCardFreeMemory) freeMemory = nullptr;
    decltype(&::SCardConnectA) connect = nullptr;
    decltype(&::SCardDisconnect) disconnect = nullptr;
    decltype(&::SCardTransmit) transmit = nullptr;
    decltype(&::SCardGetAttrib) getAttrib = nullptr;

    WinSCard()
    {
        module = LoadLibraryExW(L"WinSCard.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        establish = Entry<decltype(establish)>(module, "SCardEstablishContext");
        release = Entry<decltype(release)>(module, "SCardReleaseContext");
        list = Entry<decltype(list)>(module, "SCardListReadersW");
        freeMemory = Entry<decltype(freeMemory)>(module, "SCardFreeMemory");
        connect = Entry<decltype(connect)>(module, "SCardConnectA");
        disconnect = Entry<decltype(disconnect)>(module, "SCardDisconnect");
        transmit = Entry<decltype(transmit)>(module, "SCardTransmit");
        getAttrib = Entry<decltype(getAttrib)>(module, "SCardGetAttrib");
    }
    ~WinSCard() { FreeLibrary(module); }
};

class ReaderLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(scard.module);
        ASSERT_EQ(scard.establish(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context), SCARD_S_SUCCESS);
        const std::string name = Narrow(device.Spec().readerName);
        DWORD protocol = 0;
        ASSERT_EQ(scard.connect(context, name.c_str(), SCARD_SHARE_SHARED,
                                SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol),
                  SCARD_S_SUCCESS);
        EXPECT_EQ(protocol, static_cast<DWORD>(SCARD_PROTOCOL_T1));
    }
    void TearDown() override
    {
        scard.disconnect(card, SCARD_LEAVE_CARD);
        scard.release(context);
    }

    // One APDU; the response with its status word.
    std::vector<uint8_t> Transmit(std::vector<uint8_t> apdu, DWORD room = 2080)
    {
        const SCARD_IO_REQUEST pci{SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
        std::vector<uint8_t> response(room);
        lastResult = scard.transmit(card, &pci, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr,
                                    response.data(), &room);
        response.resize(lastResult == SCARD_S_SUCCESS ? room : 0);
        return response;
    }

    static std::vector<uint8_t> Piece(uint8_t cla, std::span<const uint8_t> bytes)
    {
        std::vector<uint8_t> apdu = {cla, 0x10, 0x00, 0x00, static_cast<uint8_t>(bytes.size())};
        apdu.insert(apdu.end(), bytes.begin(), bytes.end());
        return apdu;
    }

    Bus bus;
    std::shared_ptr<EchoToken> token = std::make_shared<EchoToken>();
    Device& device = bus.Plug(Spec(LinkKind::Reader, token));
    WinSCard scard;
    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    LONG lastResult = 0;
};

TEST_F(ReaderLink, LoadsFromTheSystemDirectoryAndListsReadersInServiceMemory)
{
    const auto loads = bus.LibraryLoads();
    ASSERT_FALSE(loads.empty());
    EXPECT_EQ(loads[0].name, L"WinSCard.dll");
    EXPECT_EQ(loads[0].flags, static_cast<DWORD>(LOAD_LIBRARY_SEARCH_SYSTEM32));
    EXPECT_TRUE(loads[0].served);

    bus.Plug(Spec(LinkKind::Reader, token));
    LPWSTR readers = nullptr;
    DWORD length = SCARD_AUTOALLOCATE;
    ASSERT_EQ(scard.list(context, nullptr, reinterpret_cast<LPWSTR>(&readers), &length), SCARD_S_SUCCESS);
    const std::wstring list(readers, length);
    EXPECT_EQ(list, L"Token Reader 0" + std::wstring(1, L'\0') + L"Token Reader 1" + std::wstring(2, L'\0'));
    EXPECT_EQ(bus.Open().cardMemory, 1u);
    EXPECT_EQ(scard.freeMemory(context, readers), SCARD_S_SUCCESS);
    EXPECT_EQ(scard.freeMemory(context, readers), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(bus.Open().cardMemory, 0u);
}

TEST_F(ReaderLink, ChainedPiecesMakeOneFrameAndLongRepliesComeByGetResponse)
{
    const auto command = CommandFrame(0x40, Counting(592));  // 600 bytes: 255, 255 and 90
    const std::span<const uint8_t> bytes(command);
    EXPECT_EQ(Transmit(Piece(0x90, bytes.subspan(0, 255))), (std::vector<uint8_t>{0x90, 0x00}));
    EXPECT_EQ(Transmit(Piece(0x90, bytes.subspan(255, 255))), (std::vector<uint8_t>{0x90, 0x00}));
    auto response = Transmit(Piece(0x80, bytes.subspan(510)));
    ASSERT_EQ(token->commands.size(), 1u);
    EXPECT_EQ(token->commands[0], command);

    // The 604-byte reply: 256 bytes with 61 00, 256 more with 61 5C, then 92 with 90 00.
    const auto reply = ReplyFrame(command);
    std::vector<uint8_t> collected;
    std::vector<std::vector<uint8_t>> statuses;
    for (int round = 0; round < 4; ++round) {
        ASSERT_GE(response.size(), 2u);
        statuses.push_back({response.end() - 2, response.end()});
        collected.insert(collected.end(), response.begin(), response.end() - 2);
        if (response[response.size() - 2] != 0x61) break;
        response = Transmit({0x80, 0xC0, 0x00, 0x00, response.back()});
    }
    EXPECT_EQ(statuses, (std::vector<std::vector<uint8_t>>{{0x61, 0x00}, {0x61, 0x5C}, {0x90, 0x00}}));
    EXPECT_EQ(collected, reply);

    // Nothing left: GET RESPONSE is refused by the card.
    EXPECT_EQ(Transmit({0x80, 0xC0, 0x00, 0x00, 0x10}), (std::vector<uint8_t>{0x69, 0x85}));
}

TEST_F(ReaderLink, CardAndServiceRefuseWhatTheyDoNotTake)
{
    EXPECT_EQ(Transmit({0x80, 0x11, 0x00, 0x00, 0x01, 0x00}), (std::vector<uint8_t>{0x6D, 0x00}));
    EXPECT_EQ(Transmit({0x00, 0x10, 0x00, 0x00, 0x01, 0x00}), (std::vector<uint8_t>{0x6E, 0x00}));
    EXPECT_EQ(Transmit({0x80, 0x10, 0x00, 0x00, 0x02, 0x00}), (std::vector<uint8_t>{0x67, 0x00}));
    // A receive buffer too small for the response.
    token->fixedReply = Counting(40);
    EXPECT_TRUE(Transmit(Piece(0x80, CommandFrame(0x01, {})), 10).empty());
    EXPECT_EQ(lastResult, SCARD_E_INSUFFICIENT_BUFFER);

    uint8_t atr[32];
    DWORD atrLength = sizeof(atr);
    ASSERT_EQ(scard.getAttrib(card, SCARD_ATTR_ATR_STRING, atr, &atrLength), SCARD_S_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(atr, atr + atrLength), device.Spec().reader.atr);
}

TEST_F(ReaderLink, ScriptsGiveEndlessChainsAndShortStatusWords)
{
    device.SetScript([](const WireEvent& call) -> std::optional<Answer> {
        if (call.sent.size() > 1 && call.sent[1] == 0xC0) return Answer{{0x61, 0x00}, std::nullopt};
        return Answer{{0x90}, std::nullopt};
    });
    EXPECT_EQ(Transmit(Piece(0x80, CommandFrame(0x01, {}))), (std::vector<uint8_t>{0x90}));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Transmit({0x80, 0xC0, 0x00, 0x00, 0x00}), (std::vector<uint8_t>{0x61, 0x00}));
    EXPECT_EQ(device.Wire().size(), 4u);
}

TEST(ReaderService, MissingLibraryEntryAndAConnectWithoutCardHandle)
{
    Bus bus;
    bus.SetLibraryMissing(L"winscard.dll");
    SetLastError(0);
    EXPECT_EQ(LoadLibraryExW(L"WinSCard.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    bus.SetLibraryMissing(L"winscard.dll", false);

    bus.SetEntryMissing(L"winscard.dll", "SCardGetAttrib");
    HMODULE module = LoadLibraryExW(L"WinSCard.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(::GetProcAddress(module, "SCardGetAttrib"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    auto establish = Entry<decltype(&::SCardEstablishContext)>(module, "SCardEstablishContext");
    auto connect = Entry<decltype(&::SCardConnectA)>(module, "SCardConnectA");
    auto release = Entry<decltype(&::SCardReleaseContext)>(module, "SCardReleaseContext");
    ASSERT_TRUE(establish && connect && release);

    Device& reader = bus.Plug(Spec(LinkKind::Reader, nullptr));
    SCARDCONTEXT context = 0;
    ASSERT_EQ(establish(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context), SCARD_S_SUCCESS);
    bus.FailCall(Api::SCardConnectA, SCARD_S_SUCCESS, {.lastError = 0});
    SCARDHANDLE card = 0x1234;
    DWORD protocol = 0;
    const std::string name = Narrow(reader.Spec().readerName);
    EXPECT_EQ(connect(context, name.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol),
              SCARD_S_SUCCESS);
    EXPECT_EQ(card, 0u);
    EXPECT_EQ(connect(context, "No Such Reader", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol),
              SCARD_E_UNKNOWN_READER);
    EXPECT_EQ(release(context), SCARD_S_SUCCESS);
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(bus.Open().libraries, 0u);
    EXPECT_EQ(bus.Open().cardContexts, 0u);
}

}  // namespace
}  // namespace yent::sim::test
