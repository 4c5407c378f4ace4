// The smart-card reader link: the PC/SC service as the stand-in winscard.dll offers it, and the
// card in each reader. The card collects a command frame from chained pieces (CLA 0x90 while
// more follow, 0x80 for the last, INS 0x10) and hands out the reply with 61 xx and GET RESPONSE.
#include "StandIns.h"

#include <algorithm>
#include <cstring>

namespace yent::sim {
namespace {

constexpr uint8_t kClaChained = 0x90;
constexpr uint8_t kClaLast = 0x80;
constexpr uint8_t kInsFrame = 0x10;
constexpr uint8_t kInsGetResponse = 0xC0;
constexpr size_t kApduHeader = 5;
constexpr size_t kShortMaximum = 256;  // Le 00 asks for 256 bytes
constexpr size_t kMaxCommandFrame = 0x10000;
constexpr DWORD kAttrAtr = SCARD_ATTR_ATR_STRING;

std::vector<uint8_t> Status(uint8_t sw1, uint8_t sw2) { return {sw1, sw2}; }

// The status word after some reply bytes were handed out: 61 xx while more remain.
void AppendStatus(std::vector<uint8_t>& response, size_t remaining)
{
    if (remaining == 0) {
        response.push_back(0x90);
        response.push_back(0x00);
    } else {
        response.push_back(0x61);
        response.push_back(static_cast<uint8_t>(std::min(remaining, kShortMaximum) & 0xFF));
    }
}

// The next piece of the reply: at most `most` bytes, then its status word.
std::vector<uint8_t> HandOut(Device::State& card, size_t most)
{
    const size_t remaining = card.reply.size() - card.replyOffset;
    const size_t count = std::min(most, remaining);
    std::vector<uint8_t> response(card.reply.begin() + static_cast<ptrdiff_t>(card.replyOffset),
                                  card.reply.begin() + static_cast<ptrdiff_t>(card.replyOffset + count));
    card.replyOffset += count;
    AppendStatus(response, remaining - count);
    if (card.replyOffset == card.reply.size()) card.replyPending = false;
    return response;
}

std::vector<uint8_t> CardRespond(Device::State& card, std::span<const uint8_t> apdu)
{
    if (apdu.size() < 4) return Status(0x67, 0x00);
    const uint8_t cla = apdu[0];
    const uint8_t ins = apdu[1];
    if (ins == kInsGetResponse && cla == kClaLast) {
        if (apdu.size() != kApduHeader) return Status(0x67, 0x00);
        if (!card.replyPending) return Status(0x69, 0x85);
        return HandOut(card, apdu[4] ? apdu[4] : kShortMaximum);
    }
    if (ins != kInsFrame) return Status(0x6D, 0x00);
    if (cla != kClaChained && cla != kClaLast) return Status(0x6E, 0x00);
    if (apdu[2] != 0 || apdu[3] != 0) return Status(0x6B, 0x00);
    if (apdu.size() < kApduHeader + 1 || apdu[4] == 0 || apdu.size() != kApduHeader + apdu[4] ||
        card.readerCommand.size() + apdu[4] > kMaxCommandFrame)
        return Status(0x67, 0x00);
    // A new command drops what was left of the last reply.
    card.replyPending = false;
    card.readerCommand.insert(card.readerCommand.end(), apdu.begin() + kApduHeader, apdu.end());
    if (cla == kClaChained) return Status(0x90, 0x00);
    const std::vector<uint8_t> frame = std::move(card.readerCommand);
    card.readerCommand.clear();
    card.Exchange(frame);
    return HandOut(card, card.spec.reader.responseChunk);
}

Device* FindReader(const Bus::State& state, LPCSTR name)
{
    for (const auto& device : state.devices) {
        const auto& own = device->Internal();
        if (own.plugged && own.spec.kind == LinkKind::Reader && Narrow(own.spec.readerName) == name)
            return device.get();
    }
    return nullptr;
}

LONG Failed(const FaultHit& fault)
{
    SetLastError(fault.lastError);
    return static_cast<LONG>(fault.code);
}

template <typename T>
T* Allocate(Bus::State& state, size_t bytes)
{
    auto memory = std::make_unique<uint8_t[]>(bytes);
    auto* pointer = reinterpret_cast<T*>(memory.get());
    state.cardMemory[pointer] = std::move(memory);
    return pointer;
}

// Copies a result to the caller the PC/SC way: size query, the service's own allocation, or
// the caller's buffer with its capacity in *length.
template <typename T>
LONG Deliver(Bus::State& state, std::span<const T> items, T* buffer, DWORD* length)
{
    const DWORD needed = static_cast<DWORD>(items.size());
    if (*length == SCARD_AUTOALLOCATE) {
        if (!buffer) return SCARD_E_INVALID_PARAMETER;
        T* allocated = Allocate<T>(state, items.size_bytes());
        std::copy(items.begin(), items.end(), allocated);
        *reinterpret_cast<T**>(buffer) = allocated;
    } else if (buffer) {
        if (*length < needed) {
            *length = needed;
            return SCARD_E_INSUFFICIENT_BUFFER;
        }
        std::copy(items.begin(), items.end(), buffer);
    }
    *length = needed;
    return SCARD_S_SUCCESS;
}

}  // namespace

namespace standin {

LONG WINAPI SCardEstablishContext(DWORD scope, LPCVOID, LPCVOID, LPSCARDCONTEXT context)
{
    BusLock bus;
    if (!bus) return SCARD_E_NO_SERVICE;
    if (const auto fault = bus->TakeFault(Api::SCardEstablishContext); fault.fail) return Failed(fault);
    if (!context) return SCARD_E_INVALID_PARAMETER;
    if (scope != SCARD_SCOPE_USER && scope != SCARD_SCOPE_SYSTEM) return SCARD_E_INVALID_VALUE;
    *context = bus->NewFake();
    bus->cardContexts.insert(*context);
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardReleaseContext(SCARDCONTEXT context)
{
    BusLock bus;
    if (!bus) return SCARD_E_NO_SERVICE;
    if (const auto fault = bus->TakeFault(Api::SCardReleaseContext); fault.fail) return Failed(fault);
    return bus->cardContexts.erase(context) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

LONG WINAPI SCardIsValidContext(SCARDCONTEXT context)
{
    BusLock bus;
    if (!bus) return SCARD_E_NO_SERVICE;
    if (const auto fault = bus->TakeFault(Api::SCardIsValidContext); fault.fail) return Failed(fault);
    return bus->cardContexts.contains(context) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

LONG WINAPI SCardListReadersW(SCARDCONTEXT context, LPCWSTR, LPWSTR readers, LPDWORD length)
{
    BusLock bus;
    if (!bus) return SCARD_E_NO_SERVICE;
    if (const auto fault = bus->TakeFault(Api::SCardListReadersW); fault.fail) return Failed(fault);
    if (!bus->cardContexts.contains(context)) return SCARD_E_INVALID_HANDLE;
    if (!length) return SCARD_E_INVALID_PARAMETER;
    std::wstring list;
    for (const auto& device : bus->devices) {
        const auto& own = device->Internal();
        if (own.plugged && own.spec.kind == LinkKind::Reader) {
            list += own.spec.readerName;
            list.push_back(L'\0');
        }
    }
    if (list.empty()) return SCARD_E_NO_READERS_AVAILABLE;
    list.push_back(L'\0');
    return Deliver<wchar_t>(*bus, list, readers, length);
}

LONG WINAPI SCardFreeMemory(SCARDCONTEXT, LPCVOID memory)
{
    BusLock bus;
    if (!bus) return SCARD_E_NO_SERVICE;
    if (const auto fault = bus->TakeFault(Api::SCardFreeMemory); fault.fail) return Failed(fault);
    // Memory the service did not allocate, or freed twice.
    return bus->cardMemory.erase(memory) ? SCARD_S_SUCCESS : SCARD_E_INVALID_PARAMETER;
}

LONG WINAPI SCardConnectA(SCARDCONTEXT context, LPCSTR reader, DWORD shareMode, DWORD preferredProtocols,
                          LPSCARDHANDLE card, LPDWORD activeProtocol)
{
    BusLock bus;
    if (!bus) return SCARD_E_NO_SERVICE;
    const auto fault = bus->TakeFault(Api::SCardConnectA);
    // A fault with code 0 is a connect that succeeds and still gives no card handle.
    if (fault.fail && fault.code == SCARD_S_SUCCESS) {
        if (card) *card = 0;
        SetLastError(fault.lastError);
        return SCARD_S_SUCCESS;
    }
    if (fault.fail) return Failed(fault);
    if (!bus->cardContexts.contains(context)) return SCARD_E_INVALID_HANDLE;
    if (!reader || !card || !activeProtocol) return SCARD_E_INVALID_PARAMETER;
    Device* device = FindReader(*bus, reader);
    if (!device) return SCARD_E_UNKNOWN_READER;
    auto& own = device->Internal();
    own.opens.push_back({shareMode, 0, 0, preferredProtocols});
    if (!(preferredProtocols & own.spec.reader.protocol)) return SCARD_E_PROTO_MISMATCH;
    *card = bus->NewFake();
    *activeProtocol = own.spec.reader.protocol;
    bus->cardConnections[*card] = {device, context, own.spec.reader.protocol};
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardDisconnect(SCARDHANDLE card, DWORD)
{
    BusLock bus;
    if (!bus) return SCARD_E_NO_SERVICE;
    if (const auto fault = bus->TakeFault(Api::SCardDisconnect); fault.fail) return Failed(fault);
    return bus->cardConnections.erase(card) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

LONG WINAPI SCardTransmit(SCARDHANDLE card, LPCSCARD_IO_REQUEST sendPci, LPCBYTE sendBuffer, DWORD sendLength,
                          LPSCARD_IO_REQUEST, LPBYTE receiveBuffer, LPDWORD receiveLength)
{
    BusLock bus;
    if (!bus) return SCARD_E_NO_SERVICE;
    const auto connection = bus->cardConnections.find(card);
    if (connection == bus->cardConnections.end()) return SCARD_E_INVALID_HANDLE;
    auto& device = connection->second.device->Internal();
    if (!device.plugged) return SCARD_W_REMOVED_CARD;
    if (const auto fault = bus->TakeFault(Api::SCardTransmit); fault.fail) return Failed(fault);
    if (!sendPci || !sendBuffer || !receiveBuffer || !receiveLength || sendLength == 0)
        return SCARD_E_INVALID_PARAMETER;
    if (sendPci->cbPciLength < sizeof(SCARD_IO_REQUEST)) return SCARD_E_INVALID_PARAMETER;
    if (sendPci->dwProtocol != connection->second.protocol) return SCARD_E_PROTO_MISMATCH;

    const std::span<const uint8_t> apdu(sendBuffer, sendLength);
    const size_t at = device.wire.size();
    device.Record(WireKind::Apdu, 0, *receiveLength, apdu);
    // A response that does not fit the receive buffer is lost, as with the platform's service.
    const auto scripted = device.Scripted(device.wire[at]);
    std::vector<uint8_t> response = scripted ? scripted->bytes : CardRespond(device, apdu);
    if (response.size() > *receiveLength) {
        *receiveLength = static_cast<DWORD>(response.size());
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    memcpy(receiveBuffer, response.data(), response.size());
    *receiveLength = static_cast<DWORD>(response.size());
    device.wire[at].received = std::move(response);
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardGetAttrib(SCARDHANDLE card, DWORD attribute, LPBYTE buffer, LPDWORD length)
{
    BusLock bus;
    if (!bus) return SCARD_E_NO_SERVICE;
    if (const auto fault = bus->TakeFault(Api::SCardGetAttrib); fault.fail) return Failed(fault);
    const auto connection = bus->cardConnections.find(card);
    if (connection == bus->cardConnections.end()) return SCARD_E_INVALID_HANDLE;
    if (!length) return SCARD_E_INVALID_PARAMETER;
    if (attribute != kAttrAtr) return SCARD_E_UNSUPPORTED_FEATURE;
    const auto& atr = connection->second.device->Internal().spec.reader.atr;
    return Deliver<uint8_t>(*bus, atr, buffer, length);
}

}  // namespace standin
}  // namespace yent::sim
