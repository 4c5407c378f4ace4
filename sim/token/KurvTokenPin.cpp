// Authentication of the host, the session key, the PINs and the touch button.
#include <algorithm>

#include <openssl/crypto.h>

#include "KurvToken.h"
#include "TokenStatus.h"

namespace yent::sim {

namespace {
constexpr uint8_t kAuthRequest = 0;
constexpr uint8_t kAuthAnswer = 1;
constexpr uint8_t kInsChangePin = 0x16;
constexpr uint8_t kInsVerifyPin = 0x18;
constexpr uint8_t kInsUnblockPin = 0x1A;
constexpr uint8_t kInsResetApplication = 0x2B;
constexpr uint8_t kAnswerByHost = 0;             // P2 of an unblock or reset answer: RSA-wrapped
constexpr uint8_t kAnswerComputedElsewhere = 1;  // P2 of an unblock or reset answer: bare digest
constexpr size_t kChallengeReplySize = 148;
constexpr size_t kPinStatusSize = 4;
constexpr size_t kDigestSize = 16;
constexpr size_t kSessionKeySize = 16;
constexpr uint8_t kPinStatusReserved = 0;

bool IsPinType(uint8_t type) { return type == kAdminPin || type == kUserPin; }

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

KurvToken::Answer KurvToken::ExternalAuth(const Apdu& apdu)
{
    if (apdu.p2 != 0 || (apdu.p1 != kAuthRequest && apdu.p1 != kAuthAnswer)) return Status(sw::kWrongP1P2);
    // A token whose transport cipher takes a 24-byte key has no 16-byte key to authenticate with.
    if (m_transportAlg == kAlg3Des3Key) return Status(sw::kConditionsOfUse);
    if (apdu.p1 == kAuthRequest) {
        if (!apdu.data.empty() || apdu.le < kDigestSize) return Status(sw::kWrongLength);
        m_authenticated = false;
        m_authChallenge = Random16();
        return Answer{sw::kOk, std::vector<uint8_t>(m_authChallenge->begin(), m_authChallenge->end())};
    }
    if (apdu.le != 0) return Status(sw::kWrongLength);
    if (!m_authChallenge) return Status(sw::kConditionsOfUse);
    const auto challenge = *m_authChallenge;
    m_authChallenge.reset();
    const auto expected = TokenCipher::CbcEncrypt(m_transportAlg, m_externalAuthKey, challenge);
    m_authenticated = expected && ConstantTimeEqual(*expected, apdu.data);
    return Status(m_authenticated ? sw::kOk : sw::kAuthenticationFailed);
}

// The new session key arrives enciphered under the external-authentication key and wrapped
// under the token's authentication public key.
KurvToken::Answer KurvToken::SetSessionKey(const Apdu& apdu)
{
    if (apdu.p1 != 0 || apdu.p2 != 0) return Status(sw::kWrongP1P2);
    if (apdu.data.empty() || apdu.le != 0) return Status(sw::kWrongLength);
    if (!HostAuthenticated()) return Status(sw::kSecurityStatus);
    auto wrapped = m_authKey->IsSm2() ? m_authKey->Sm2Decrypt(apdu.data) : m_authKey->RsaDecrypt(apdu.data);
    if (!wrapped) return Status(sw::kWrongData);
    auto key = TokenCipher::CbcDecrypt(m_transportAlg, m_externalAuthKey, *wrapped);
    OPENSSL_cleanse(wrapped->data(), wrapped->size());
    if (!key || key->size() != kSessionKeySize) {
        if (key) OPENSSL_cleanse(key->data(), key->size());
        return Status(sw::kWrongData);
    }
    EndSession();
    m_sessionKey.emplace();
    std::copy(key->begin(), key->end(), m_sessionKey->begin());
    OPENSSL_cleanse(key->data(), key->size());
    m_counter = static_cast<uint16_t>(((*m_sessionKey)[0] << 8) | (*m_sessionKey)[1]);
    return Status(sw::kOk);
}

KurvToken::Answer KurvToken::PinStatus(const Apdu& apdu)
{
    if (apdu.p1 != 0 || !IsPinType(apdu.p2)) return Status(sw::kWrongP1P2);
    TokenReader reader(apdu.data);
    if (!reader.ExpectZeros(2) || reader.Remaining() != 0 || apdu.le < kPinStatusSize)
        return Status(sw::kWrongLength);
    // The user-PIN status query is also how the host ends a wait for the button.
    if (apdu.p2 == kUserPin) m_buttonWaiting = m_buttonPressed = false;
    const Pin& pin = m_pins[apdu.p2];
    return Answer{
        sw::kOk,
        {pin.maxTries, pin.triesLeft, static_cast<uint8_t>(pin.isDefault ? 1 : 0), kPinStatusReserved}};
}

KurvToken::Answer KurvToken::ClearAuthCode(const Apdu& apdu)
{
    if (apdu.p1 != 0 || apdu.p2 != 0) return Status(sw::kWrongP1P2);
    TokenReader reader(apdu.data);
    if (!reader.ExpectZeros(2) || reader.Remaining() != 0 || apdu.le != 0) return Status(sw::kWrongLength);
    m_login = {};
    return Status(sw::kOk);
}

// P1 0 asks for a challenge and the key to answer under; P1 1 carries the answer. On a button
// token the PIN type of a verification or change travels with the request, elsewhere with the
// answer.
KurvToken::Answer KurvToken::PinExchange(const Apdu& apdu)
{
    const bool typed = apdu.ins == kInsVerifyPin || apdu.ins == kInsChangePin;
    if (apdu.p1 == kAuthAnswer) {
        const Challenge challenge = m_challenge;
        m_challenge = {};
        if (!challenge.valid || challenge.ins != apdu.ins) return Status(sw::kConditionsOfUse);
        return AnswerChallenge(apdu, challenge);
    }
    if (apdu.p1 != kAuthRequest) return Status(sw::kWrongP1P2);
    const bool typeInRequest = typed && m_config.button;
    if (typeInRequest ? !IsPinType(apdu.p2) : apdu.p2 != 0) return Status(sw::kWrongP1P2);
    TokenReader reader(apdu.data);
    if (!reader.ExpectZeros(2) || reader.Remaining() != 0 || apdu.le < kChallengeReplySize)
        return Status(sw::kWrongLength);
    m_challenge = Challenge{true, apdu.ins, apdu.p2, Random16()};
    std::vector<uint8_t> reply(m_challenge.value.begin(), m_challenge.value.end());
    Append(reply, m_pinKey->PublicBlob());
    return Answer{sw::kOk, std::move(reply)};
}

KurvToken::Answer KurvToken::AnswerChallenge(const Apdu& apdu, const Challenge& challenge)
{
    TokenReader reader(apdu.data);
    if (!reader.ExpectZeros(2)) return Status(sw::kWrongLength);
    const auto answer = reader.Rest();
    if (apdu.ins == kInsUnblockPin || apdu.ins == kInsResetApplication) {
        if (apdu.le != 0) return Status(sw::kWrongLength);
        return AdminAnswer(apdu.ins, apdu.p2, answer, challenge);
    }
    uint8_t pinType = apdu.p2;
    if (m_config.button) {
        if (apdu.p2 != 0) return Status(sw::kWrongP1P2);
        pinType = challenge.pinType;
    } else if (!IsPinType(pinType)) {
        return Status(sw::kWrongP1P2);
    }
    if (apdu.ins == kInsVerifyPin) {
        if (apdu.le < kAuthCodeSize) return Status(sw::kWrongLength);
        return VerifyPin(pinType, answer, challenge);
    }
    if (apdu.le != 0) return Status(sw::kWrongLength);
    return ChangePin(pinType, answer, challenge);
}

// The answer is RSA PKCS #1 v1.5 of MD5(MD5(PIN) || challenge) under the PIN key.
bool KurvToken::PinAnswerMatches(const Pin& pin, std::span<const uint8_t> answer,
                                 const Challenge& challenge) const
{
    std::vector<uint8_t> input = pin.digest;
    Append(input, challenge.value);
    const auto expected = TokenDigest::Md5(input);
    OPENSSL_cleanse(input.data(), input.size());
    return answer.size() >= kDigestSize && ConstantTimeEqual(answer.first(kDigestSize), expected);
}

uint16_t KurvToken::WrongPin(Pin& pin)
{
    if (pin.triesLeft > 0) --pin.triesLeft;
    ++pin.failures;
    return static_cast<uint16_t>(sw::kPinIncorrect | pin.triesLeft);
}

KurvToken::Answer KurvToken::VerifyPin(uint8_t pinType, std::span<const uint8_t> answer,
                                       const Challenge& challenge)
{
    Pin& pin = m_pins[pinType];
    if (m_config.button && pin.failures >= m_config.buttonAfterFailures) {
        if (const uint16_t gate = ButtonGate(); gate != sw::kOk) return Status(gate);
    }
    if (pin.triesLeft == 0) return Status(sw::kPinLocked);
    if (answer.size() != m_pinKey->ModulusSize()) return Status(sw::kWrongLength);
    m_login = {};
    auto digest = m_pinKey->RsaDecrypt(answer);
    const bool match = digest && digest->size() == kDigestSize && PinAnswerMatches(pin, *digest, challenge);
    if (digest) OPENSSL_cleanse(digest->data(), digest->size());
    if (!match) return Status(WrongPin(pin));
    pin.triesLeft = pin.maxTries;
    pin.failures = 0;
    m_login = Login{true, pinType, Random16()};
    return Answer{sw::kOk, std::vector<uint8_t>(m_login.code.begin(), m_login.code.end())};
}

// The answer block holds MD5(MD5(old PIN) || challenge) || MD5(new PIN).
KurvToken::Answer KurvToken::ChangePin(uint8_t pinType, std::span<const uint8_t> answer,
                                       const Challenge& challenge)
{
    Pin& pin = m_pins[pinType];
    if (m_config.button && pinType == kUserPin) {
        if (const uint16_t gate = ButtonGate(); gate != sw::kOk) return Status(gate);
    }
    if (pin.triesLeft == 0) return Status(sw::kPinLocked);
    if (answer.size() != m_pinKey->ModulusSize()) return Status(sw::kWrongLength);
    m_login = {};
    auto block = m_pinKey->RsaDecrypt(answer);
    const bool match = block && block->size() == 2 * kDigestSize && PinAnswerMatches(pin, *block, challenge);
    if (!match) {
        if (block) OPENSSL_cleanse(block->data(), block->size());
        return Status(WrongPin(pin));
    }
    pin.digest.assign(block->begin() + kDigestSize, block->end());
    OPENSSL_cleanse(block->data(), block->size());
    pin.triesLeft = pin.maxTries;
    pin.failures = 0;
    pin.isDefault = false;
    return Status(sw::kOk);
}

// Unblocking the user PIN and resetting the application are proven with the administrator PIN:
// P2 0 wraps the answer under the PIN key as for a verification, P2 1 carries the bare digest
// MD5(MD5(administrator PIN) || challenge) computed by whoever holds that PIN.
KurvToken::Answer KurvToken::AdminAnswer(uint8_t ins, uint8_t p2, std::span<const uint8_t> answer,
                                         const Challenge& challenge)
{
    if (p2 != kAnswerByHost && p2 != kAnswerComputedElsewhere) return Status(sw::kWrongP1P2);
    if (ins == kInsResetApplication && m_config.button) {
        if (const uint16_t gate = ButtonGate(); gate != sw::kOk) return Status(gate);
    }
    Pin& admin = m_pins[kAdminPin];
    if (admin.triesLeft == 0) return Status(sw::kPinLocked);
    std::optional<std::vector<uint8_t>> digest;
    if (p2 == kAnswerByHost) {
        if (answer.size() != m_pinKey->ModulusSize()) return Status(sw::kWrongLength);
        digest = m_pinKey->RsaDecrypt(answer);
    } else {
        if (answer.size() != kDigestSize) return Status(sw::kWrongLength);
        digest.emplace(answer.begin(), answer.end());
    }
    const bool match = digest && digest->size() == kDigestSize && PinAnswerMatches(admin, *digest, challenge);
    if (digest) OPENSSL_cleanse(digest->data(), digest->size());
    if (!match) return Status(WrongPin(admin));
    admin.triesLeft = admin.maxTries;
    admin.failures = 0;
    if (ins == kInsResetApplication) {
        ResetApplication();
    } else {
        Pin& user = m_pins[kUserPin];
        user.triesLeft = user.maxTries;
        user.failures = 0;
    }
    return Status(sw::kOk);
}

// The application back as issued: default user PIN, no containers, keys or certificates.
// Data files stay.
void KurvToken::ResetApplication()
{
    Pin& user = m_pins[kUserPin];
    user.digest = PinDigest(m_config.userPin);
    user.triesLeft = user.maxTries;
    user.failures = 0;
    user.isDefault = true;
    m_containers.clear();
    m_keys.clear();
    m_certs.clear();
    m_symKeys.clear();
    m_unwrappedKey.reset();
    m_cipher.reset();
    m_login = {};
}

uint16_t KurvToken::CheckCode(std::span<const uint8_t> code, bool userOnly) const
{
    if (!m_login.valid || (userOnly && m_login.pinType != kUserPin) || !ConstantTimeEqual(code, m_login.code))
        return sw::kSecurityStatus;
    return sw::kOk;
}

// One wait for the touch at a time. The command that needs the touch is answered "waiting"
// until the button is touched (or the mode's poll count is reached); the host repeats it.
uint16_t KurvToken::ButtonGate()
{
    if (!m_buttonWaiting) {
        m_buttonWaiting = true;
        m_buttonPressed = false;
        m_buttonPollCount = 0;
    }
    const bool reached = m_buttonPollCount >= m_buttonPolls;
    bool done = false;
    uint16_t status = sw::kWaitButton;
    switch (m_buttonMode) {
        case ButtonMode::Manual:
            done = m_buttonPressed;
            break;
        case ButtonMode::AutoPress:
            done = reached;
            break;
        case ButtonMode::Timeout:
            if (reached) status = sw::kButtonTimeout;
            break;
        case ButtonMode::Cancel:
            if (reached) status = sw::kButtonCancelled;
            break;
    }
    if (done) status = sw::kOk;
    if (status != sw::kWaitButton) {
        m_buttonWaiting = m_buttonPressed = false;
        return status;
    }
    ++m_buttonPollCount;
    return status;
}

}  // namespace yent::sim
