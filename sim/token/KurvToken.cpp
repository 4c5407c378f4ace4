#include "KurvToken.h"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "TokenStatus.h"
#include "common/IssuerValues.h"
#include "sim/issuer_secrets.h"

namespace yent::sim {

namespace {
constexpr uint8_t kClaPlain = 0xB0;
constexpr uint8_t kClaSecure = 0xB4;
constexpr size_t kSendHeaderSize = 8;
constexpr size_t kSecureHeaderSize = 4;  // counter and length in front of the plaintext
constexpr size_t kChipSerialSize = 16;
constexpr uint16_t kDataObjectTable = 0xD000;
constexpr size_t kDataObjectTableSize = 592;
constexpr size_t kProductTagSize = sizeof provisioned::kProductTag;
}  // namespace

// Which command needs secure messaging is the token's rule: everything that touches a PIN, a
// private key, a container or a certificate write travels enciphered.
const KurvToken::Route KurvToken::kRoutes[] = {
    {0x02, false, &KurvToken::SetLabel},
    {0x03, false, &KurvToken::SetSerial},
    {0x04, false, &KurvToken::GetInfo},
    {0x07, false, &KurvToken::ExportAuthKey},
    {0x0A, false, &KurvToken::SetSessionKey},
    {0x10, false, &KurvToken::ExternalAuth},
    {0x14, true, &KurvToken::PinStatus},
    {0x16, true, &KurvToken::PinExchange},
    {0x18, true, &KurvToken::PinExchange},
    {0x1A, true, &KurvToken::PinExchange},
    {0x1C, false, &KurvToken::ClearAuthCode},
    {0x2A, false, &KurvToken::OpenApplication},
    {0x2B, true, &KurvToken::PinExchange},
    {0x30, false, &KurvToken::CreateFile},
    {0x32, false, &KurvToken::DeleteFile},
    {0x36, false, &KurvToken::FileInfo},
    {0x38, false, &KurvToken::ReadFile},
    {0x3A, false, &KurvToken::WriteFile},
    {0x40, true, &KurvToken::CreateContainer},
    {0x46, false, &KurvToken::EnumContainers},
    {0x48, true, &KurvToken::DeleteContainer},
    {0x4A, false, &KurvToken::OpenContainer},
    {0x4C, true, &KurvToken::WriteCert},
    {0x4E, false, &KurvToken::ReadCert},
    {0x50, false, &KurvToken::GenRandom},
    {0x54, true, &KurvToken::GenerateRsa},
    {0x56, true, &KurvToken::ImportRsaKeyPair},
    {0x57, true, &KurvToken::RsaPrivate},
    {0x67, true, &KurvToken::AdminSign},
    {0x70, true, &KurvToken::GenerateSm2},
    {0x72, true, &KurvToken::ImportSm2KeyPair},
    {0x73, true, &KurvToken::Sm2Sign},
    {0x75, true, &KurvToken::Sm2Decrypt},
    {0x88, false, &KurvToken::ExportPublicKey},
    {0xA0, true, &KurvToken::ImportWrappedKey},
    {0xA2, true, &KurvToken::ImportSymKey},
    {0xA4, false, &KurvToken::SymInit},
    {0xA8, false, &KurvToken::SymUpdate},
    {0xAA, false, &KurvToken::SymFinal},
    {0xAC, false, &KurvToken::SymInit},
    {0xB0, false, &KurvToken::SymUpdate},
    {0xB2, false, &KurvToken::SymFinal},
    {0xB6, false, &KurvToken::Hash},
    {0xE1, false, &KurvToken::EraseFlash},
    {0xE2, false, &KurvToken::WriteFlash},
    {0xE3, false, &KurvToken::ReadFlash},
    {0xE9, false, &KurvToken::WriteFlash},
    {0xEA, false, &KurvToken::ReadFlash},
};

KurvToken::KurvToken(TokenConfig config) : m_config(std::move(config)) { Issue(); }

KurvToken::~KurvToken()
{
    OPENSSL_cleanse(m_externalAuthKey.data(), m_externalAuthKey.size());
    if (m_sessionKey) OPENSSL_cleanse(m_sessionKey->data(), m_sessionKey->size());
}

std::vector<uint8_t> KurvToken::PinDigest(const std::string& pin)
{
    return TokenDigest::Md5(std::span(reinterpret_cast<const uint8_t*>(pin.data()), pin.size()));
}

std::array<uint8_t, 16> KurvToken::Random16()
{
    std::array<uint8_t, 16> value{};
    RAND_bytes(value.data(), static_cast<int>(value.size()));
    return value;
}

// What the maker does once: chip serial, authentication key pair with the maker's signature
// over it, the external-authentication key derived from the issuer's master key, the PIN key,
// the default PINs and the empty data-object table.
void KurvToken::Issue()
{
    const bool sm2 = m_config.kind == TokenKind::Sm2Sm4;
    m_transportAlg = m_config.transportAlg ? m_config.transportAlg : (sm2 ? kAlgSm4 : kAlg3Des2Key);

    m_chipSerial = m_config.chipSerial;
    if (m_chipSerial.empty()) {
        const auto random = Random16();
        m_chipSerial.assign(random.begin(), random.end());
    }
    m_chipSerial.resize(std::min(m_chipSerial.size(), kChipSerialSize));

    // External-authentication key: the first 16 bytes of CBC(master key, MD5(chip serial)).
    const auto digest = TokenDigest::Md5(m_chipSerial);
    if (auto derived = TokenCipher::CbcEncrypt(m_transportAlg, provisioned::kMasterKey, digest)) {
        std::copy_n(derived->begin(), m_externalAuthKey.size(), m_externalAuthKey.begin());
        OPENSSL_cleanse(derived->data(), derived->size());
    }

    std::vector<uint8_t> signedPart(provisioned::kProductTag, provisioned::kProductTag + kProductTagSize);
    if (sm2) {
        m_authKey = TokenKey::GenerateSm2();
        Append(signedPart, m_authKey->PublicBlob());
        const auto maker = TokenKey::FromPem(issuer::kMakerSm2PrivatePem, true);
        m_makerSignature =
            maker->Sm2SignDigest(TokenDigest::Of(EVP_sm3(), signedPart)).value_or(std::vector<uint8_t>{});
    } else {
        m_authKey = TokenKey::GenerateRsa(kAlgRsa1024);
        Append(signedPart, m_authKey->PublicBlob());
        const auto maker = TokenKey::FromPem(issuer::kMakerRsaPrivatePem, false);
        m_makerSignature = maker->RsaSign(TokenDigest::Of(EVP_sha1(), signedPart), EVP_sha1())
                               .value_or(std::vector<uint8_t>{});
    }
    if (m_config.badMakerSignature && !m_makerSignature.empty())
        m_makerSignature[m_makerSignature.size() / 2] ^= 0x01;
    m_pinKey = TokenKey::GenerateRsa(kAlgRsa1024);

    const std::string* defaults[2] = {&m_config.adminPin, &m_config.userPin};
    const uint8_t tries[2] = {m_config.adminTries, m_config.userTries};
    for (uint8_t type : {kAdminPin, kUserPin}) {
        Pin& pin = m_pins[type];
        pin.digest = PinDigest(*defaults[type]);
        pin.maxTries = pin.triesLeft = tries[type];
    }

    std::copy_n(m_config.label.begin(), std::min(m_config.label.size(), m_label.size()), m_label.begin());
    m_serial.assign(m_config.serial.begin(), m_config.serial.end());
    m_serial.resize(std::min(m_serial.size(), kChipSerialSize));
    m_files[kDataObjectTable] = std::vector<uint8_t>(kDataObjectTableSize, 0);
    m_flash.assign(m_config.flashSize, 0xFF);
}

std::vector<uint8_t> KurvToken::Exchange(std::span<const uint8_t> commandFrame)
{
    std::lock_guard lock(m_mutex);
    DecodedCommand record;
    std::vector<uint8_t> reply = Process(commandFrame, record);
    m_decoded.push_back(std::move(record));
    ApplyFaults(reply);
    std::erase_if(m_secureFaults, [&](const auto& fault) { return fault.first == m_exchanges; });
    ++m_exchanges;
    return reply;
}

std::vector<uint8_t> KurvToken::Process(std::span<const uint8_t> frame, DecodedCommand& record)
{
    TokenReader reader(frame);
    uint8_t cla = 0;
    uint16_t length = 0;
    Apdu apdu;
    if (!reader.Get8(cla) || !reader.Get8(apdu.ins) || !reader.Get8(apdu.p1) || !reader.Get8(apdu.p2) ||
        !reader.GetBE16(length) || !reader.GetBE16(apdu.le) || reader.Remaining() != length) {
        record.sw = sw::kWrongLength;
        return Frame(record.sw, {});
    }
    record.cla = cla;
    record.ins = apdu.ins;
    record.p1 = apdu.p1;
    record.p2 = apdu.p2;
    record.le = apdu.le;

    if (cla == kClaPlain) {
        apdu.data = reader.Rest();
        record.data.assign(apdu.data.begin(), apdu.data.end());
        const Answer answer = Dispatch(apdu, false);
        record.sw = answer.sw;
        return Frame(answer.sw, answer.data);
    }
    if (cla != kClaSecure) {
        record.sw = sw::kClaNotSupported;
        return Frame(record.sw, {});
    }

    // Secure messaging: refusals before the command is authenticated carry no body, and a
    // command that does not decipher, or carries a stale counter, ends the session.
    record.secure = true;
    if (!m_sessionKey) {
        record.sw = sw::kSecureMessaging;
        return Frame(record.sw, {});
    }
    auto plain = TokenCipher::CbcDecrypt(m_transportAlg, *m_sessionKey, reader.Rest());
    if (!plain) {
        EndSession();
        record.sw = sw::kDecryptPad;
        return Frame(record.sw, {});
    }
    TokenReader inner(*plain);
    uint16_t counter = 0;
    uint16_t lc = 0;
    if (!inner.GetBE16(counter) || !inner.GetBE16(lc) || counter != m_counter) {
        OPENSSL_cleanse(plain->data(), plain->size());
        EndSession();
        record.sw = sw::kSecureMessaging;
        return Frame(record.sw, {});
    }
    if (inner.Remaining() != lc) {
        OPENSSL_cleanse(plain->data(), plain->size());
        record.sw = sw::kWrongLength;
        return Frame(record.sw, {});
    }
    apdu.data = inner.Rest();
    record.data.assign(apdu.data.begin(), apdu.data.end());
    Answer answer = Dispatch(apdu, true);
    OPENSSL_cleanse(plain->data(), plain->size());
    record.sw = answer.sw;
    if (!m_sessionKey) return Frame(answer.sw, {});

    // The reply carries the next counter, which the host sends with its next secure command.
    ++m_counter;
    std::vector<uint8_t> body;
    AppendBE16(body, m_counter);
    AppendBE16(body, static_cast<uint16_t>(answer.data.size()));
    Append(body, answer.data);
    ApplySecureFaults(body);
    auto cipher = TokenCipher::CbcEncrypt(m_transportAlg, *m_sessionKey, body);
    OPENSSL_cleanse(body.data(), body.size());
    OPENSSL_cleanse(answer.data.data(), answer.data.size());
    return Frame(answer.sw, cipher.value_or(std::vector<uint8_t>{}));
}

KurvToken::Answer KurvToken::Dispatch(const Apdu& apdu, bool secure)
{
    const auto route = std::find_if(std::begin(kRoutes), std::end(kRoutes),
                                    [&](const Route& r) { return r.ins == apdu.ins; });
    if (route == std::end(kRoutes)) return Status(sw::kInsNotSupported);
    if (route->secure && !secure) return Status(sw::kSecurityStatus);
    if (!route->secure && secure) return Status(sw::kClaNotSupported);
    Answer answer = (this->*route->handler)(apdu);
    const auto fixed = m_replyLengths.find({apdu.ins, apdu.p1});
    if (fixed != m_replyLengths.end() && answer.sw == sw::kOk) answer.data.resize(fixed->second, kReplyFill);
    return answer;
}

std::vector<uint8_t> KurvToken::Frame(uint16_t status, std::span<const uint8_t> data) const
{
    std::vector<uint8_t> frame;
    AppendBE16(frame, status);
    AppendBE16(frame, static_cast<uint16_t>(data.size()));
    Append(frame, data);
    return frame;
}

void KurvToken::ApplyFaults(std::vector<uint8_t>& reply)
{
    for (auto it = m_faults.begin(); it != m_faults.end();) {
        if (it->first == m_exchanges) {
            it->second(reply);
            it = m_faults.erase(it);
        } else {
            ++it;
        }
    }
}

void KurvToken::ApplySecureFaults(std::vector<uint8_t>& body)
{
    for (auto it = m_secureFaults.begin(); it != m_secureFaults.end();) {
        if (it->first == m_exchanges) {
            it->second(body);
            it = m_secureFaults.erase(it);
        } else {
            ++it;
        }
    }
}

void KurvToken::SetButtonMode(ButtonMode mode, unsigned polls)
{
    std::lock_guard lock(m_mutex);
    m_buttonMode = mode;
    m_buttonPolls = polls;
}

void KurvToken::PressButton()
{
    std::lock_guard lock(m_mutex);
    if (m_buttonWaiting) m_buttonPressed = true;
}

void KurvToken::DropSession()
{
    std::lock_guard lock(m_mutex);
    EndSession();
}

void KurvToken::EndSession()
{
    if (m_sessionKey) OPENSSL_cleanse(m_sessionKey->data(), m_sessionKey->size());
    m_sessionKey.reset();
    m_counter = 0;
}

void KurvToken::PowerCycle()
{
    std::lock_guard lock(m_mutex);
    EndSession();
    m_authenticated = false;
    m_authChallenge.reset();
    m_challenge = {};
    m_login = {};
    m_fileWrite = {};
    m_certWrite = {};
    m_rsaImport = {};
    m_symKeys.clear();
    m_unwrappedKey.reset();
    m_cipher.reset();
    m_hash.reset();
    m_buttonWaiting = m_buttonPressed = false;
}

void KurvToken::AlterReply(unsigned exchangesFromNow, ReplyFault fault)
{
    std::lock_guard lock(m_mutex);
    m_faults.emplace_back(m_exchanges + exchangesFromNow, std::move(fault));
}

void KurvToken::FixReplyData(uint8_t ins, uint8_t p1, std::optional<size_t> length)
{
    std::lock_guard lock(m_mutex);
    if (length)
        m_replyLengths[{ins, p1}] = *length;
    else
        m_replyLengths.erase({ins, p1});
}

void KurvToken::AlterSecureReply(unsigned exchangesFromNow, SecureReplyFault fault)
{
    std::lock_guard lock(m_mutex);
    m_secureFaults.emplace_back(m_exchanges + exchangesFromNow, std::move(fault));
}

std::vector<uint8_t> KurvToken::ChipSerial() const { return m_chipSerial; }

bool KurvToken::WaitingForButton() const
{
    std::lock_guard lock(m_mutex);
    return m_buttonWaiting;
}

bool KurvToken::HasSession() const
{
    std::lock_guard lock(m_mutex);
    return m_sessionKey.has_value();
}

uint8_t KurvToken::TriesLeft(uint8_t pinType) const
{
    std::lock_guard lock(m_mutex);
    return m_pins[pinType == kAdminPin ? kAdminPin : kUserPin].triesLeft;
}

std::vector<DecodedCommand> KurvToken::Decoded() const
{
    std::lock_guard lock(m_mutex);
    return m_decoded;
}

void KurvToken::ClearDecoded()
{
    std::lock_guard lock(m_mutex);
    m_decoded.clear();
}

size_t KurvToken::ExchangeCount() const
{
    std::lock_guard lock(m_mutex);
    return m_exchanges;
}

std::optional<std::vector<uint8_t>> KurvToken::File(uint16_t fileId) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_files.find(fileId);
    if (it == m_files.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> KurvToken::ContainerNames() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> names;
    for (const Container& container : m_containers) names.push_back(container.name);
    return names;
}

std::vector<uint8_t> KurvToken::PublicKey(uint16_t keyId) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_keys.find(keyId);
    return it == m_keys.end() ? std::vector<uint8_t>{} : it->second->PublicBlob();
}

TokenContents KurvToken::Contents() const
{
    std::lock_guard lock(m_mutex);
    TokenContents contents;
    contents.label = m_label;
    contents.serial = m_serial;
    for (size_t i = 0; i < contents.pins.size(); ++i) {
        const Pin& pin = m_pins[i];
        contents.pins[i] = {pin.digest, pin.maxTries, pin.triesLeft, pin.failures, pin.isDefault};
    }
    for (const Container& container : m_containers)
        contents.containers.emplace_back(container.name, container.base);
    for (const auto& [id, key] : m_keys) contents.publicKeys[id] = key->PublicBlob();
    contents.certificates = m_certs;
    contents.files = m_files;
    contents.flash = m_flash;
    if (m_login.valid) contents.verifiedPin = m_login.pinType;
    return contents;
}

std::optional<uint16_t> KurvToken::ContainerBase(const std::string& name) const
{
    std::lock_guard lock(m_mutex);
    for (const Container& container : m_containers)
        if (container.name == name) return container.base;
    return std::nullopt;
}

std::optional<std::vector<uint8_t>> KurvToken::Certificate(uint16_t certId) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_certs.find(certId);
    if (it == m_certs.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

}  // namespace yent::sim
