/*
 * Passes command frames to a simulated token and spoils one chosen exchange, with the fault drawn
 * from a seeded generator. Arm picks the exchange; Exchange counts frames, and at the chosen one
 * draws the fault, sets up what must happen before the token answers, then alters the reply.
 * Envelope faults change the plaintext of a secure reply, while the others act on the wire, the
 * session or the plug. The result is kept as an AppliedFault, whose Judged weighs the fault
 * against link, command and Le.
 */
#include "HostileLink.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace yent::test {

namespace {

constexpr size_t kReplyHeader = 4;  // status word, data length
constexpr size_t kSendHeader = 8;
constexpr uint8_t kClaSecure = 0xB4;
constexpr uint8_t kClaPlain = 0xB0;
constexpr uint8_t kEnumContainer = 0x46;
constexpr uint8_t kEnumContainerList = 0x01;  // P1 of the listing
constexpr uint16_t kLogFileId = 0xA000;
constexpr uint8_t kPinStatus = 0x14;
// Statuses no command takes as a normal answer: unknown error, wrong data, memory failure,
// conditions of use not satisfied.
constexpr uint16_t kErrorStatuses[] = {0x6F00, 0x6A80, 0x6581, 0x6985};

// A draw picks by position here and in kEnvelopeKinds, so reordering or adding entries changes
// which fault a given draw yields.
constexpr FaultKind kPlainKinds[] = {FaultKind::Unplug,    FaultKind::Status, FaultKind::DropSession,
                                     FaultKind::LengthLie, FaultKind::Empty,  FaultKind::Cut,
                                     FaultKind::CutEven,   FaultKind::Extend, FaultKind::ExtendEven,
                                     FaultKind::Flip,      FaultKind::Fill,   FaultKind::Magic};
constexpr FaultKind kEnvelopeKinds[] = {
    FaultKind::EnvCounter, FaultKind::EnvLengthMore, FaultKind::EnvLengthLess, FaultKind::EnvCut,
    FaultKind::EnvExtend,  FaultKind::EnvFlip,       FaultKind::EnvFill};

// Holds as long as the enum keeps the envelope kinds last, from EnvCounter on.
bool IsEnvelope(FaultKind kind) { return kind >= FaultKind::EnvCounter; }

// The commands whose short answer the library takes as it comes: by INS and P1, plain ones on the
// wire, secure ones inside the envelope.
bool ReadAsItComes(std::span<const uint8_t> frame)
{
    struct Command {
        uint8_t cla, ins, p1;
    };
    static constexpr Command kCommands[] = {
        {0xB0, 0x46, 0x01},  // container list
        {0xB0, 0x04, 0x00},  // device information
        {0xB0, 0x2A, 0x00},  // application name and information
        {0xB0, 0x4A, 0x00},  // container header
        {0xB4, 0x14, 0x00},  // PIN status
        {0xB4, 0x18, 0x00},  // the challenges of verification, change, unblocking and reset
        {0xB4, 0x16, 0x00}, {0xB4, 0x1A, 0x00}, {0xB4, 0x2B, 0x00},
    };
    if (frame.size() < 3) return false;
    return std::any_of(std::begin(kCommands), std::end(kCommands), [&](const Command& c) {
        return c.cla == frame[0] && c.ins == frame[1] && c.p1 == frame[2];
    });
}

bool IsLogCommand(std::span<const uint8_t> frame)
{
    // The plain file commands carry 00 00 and the file identifier first.
    static constexpr uint8_t kFileInstructions[] = {0x30, 0x32, 0x36, 0x38, 0x3A};
    if (frame.size() < kSendHeader + 4 || frame[0] == kClaSecure) return false;
    if (std::find(std::begin(kFileInstructions), std::end(kFileInstructions), frame[1]) ==
        std::end(kFileInstructions))
        return false;
    return (frame[kSendHeader + 2] << 8 | frame[kSendHeader + 3]) == kLogFileId;
}

// Writes the low 16 bits big-endian: 300 becomes 01 2C. It also serves for the status word and the
// envelope counter, and the caller makes sure both bytes exist.
void SetLength(std::vector<uint8_t>& bytes, size_t at, size_t length)
{
    bytes[at] = static_cast<uint8_t>(length >> 8);
    bytes[at + 1] = static_cast<uint8_t>(length);
}

// The data after a header of that size, altered in place.
void AlterData(FaultKind kind, uint32_t parameter, std::vector<uint8_t>& bytes, size_t header,
               size_t lengthAt)
{
    const size_t data = bytes.size() - header;
    switch (kind) {
        case FaultKind::Cut:
        case FaultKind::CutEven:
        case FaultKind::EnvCut: {
            // Takes one byte up to all of them: with 16 data bytes and parameter 35, 35 % 16 + 1 =
            // 4 go and 12 stay. Empty data is left alone, which also keeps the modulo off zero.
            const size_t cut = data == 0 ? 0 : 1 + parameter % data;
            bytes.resize(bytes.size() - cut);
            // A plain Cut keeps the old length, so the header claims bytes that are gone.
            if (kind != FaultKind::Cut) SetLength(bytes, lengthAt, data - cut);
            break;
        }
        case FaultKind::Extend:
        case FaultKind::ExtendEven:
        case FaultKind::EnvExtend: {
            const size_t more = 1 + parameter % 300;
            for (size_t i = 0; i < more; ++i) bytes.push_back(static_cast<uint8_t>(parameter >> (i % 24)));
            if (kind != FaultKind::Extend) SetLength(bytes, lengthAt, data + more);
            break;
        }
        case FaultKind::Flip:
        case FaultKind::EnvFlip:
            // With no data the low length byte is changed instead. The mask is 1 to 255, never 0,
            // so some byte does change: parameter 0x0205 on 16 data bytes XORs byte 5 with 3.
            if (data == 0)
                bytes[lengthAt + 1] ^= static_cast<uint8_t>(1 + parameter % 255);
            else
                bytes[header + parameter % data] ^= static_cast<uint8_t>(1 + (parameter >> 8) % 255);
            break;
        case FaultKind::Fill:
        case FaultKind::EnvFill:
            std::fill(bytes.begin() + static_cast<ptrdiff_t>(header), bytes.end(), 0xFF);
            break;
        case FaultKind::Magic: {
            static constexpr uint8_t kHeader[] = {'T', 'O', 'L', 'M', 0x00, 0x00, 0x00, 0x80};
            if (data < sizeof kHeader) {
                bytes.resize(header + sizeof kHeader);
                SetLength(bytes, lengthAt, sizeof kHeader);
            }
            std::copy(std::begin(kHeader), std::end(kHeader), bytes.begin() + static_cast<ptrdiff_t>(header));
            break;
        }
        default:
            break;
    }
}

}  // namespace

