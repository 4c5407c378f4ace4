// The link between the stand-in bus and the simulated token, turned hostile at one chosen
// exchange: it unplugs the token, answers an error status, drops the session, or shortens,
// lengthens or corrupts the reply, on the wire or inside a validly enciphered envelope.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "sim/bus/Bus.h"
#include "sim/token/KurvToken.h"

namespace yent::test {

enum class FaultKind {
    Unplug,         // the command reaches the token; the token is gone before it answers
    Status,         // the reply carries an error status instead
    DropSession,    // the token loses its session key just before the command
    LengthLie,      // the reply's length field claims far more than the frame holds
    Empty,          // no reply frame at all
    Cut,            // the reply frame ends early; its length field still claims the rest
    CutEven,        // the reply frame ends early and its length field says so
    Extend,         // bytes after the reply that its length field does not count
    ExtendEven,     // bytes after the reply, counted by its length field
    Flip,           // one byte of the reply's data changed
    Fill,           // the reply's data all 0xFF (the largest lengths and counts)
    Magic,          // the reply's data begins with a multi-part header that claims 2 GiB
    EnvCounter,     // envelope: a wrong next counter
    EnvLengthMore,  // envelope: a data length beyond the data
    EnvLengthLess,  // envelope: a data length short of the data
    EnvCut,         // envelope: less data, length consistent
    EnvExtend,      // envelope: more data, length consistent
    EnvFlip,        // envelope: one byte of the data changed
    EnvFill,        // envelope: the data all 0xFF
};

const char* FaultName(FaultKind kind);

// Faults the library can tell from a sound reply, or must pass over: all but those that change
// a reply's content where the lengths still agree (plain replies and secure envelopes carry no
// checksum, and on HID a frame cut short reads on as the report's zeros).
bool Detectable(FaultKind kind);
// Faults after which the command has not succeeded on the token's word.
bool Refusal(FaultKind kind);

// What the link did at the armed exchange.
struct AppliedFault {
    FaultKind kind = FaultKind::Unplug;
    uint32_t parameter = 0;
    size_t exchange = 0;
    uint8_t ins = 0;
    bool secure = false;
    bool logCommand = false;    // a command on the operation log's file
    bool sessionProbe = false;  // the secure PIN-status query that tells whether a session exists
    // A cut, its length consistent, of an answer the library reads as it comes: a container list
    // (a trailing part of a record is passed over), the device information, the application's
    // name and information, a container header, the PIN status or a PIN challenge. It reads as a
    // token that answers short.
    bool toleratedCut = false;
    // A container list lengthened, its length consistent, within what the command asks for (past
    // it, pastLe holds): it reads as a token with more containers.
    bool moreContainers = false;
    bool hidLink = false;  // the link reads a reply's length field and the report's bytes up to it
    uint16_t le = 0;       // the reply data the command asks for
    // Of a plain reply (a secure one's data are cipher text here): its length field claims more
    // data than the frame holds; the data the link reads are more than the command asks for, a
    // count the library can check whatever the bytes are.
    bool claimsMissing = false;
    bool pastLe = false;
    // Whether the library could tell this fault, or must pass over it: a success after it must
    // then give the unfaulted run's answers.
    bool Judged() const;
    std::string Describe() const;
};

class HostileLink final : public sim::FrameDevice {
public:
    HostileLink(sim::Bus& bus, std::shared_ptr<sim::KurvToken> token) : m_bus(bus), m_token(std::move(token))
    {}

    void Attach(sim::Device* device) { m_device = device; }
    // Told of the fault as soon as it is applied, before the library sees the reply.
    void OnApplied(std::function<void(const AppliedFault&)> tell) { m_tell = std::move(tell); }
    // The exchange (counted over the link's life) to turn hostile, and the draw that picks how.
    void Arm(size_t exchange, uint64_t draw);
    void Disarm() { m_armed.reset(); }
    const std::optional<AppliedFault>& Applied() const { return m_applied; }
    void ClearApplied() { m_applied.reset(); }
    size_t Count() const { return m_count; }
    bool Unplugged() const { return m_unplugged; }
    void Replugged() { m_unplugged = false; }

    std::vector<uint8_t> Exchange(std::span<const uint8_t> commandFrame) override;

private:
    void AlterWire(AppliedFault& fault, std::mt19937_64& random, std::vector<uint8_t>& reply) const;
    static void AlterEnvelope(FaultKind kind, uint32_t parameter, std::vector<uint8_t>& body);

    sim::Bus& m_bus;
    std::shared_ptr<sim::KurvToken> m_token;
    sim::Device* m_device = nullptr;
    size_t m_count = 0;
    std::optional<std::pair<size_t, uint64_t>> m_armed;
    std::optional<AppliedFault> m_applied;
    bool m_unplugged = false;
    std::function<void(const AppliedFault&)> m_tell;
};

}  // namespace yent::test
