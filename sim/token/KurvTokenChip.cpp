// Chip commands: device information, label, serial numbers, the authentication key, flash, the
// application and random numbers.
#include <algorithm>

#include <openssl/rand.h>

#include "KurvToken.h"
#include "TokenStatus.h"

namespace yent::sim {

namespace {
constexpr size_t kLabelSize = 32;
constexpr size_t kSerialMax = 16;
// The fields DeviceInfo() writes come to 236 bytes, so the last 52 of the 288 are zero padding. A
// field added there has to come out of that padding, since the final resize would cut off anything
// beyond 288.
constexpr size_t kDevInfoSize = 288;
constexpr size_t kTextField = 64;
constexpr size_t kSerialField = 32;
constexpr uint8_t kInfoDevice = 0;
constexpr uint8_t kInfoLabel = 1;
constexpr uint8_t kInfoSerial = 2;
constexpr uint8_t kInfoChipSerial = 3;
constexpr uint8_t kInsReadFlashLarge = 0xEA;
constexpr size_t kFlashAddressSize = 4;
constexpr size_t kFlashPage = 256;
constexpr size_t kFlashReadSmall = 256;
constexpr size_t kFlashReadLarge = 2048;
constexpr size_t kRandomMax = 256;
constexpr char kApplicationName[] = "TAMO";
constexpr size_t kApplicationNameField = 32;
constexpr size_t kApplicationInfoField = 40;
// Capabilities in GM/T 0006 terms: SM1 and SM4 in ECB and CBC; RSA and SM2; SM3, SHA-1, SHA-256.
constexpr uint32_t kSymCapabilities = 0x00000703;
constexpr uint32_t kAsymCapabilities = 0x00030F00;
constexpr uint32_t kHashCapabilities = 0x00000007;
constexpr uint16_t kMaxBufferSize = 2048;
constexpr uint16_t kDeviceModeButton = 2;
constexpr uint16_t kDeviceModePlain = 0;
constexpr uint16_t kLifeApplicationExists = 0x7F00;
constexpr uint8_t kVersionMajor = 1;

bool Params(uint8_t p1, uint8_t p2, uint8_t wantP1, uint8_t wantP2) { return p1 == wantP1 && p2 == wantP2; }

// Writes exactly field bytes whatever the text length, which keeps the fields after it at fixed
// offsets. "Kurv" in a 64-byte field is followed by 60 zeros; a text that fills or exceeds the
// field is cut and has no terminating zero.
void AppendText(std::vector<uint8_t>& out, const std::string& text, size_t field)
{
    const size_t used = std::min(text.size(), field);
    out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(used));
    out.insert(out.end(), field - used, 0);
}

}  // namespace

// The record is positional, so the order of the appends is the format: the label starts at offset
// 132, the serial at 164 and the capability words at 200.
std::vector<uint8_t> KurvToken::DeviceInfo() const
{
    std::vector<uint8_t> info{kVersionMajor, 0, 0, 0};
    AppendText(info, m_config.manufacturer, kTextField);
    AppendText(info, m_config.issuer, kTextField);
    Append(info, m_label);
    AppendText(info, std::string(m_serial.begin(), m_serial.end()), kSerialField);
    info.insert(info.end(), {kVersionMajor, 0, kVersionMajor, 0});
    AppendBE32(info, kSymCapabilities);
    AppendBE32(info, kAsymCapabilities);
    AppendBE32(info, kHashCapabilities);
    // The algorithm sits in the second-lowest byte, the same place it has in the cipher word that
    // SymInit() splits: 19 becomes 0x00001300.
    AppendBE32(info, static_cast<uint32_t>(m_transportAlg) << 8);
    AppendBE32(info, m_config.totalSpace);
    // Capping the used space at the total makes an overfull token report 0 bytes free; the
    // unsigned subtraction would otherwise wrap to a huge number.
    AppendBE32(info, m_config.totalSpace - std::min(m_config.totalSpace, UsedSpace()));
    AppendBE16(info, kMaxBufferSize);
    AppendBE16(info, 0);
    AppendBE16(info, m_config.button ? kDeviceModeButton : kDeviceModePlain);
    AppendBE32(info, 0);
    AppendBE16(info, kLifeApplicationExists);
    info.resize(kDevInfoSize, 0);
    return info;
}