const char* FaultName(FaultKind kind)
{
    // Indexed by the enum's value, so the order must follow FaultKind and a new kind needs its
    // name at the same place.
    static constexpr const char* kNames[] = {
        "unplug",       "status",          "drop-session",     "length-lie",           "empty",
        "cut",          "cut-even",        "extend",           "extend-even",          "flip",
        "fill",         "magic",           "envelope-counter", "envelope-length-more", "envelope-length-less",
        "envelope-cut", "envelope-extend", "envelope-flip",    "envelope-fill"};
    return kNames[static_cast<size_t>(kind)];
}

bool Detectable(FaultKind kind)
{
    // The kinds answered false change content that may still read as a well-formed reply or, for
    // Cut, depend on the link, which Judged sorts out.
    switch (kind) {
        case FaultKind::Cut:
        case FaultKind::Flip:
        case FaultKind::Fill:
        case FaultKind::Magic:
        case FaultKind::EnvFlip:
        case FaultKind::EnvFill:
            return false;
        default:
            return true;
    }
}

bool AppliedFault::Judged() const
{
    // Comes first because too much data overrides the exemptions below: with Le 256, a container
    // list of 100 bytes extended by 50 is excused, but extended by 200 it holds 300 and is judged.
    if (pastLe) return true;
    // A cut frame, or an empty reply whose length a flip changed: the length field claims bytes
    // that the frame lacks, which only a HID link reads on as the report's zeros.
    if (claimsMissing && (kind == FaultKind::Cut || kind == FaultKind::Flip)) return !hidLink;
    return Detectable(kind) && !toleratedCut && !moreContainers;
}

