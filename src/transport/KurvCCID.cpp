#include "transport/KurvCCID.h"

#include <algorithm>
#include <array>
#include <cwchar>
#include <new>
#include <string_view>
#include <utility>

#include "common/Bytes.h"
#include "common/Steps.h"
#include "transport/DeviceNameList.h"

namespace {

constexpr size_t kMaxReaders = 10;

// The command APDU of one piece of a frame (ISO 7816-4 case 3, short form).
constexpr BYTE kClaChained = 0x90;  // more pieces follow
constexpr BYTE kClaLast = 0x80;
constexpr BYTE kInsFrame = 0x10;
constexpr size_t kMaxPieceLen = 255;
constexpr size_t kApduHeaderLen = 5;

// GET RESPONSE, and the status that asks for it: 61 xx, xx bytes more (0 meaning 256).
constexpr BYTE kInsGetResponse = 0xC0;
constexpr BYTE kSw1MoreData = 0x61;
constexpr size_t kFullResponse = 256;
constexpr size_t kStatusLen = 2;
constexpr uint16_t kSwSuccess = 0x9000;

constexpr DWORD kPciLength = 8;
constexpr DWORD kAtrBufferLen = 260;

// A service context, released when it goes unless it was handed on.
class CardContext {
public:
    explicit CardContext(const CKurvCCID::Api& api) : m_api(api) {}
    ~CardContext() { Close(); }
    CardContext(const CardContext&) = delete;
    CardContext& operator=(const CardContext&) = delete;

    LPSCARDCONTEXT Out() { return &m_hContext; }
    SCARDCONTEXT Get() const { return m_hContext; }
    SCARDCONTEXT Release() { return std::exchange(m_hContext, 0); }
    LONG Close() { return m_hContext != 0 ? m_api.SCardReleaseContext(Release()) : SCARD_S_SUCCESS; }

private:
    const CKurvCCID::Api& m_api;
    SCARDCONTEXT m_hContext = 0;
};

// A reader list the service allocated, freed when it goes unless freed before.
class ReaderList {
public:
    ReaderList(const CKurvCCID::Api& api, const CardContext& context) : m_api(api), m_context(context) {}
    ~ReaderList() { Free(); }
    ReaderList(const ReaderList&) = delete;
    ReaderList& operator=(const ReaderList&) = delete;

    LPWSTR AsOut() { return reinterpret_cast<LPWSTR>(&m_pReaders); }
    std::wstring_view View(DWORD cch) const { return {m_pReaders, m_pReaders != nullptr ? cch : 0}; }
    LONG Free()
    {
        return m_pReaders != nullptr
                   ? m_api.SCardFreeMemory(m_context.Get(), std::exchange(m_pReaders, nullptr))
                   : SCARD_S_SUCCESS;
    }

private:
    const CKurvCCID::Api& m_api;
    const CardContext& m_context;
    LPWSTR m_pReaders = nullptr;
};

// A reader name in the system's 8-bit code page (characters it lacks become its default
// character); false when it cannot be converted into the buffer.
bool ToCodePage(std::wstring_view wideName, std::span<char> out, std::string_view& name)
{
    const int wideLen = static_cast<int>(wideName.size());
    const int needed = WideCharToMultiByte(CP_ACP, 0, wideName.data(), wideLen, nullptr, 0, nullptr, nullptr);
    if (needed <= 0 || static_cast<size_t>(needed) > out.size()) {
        return false;
    }
    const int written =
        WideCharToMultiByte(CP_ACP, 0, wideName.data(), wideLen, out.data(), needed, nullptr, nullptr);
    name = std::string_view(out.data(), written > 0 ? static_cast<size_t>(written) : 0);
    return written > 0;
}

}  // namespace

CKurvCCID::CKurvCCID() : CKurvDriver(DRV_TYPE_CCID) { Initialize(); }

CKurvCCID::~CKurvCCID() { CKurvCCID::KUrvCloseDevice(); }

HRESULT CKurvCCID::Initialize()
{
    const yent::trace::Operation operationScope;
    return m_hWinSCardDLL.LoadWithEntries(L"WinSCard.dll", m_api, [this](const SystemLibrary& lib) {
        return lib.Resolve("SCardEstablishContext", m_api.SCardEstablishContext) &&
               lib.Resolve("SCardReleaseContext", m_api.SCardReleaseContext) &&
               lib.Resolve("SCardIsValidContext", m_api.SCardIsValidContext) &&
               lib.Resolve("SCardListReadersW", m_api.SCardListReadersW) &&
               lib.Resolve("SCardConnectA", m_api.SCardConnectA) &&
               lib.Resolve("SCardFreeMemory", m_api.SCardFreeMemory) &&
               lib.Resolve("SCardDisconnect", m_api.SCardDisconnect) &&
               lib.Resolve("SCardTransmit", m_api.SCardTransmit) &&
               lib.Resolve("SCardGetAttrib", m_api.SCardGetAttrib);
    });
}