// Counts the contents of files and certificates only; keys, container records and flash take
// nothing from the reported space.
uint32_t KurvToken::UsedSpace() const
{
    size_t used = 0;
    for (const auto& [id, content] : m_files) used += content.size();
    for (const auto& [id, content] : m_certs) used += content.size();
    return static_cast<uint32_t>(used);
}

KurvToken::Answer KurvToken::SetLabel(const Apdu& apdu)
{
    if (!Params(apdu.p1, apdu.p2, 0, 0)) return Status(sw::kWrongP1P2);
    // The exact length matters beyond the format: m_label is a fixed 32-byte array and the copy
    // below has no bound of its own.
    if (apdu.data.size() != kLabelSize || apdu.le != 0) return Status(sw::kWrongLength);
    if (!HostAuthenticated()) return Status(sw::kSecurityStatus);
    std::copy(apdu.data.begin(), apdu.data.end(), m_label.begin());
    return Status(sw::kOk);
}

// Accepts 0 to 16 bytes, and empty data clears the serial. The length is kept as sent, so
// GetInfo() returns the serial unpadded, while the device information pads it to 32.
KurvToken::Answer KurvToken::SetSerial(const Apdu& apdu)
{
    if (!Params(apdu.p1, apdu.p2, 0, 0)) return Status(sw::kWrongP1P2);
    if (apdu.data.size() > kSerialMax || apdu.le != 0) return Status(sw::kWrongLength);
    if (!HostAuthenticated()) return Status(sw::kSecurityStatus);
    m_serial.assign(apdu.data.begin(), apdu.data.end());
    return Status(sw::kOk);
}

KurvToken::Answer KurvToken::GetInfo(const Apdu& apdu)
{
    if (apdu.p2 != 0) return Status(sw::kWrongP1P2);
    if (!apdu.data.empty()) return Status(sw::kWrongLength);
    std::vector<uint8_t> reply;
    switch (apdu.p1) {
        case kInfoDevice:
            reply = DeviceInfo();
            break;
        case kInfoLabel:
            reply.assign(m_label.begin(), m_label.end());
            break;
        case kInfoSerial:
            reply = m_serial;
            break;
        case kInfoChipSerial:
            reply = m_chipSerial;
            break;
        default:
            return Status(sw::kWrongP1P2);
    }
    // Le is the room the host offers, not an exact length. A reply that does not fit is refused
    // whole, never cut: device information with Le 287 fails, and with Le 288 or more it returns
    // 288 bytes.
    if (reply.size() > apdu.le) return Status(sw::kWrongLength);
    return Answer{sw::kOk, std::move(reply)};
}

// The reply is the public key blob directly followed by the maker signature, with no length
// between them, so the host must know the blob size to split it.
KurvToken::Answer KurvToken::ExportAuthKey(const Apdu& apdu)
{
    if (!Params(apdu.p1, apdu.p2, 0, 0)) return Status(sw::kWrongP1P2);
    std::vector<uint8_t> reply = m_authKey->PublicBlob();
    Append(reply, m_makerSignature);
    if (!apdu.data.empty() || reply.size() > apdu.le) return Status(sw::kWrongLength);
    return Answer{sw::kOk, std::move(reply)};
}

KurvToken::Answer KurvToken::EraseFlash(const Apdu& apdu)
{
    if (!Params(apdu.p1, apdu.p2, 0, 0)) return Status(sw::kWrongP1P2);
    if (!apdu.data.empty() || apdu.le != 0) return Status(sw::kWrongLength);
    if (!HostAuthenticated()) return Status(sw::kSecurityStatus);
    std::fill(m_flash.begin(), m_flash.end(), 0xFF);
    return Status(sw::kOk);
}