bool Refusal(FaultKind kind)
{
    return kind == FaultKind::Unplug || kind == FaultKind::Status || kind == FaultKind::Empty;
}

std::string AppliedFault::Describe() const
{
    char text[160];
    std::snprintf(text, sizeof text, "exchange %u (INS %02X, %s%s): %s/%u", static_cast<unsigned>(exchange),
                  ins, secure ? "secure" : "plain",
                  logCommand ? ", operation log" : (sessionProbe ? ", session probe" : ""), FaultName(kind),
                  static_cast<unsigned>(parameter));
    return text;
}

void HostileLink::Arm(size_t exchange, uint64_t draw)
{
    // The running count isn't reset here, so an exchange index that has already passed won't
    // match. Clearing the last result keeps an old fault from standing for a run that never
    // reaches its exchange.
    m_armed = std::pair{exchange, draw};
    m_applied.reset();
}

std::vector<uint8_t> HostileLink::Exchange(std::span<const uint8_t> commandFrame)
{
    const size_t index = m_count++;
    if (!m_armed || m_armed->first != index) return m_token->Exchange(commandFrame);

    // The draw seeds everything random, in a fixed order: kind, parameter, then the status word in
    // AlterWire. An added or moved call would make a known draw give another fault.
    std::mt19937_64 random(m_armed->second);
    m_armed.reset();
    AppliedFault fault;
    fault.exchange = index;
    fault.ins = commandFrame.size() > 1 ? commandFrame[1] : 0;
    fault.secure = !commandFrame.empty() && commandFrame[0] == kClaSecure;
    fault.logCommand = IsLogCommand(commandFrame);
    fault.sessionProbe = fault.secure && commandFrame.size() >= 4 && commandFrame[1] == kPinStatus &&
                         commandFrame[2] == 0 && commandFrame[3] == 0;
    fault.hidLink = m_device != nullptr && m_device->Spec().kind == sim::LinkKind::Hid;
    if (commandFrame.size() >= kSendHeader)
        fault.le = static_cast<uint16_t>(commandFrame[6] << 8 | commandFrame[7]);
    // A secure command may meet any fault; a plain one those of the wire.
    const size_t plainKinds = std::size(kPlainKinds);
    const size_t choices = plainKinds + (fault.secure ? std::size(kEnvelopeKinds) : 0);
    const size_t choice = random() % choices;
    // A plain command has 12 choices and a secure one 19; a choice of 14 is kEnvelopeKinds[2],
    // EnvLengthLess.
    fault.kind = choice < plainKinds ? kPlainKinds[choice] : kEnvelopeKinds[choice - plainKinds];
    fault.parameter = static_cast<uint32_t>(random());

    // Done before the exchange, so this very command meets the token after the drop.
    if (fault.kind == FaultKind::DropSession) m_token->DropSession();
    if (IsEnvelope(fault.kind)) {
        // Registered before the exchange, since it has to act on the plaintext of the reply that
        // exchange produces. The lambda holds copies, so it doesn't depend on the local fault.
        const FaultKind kind = fault.kind;
        const uint32_t parameter = fault.parameter;
        m_token->AlterSecureReply(
            0, [kind, parameter](std::vector<uint8_t>& body) { AlterEnvelope(kind, parameter, body); });
    }
    std::vector<uint8_t> reply = m_token->Exchange(commandFrame);
    if (fault.kind == FaultKind::Unplug && m_device != nullptr) {
        m_bus.Unplug(*m_device);
        m_unplugged = true;
    }
    // Has to precede the checks below, which measure the reply as altered, and it may replace the
    // parameter.
    AlterWire(fault, random, reply);
    fault.toleratedCut =
        (fault.kind == FaultKind::CutEven || fault.kind == FaultKind::EnvCut) && ReadAsItComes(commandFrame);
    fault.moreContainers = fault.kind == FaultKind::ExtendEven && commandFrame.size() >= 3 &&
                           commandFrame[0] == kClaPlain && commandFrame[1] == kEnumContainer &&
                           commandFrame[2] == kEnumContainerList;
    // A secure reply's data are known only as cipher text here: its plain length stays unjudged.
    if (!fault.secure && reply.size() >= kReplyHeader) {
        // The HID link reads as many bytes as the length field counts; the other links the frame.
        const size_t claimed = reply[2] << 8 | reply[3];
        const size_t held = reply.size() - kReplyHeader;
        // Four of 16 data bytes cut without mending the length gives claimed 16, held 12.
        fault.claimsMissing = claimed > held;
        fault.pastLe = (fault.hidLink ? claimed : held) > fault.le;
    }
    m_applied = fault;
    if (m_tell) m_tell(fault);
    return reply;
}