HRESULT CKurvCCID::KUrvEnumDevice(WORD, WORD, char* szNames, ULONG* pulLength)
{
    const yent::trace::Operation operationScope;
    KV_FAIL_IF(!m_hWinSCardDLL.IsLoaded(), "CHECK m_hWinSCardDLL", E_HANDLE);
    KV_REQUIRE(pulLength, KV_ERR_NULL_PARAM);
    KV_FAIL_IF(!szNames && *pulLength != 0, "CHECK szNames", KV_ERR_NULL_PARAM);

    CardContext context(m_api);
    KV_STEP("SCardEstablishContext",
            m_api.SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, context.Out()));
    KV_STEP("SCardIsValidContext", m_api.SCardIsValidContext(context.Get()));
    ReaderList readers(m_api, context);
    DWORD cchReaders = SCARD_AUTOALLOCATE;
    KV_STEP("SCardListReadersW",
            m_api.SCardListReadersW(context.Get(), nullptr, readers.AsOut(), &cchReaders));

    DeviceNameList names({szNames, *pulLength});
    std::wstring_view rest = readers.View(cchReaders);
    for (size_t count = 0; count < kMaxReaders; ++count) {
        const std::wstring_view wideName = rest.substr(0, std::min(rest.find(L'\0'), rest.size()));
        if (wideName.empty()) {
            break;  // the empty name that ends the multi-string
        }
        rest.remove_prefix(std::min(wideName.size() + 1, rest.size()));
        std::array<char, KURV_PATH_BUFFER_LEN> converted{};
        std::string_view name;
        // A name that cannot go into the list ends it: the caller gets the first names, no gap.
        if (!ToCodePage(wideName, converted, name) || !names.Append(name)) {
            KV_TRACE_NOTE(L"reader name list full", KV_ERR_OK);
            break;
        }
    }

    KV_STEP("SCardFreeMemory", readers.Free());
    KV_STEP("SCardReleaseContext", context.Close());
    *pulLength = names.Finish();
    return KV_ERR_OK;
}

HRESULT CKurvCCID::KUrvOpenDevice(const char* szName)
{
    const yent::trace::Operation operationScope;
    KV_FAIL_IF(!m_hWinSCardDLL.IsLoaded(), "CHECK m_hWinSCardDLL", E_HANDLE);
    KV_REQUIRE(szName, KV_ERR_NULL_PARAM);
    KUrvCloseDevice();  // a link holds one connection at a time

    std::unique_ptr<SCardInfo> pInfo(new (std::nothrow) SCardInfo{});
    KV_REQUIRE(pInfo, E_OUTOFMEMORY);
    CardContext context(m_api);
    KV_STEP("SCardEstablishContext",
            m_api.SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, context.Out()));
    KV_STEP("SCardIsValidContext", m_api.SCardIsValidContext(context.Get()));
    KV_STEP("SCardConnectA", m_api.SCardConnectA(context.Get(), szName, SCARD_SHARE_SHARED,
                                                 SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &pInfo->pCardHandle,
                                                 &pInfo->dwActiveProtocol));
    KV_FAIL_IF(0 == pInfo->pCardHandle, "CHECK pCardHandle", LastErrorResult());

    pInfo->hContext = context.Release();
    m_hDevHandle = std::move(pInfo);
    return KV_ERR_OK;
}

HRESULT CKurvCCID::KUrvCloseDevice()
{
    const yent::trace::Operation operationScope;
    if (!m_hDevHandle) {
        return KV_ERR_OK;
    }
    // What was released is forgotten at once, so that a close tried again after a failure goes
    // on from where it stopped.
    if (m_hDevHandle->pCardHandle != 0) {
        KV_STEP("SCardDisconnect", m_api.SCardDisconnect(m_hDevHandle->pCardHandle, SCARD_LEAVE_CARD));
        m_hDevHandle->pCardHandle = 0;
    }
    if (m_hDevHandle->hContext != 0) {
        KV_STEP("SCardReleaseContext", m_api.SCardReleaseContext(m_hDevHandle->hContext));
        m_hDevHandle->hContext = 0;
    }
    m_hDevHandle.reset();
    return KV_ERR_OK;
}

HRESULT CKurvCCID::KUrvGetDeviceID(const char* szDevicePath, WORD*, WORD*)
{
    const yent::trace::Operation operationScope;
    // Tells only whether a card can be reached: a reader gives no USB ids.
    return WhileOpen(szDevicePath, [&]() -> HRESULT {
        std::array<BYTE, kAtrBufferLen> atr{};
        DWORD cbAtr = kAtrBufferLen;
        KV_STEP("SCardGetAttrib",
                m_api.SCardGetAttrib(m_hDevHandle->pCardHandle, SCARD_ATTR_ATR_STRING, atr.data(), &cbAtr));
        return KV_ERR_OK;
    });
}