// The data are a 4-byte address and exactly one 256-byte page. The address need not be a multiple
// of 256, and the bytes replace the old ones without a preceding erase.
KurvToken::Answer KurvToken::WriteFlash(const Apdu& apdu)
{
    if (!Params(apdu.p1, apdu.p2, 0, 0)) return Status(sw::kWrongP1P2);
    TokenReader reader(apdu.data);
    uint32_t address = 0;
    if (!reader.GetBE32(address) || reader.Remaining() != kFlashPage || apdu.le != 0)
        return Status(sw::kWrongLength);
    if (!HostAuthenticated()) return Status(sw::kSecurityStatus);
    // The first test keeps the subtraction in the second from wrapping. In a flash of 0x10000
    // bytes, 0xFF00 is the last address accepted; 0xFF01 leaves only 255 bytes and is refused.
    if (address > m_flash.size() || m_flash.size() - address < kFlashPage) return Status(sw::kWrongOffset);
    std::copy(reader.Rest().begin(), reader.Rest().end(), m_flash.begin() + address);
    return Status(sw::kOk);
}

// Serves two instructions that differ only in the largest Le they accept, 2048 or 256 bytes.
// Unlike writing and erasing, it does not ask for an authenticated host.
KurvToken::Answer KurvToken::ReadFlash(const Apdu& apdu)
{
    if (!Params(apdu.p1, apdu.p2, 0, 0)) return Status(sw::kWrongP1P2);
    const size_t limit = apdu.ins == kInsReadFlashLarge ? kFlashReadLarge : kFlashReadSmall;
    TokenReader reader(apdu.data);
    uint32_t address = 0;
    if (!reader.GetBE32(address) || reader.Remaining() != 0 || apdu.le > limit)
        return Status(sw::kWrongLength);
    if (address >= m_flash.size()) return Status(sw::kWrongOffset);
    // A read that runs past the end is shortened and still succeeds: in 0x10000 bytes, address
    // 0xFFF0 with Le 256 returns 16 bytes. The check above must come first, or the difference
    // could wrap.
    const size_t count = std::min<size_t>(apdu.le, m_flash.size() - address);
    return Answer{sw::kOk,
                  std::vector<uint8_t>(m_flash.begin() + address, m_flash.begin() + address + count)};
}

// Answers with a fixed 72 bytes, the name field and 40 zeros, and changes no state of the token.
KurvToken::Answer KurvToken::OpenApplication(const Apdu& apdu)
{
    if (!Params(apdu.p1, apdu.p2, 0, 0)) return Status(sw::kWrongP1P2);
    TokenReader reader(apdu.data);
    if (!reader.ExpectZeros(2) || reader.Remaining() != 0) return Status(sw::kWrongLength);
    std::vector<uint8_t> reply;
    AppendText(reply, kApplicationName, kApplicationNameField);
    reply.insert(reply.end(), kApplicationInfoField, 0);
    if (reply.size() > apdu.le) return Status(sw::kWrongLength);
    return Answer{sw::kOk, std::move(reply)};
}

KurvToken::Answer KurvToken::GenRandom(const Apdu& apdu)
{
    if (!Params(apdu.p1, apdu.p2, 0, 0)) return Status(sw::kWrongP1P2);
    if (!apdu.data.empty() || apdu.le > kRandomMax) return Status(sw::kWrongLength);
    std::vector<uint8_t> reply(apdu.le);
    // With Le 0 the generator is not called and the command succeeds with no data. Any result but
    // 1 from RAND_bytes means failure, and the buffer, still zeros from its construction, must
    // then not go out as random data.
    if (!reply.empty() && RAND_bytes(reply.data(), static_cast<int>(reply.size())) != 1)
        return Status(sw::kConditionsOfUse);
    return Answer{sw::kOk, std::move(reply)};
}

}  // namespace yent::sim