void HostileLink::AlterWire(AppliedFault& fault, std::mt19937_64& random, std::vector<uint8_t>& reply) const
{
    // A reply without a full header goes back unaltered, even for Empty, though the fault is still
    // recorded.
    if (reply.size() < kReplyHeader) return;
    switch (fault.kind) {
        case FaultKind::Status: {
            const uint16_t status = kErrorStatuses[random() % std::size(kErrorStatuses)];
            fault.parameter = status;
            SetLength(reply, 0, status);
            break;
        }
        case FaultKind::LengthLie:
            // Claims 0xFF00 to 0xFFFF bytes: parameter 5 gives 0xFFFA.
            SetLength(reply, 2, 0xFFFF - fault.parameter % 0x100);
            break;
        case FaultKind::Empty:
            reply.clear();
            break;
        case FaultKind::Cut:
        case FaultKind::CutEven:
        case FaultKind::Extend:
        case FaultKind::ExtendEven:
        case FaultKind::Flip:
        case FaultKind::Fill:
        case FaultKind::Magic:
            AlterData(fault.kind, fault.parameter, reply, kReplyHeader, 2);
            break;
        default:
            break;
    }
}

void HostileLink::AlterEnvelope(FaultKind kind, uint32_t parameter, std::vector<uint8_t>& body)
{
    // The plaintext: next counter (2), data length (2), data.
    if (body.size() < kReplyHeader) return;
    const size_t data = body.size() - kReplyHeader;
    switch (kind) {
        case FaultKind::EnvCounter:
            // Moves the counter on by 1 to 100, so it never keeps its value; past 0xFFFF it wraps,
            // as SetLength drops the carry.
            SetLength(body, 0, (body[0] << 8 | body[1]) + 1 + parameter % 100);
            break;
        case FaultKind::EnvLengthMore:
            SetLength(body, 2, data + 1 + parameter % 300);
            break;
        case FaultKind::EnvLengthLess:
            // No length is less than 0, so empty data get 0xFFFF, a claim too large rather than
            // too small; 16 bytes and parameter 35 give 3.
            SetLength(body, 2, data == 0 ? 0xFFFF : parameter % data);
            break;
        default:
            // The cut and extend kinds rewrite the inner length to match, so the envelope agrees
            // with itself.
            AlterData(kind, parameter, body, kReplyHeader, 2);
            break;
    }
}

}  // namespace yent::test