HRESULT CKurvCCID::KUrvSendCommand(const BYTE* pbCommand, ULONG ulCommandLength, BYTE* pbReply,
                                   ULONG* pulReplyLength, ULONG)
{
    const yent::trace::Operation operationScope;
    KV_FAIL_IF(!m_hDevHandle, "CHECK m_hDevHandle", KV_ERR_DEVICE_FAIL);
    KV_FAIL_IF(0 == ulCommandLength || ulCommandLength > KURV_LINK_BUFFER_LEN, "CHECK ulCommandLength",
               KV_ERR_DATA_LENGTH);

    std::array<BYTE, KURV_LINK_BUFFER_LEN> received{};
    size_t statusAt = 0;
    for (std::span<const BYTE> rest(pbCommand, ulCommandLength); !rest.empty();) {
        const size_t pieceLen = std::min(rest.size(), kMaxPieceLen);
        const BYTE bCla = rest.size() > kMaxPieceLen ? kClaChained : kClaLast;
        // Each piece's response starts at the front again: only the last piece's data is kept.
        KV_STEP("TransmitPiece", TransmitPiece(bCla, rest.first(pieceLen), received, statusAt));
        rest = rest.subspan(pieceLen);
    }
    KV_STEP("DeliverReply", DeliverReply(std::span(received).first(statusAt), pbReply, pulReplyLength));
    return KV_ERR_OK;
}

HRESULT CKurvCCID::TransmitPiece(BYTE bCla, std::span<const BYTE> piece, std::span<BYTE> received,
                                 size_t& statusAt)
{
    std::array<BYTE, KURV_LINK_BUFFER_LEN> apdu{};
    ByteWriter writer(apdu);
    writer.Put8(bCla).Put8(kInsFrame).Put8(0).Put8(0).Put8(static_cast<BYTE>(piece.size())).Put(piece);

    const SCARD_IO_REQUEST sendPci = {m_hDevHandle->dwActiveProtocol, kPciLength};
    DWORD cbReceived = static_cast<DWORD>(received.size());
    KV_STEP("SCardTransmit",
            m_api.SCardTransmit(m_hDevHandle->pCardHandle, &sendPci, apdu.data(),
                                static_cast<DWORD>(writer.Size()), nullptr, received.data(), &cbReceived));
    KV_FAIL_IF(cbReceived < kStatusLen || cbReceived > received.size(), "CHECK response length",
               KV_ERR_DEVICE_FAIL);
    statusAt = cbReceived - kStatusLen;
    KV_STEP("CollectResponse", CollectResponse(received, statusAt));

    const uint16_t usStatus = static_cast<uint16_t>((received[statusAt] << 8) | received[statusAt + 1]);
    KV_FAIL_IF(kSwSuccess != usStatus, "CHECK SW", FoldLowerResult(usStatus));
    return KV_ERR_OK;
}

HRESULT CKurvCCID::CollectResponse(std::span<BYTE> received, size_t& statusAt)
{
    const SCARD_IO_REQUEST sendPci = {m_hDevHandle->dwActiveProtocol, kPciLength};
    while (received[statusAt] == kSw1MoreData) {
        const BYTE bLe = received[statusAt + 1];
        const std::array<BYTE, kApduHeaderLen> getResponse = {kClaLast, kInsGetResponse, 0, 0, bLe};
        // The further data goes over the status word that announced it, and never past the buffer.
        const size_t wanted = (bLe != 0 ? bLe : kFullResponse) + kStatusLen;
        const size_t room = received.size() - statusAt;
        DWORD cbReceived = static_cast<DWORD>(std::min(wanted, room));
        KV_STEP("SCardTransmit GET RESPONSE",
                m_api.SCardTransmit(m_hDevHandle->pCardHandle, &sendPci, getResponse.data(),
                                    static_cast<DWORD>(getResponse.size()), nullptr,
                                    received.data() + statusAt, &cbReceived));
        KV_FAIL_IF(cbReceived < kStatusLen || cbReceived > room, "CHECK GET RESPONSE length",
                   KV_ERR_DEVICE_FAIL);
        // An answer of a status word alone that asks for more again brings nothing: following it
        // would never end.
        KV_FAIL_IF(cbReceived == kStatusLen && received[statusAt] == kSw1MoreData, "CHECK GET RESPONSE data",
                   KV_ERR_DEVICE_FAIL);
        statusAt += cbReceived - kStatusLen;
    }
    return KV_ERR_OK;
}
