// A small host for the token's tests, written with OpenSSL alone: it frames commands, does the
// external authentication, wraps a session key, runs secure messaging and answers PIN
// challenges, so that a test can drive the token frame by frame.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "KurvToken.h"

namespace yent::sim::test {

struct Reply {
    uint16_t sw = 0;
    std::vector<uint8_t> data;
    size_t frameSize = 0;  // the whole reply frame, header included
};

Pkey Sm2PublicKey(std::span<const uint8_t> xy);
Pkey RsaPublicKey(std::span<const uint8_t> modulus, std::span<const uint8_t> exponent);
bool Sm2VerifyDigest(EVP_PKEY* key, std::span<const uint8_t> digest, std::span<const uint8_t> rs);
std::vector<uint8_t> RsaPublicRaw(EVP_PKEY* key, std::span<const uint8_t> block);
std::vector<uint8_t> Sm2Encrypt(EVP_PKEY* key, std::span<const uint8_t> plain);  // 04 || C1 || C2 || C3
std::vector<uint8_t> RsaEncrypt(EVP_PKEY* key, std::span<const uint8_t> plain);  // PKCS #1 v1.5
std::vector<uint8_t> Bytes(const std::string& text);
std::vector<uint8_t> Hex(const char* hex);

class TestHost {
public:
    explicit TestHost(KurvToken& token) : m_token(token) {}

    std::vector<uint8_t> Exchange(std::span<const uint8_t> frame) { return m_token.Exchange(frame); }
    Reply Plain(uint8_t ins, uint8_t p1, uint8_t p2, std::span<const uint8_t> data, uint16_t le);
    Reply Secure(uint8_t ins, uint8_t p1, uint8_t p2, std::span<const uint8_t> data, uint16_t le);

    // Reads the device information, then authenticates with the key derived from the master
    // key and the chip serial number.
    uint16_t Open();
    // Checks the maker's signature over the token's key, then wraps and installs a new key.
    uint16_t StartSession();
    bool MakerSignatureValid() const { return m_makerSignatureValid; }
    uint16_t VerifyPin(uint8_t pinType, const std::string& pin);
    uint16_t ChangePin(uint8_t pinType, const std::string& oldPin, const std::string& newPin);
    // The authorised-command prefix: the authorisation code, 00 00, the key or file id.
    std::vector<uint8_t> Authorised(uint16_t id) const;
    std::vector<uint8_t> CodeOnly() const { return std::vector<uint8_t>(m_code.begin(), m_code.end()); }

    uint8_t Alg() const { return m_alg; }
    uint16_t Counter() const { return m_counter; }
    void SetCounter(uint16_t counter) { m_counter = counter; }
    const std::vector<uint8_t>& SessionKey() const { return m_sessionKey; }
    std::array<uint8_t, 16> ExternalAuthKey() const { return m_authKey; }

    // Challenge and the PIN key for INS; the key as an OpenSSL key.
    uint16_t Challenge(uint8_t ins, uint8_t p2, std::array<uint8_t, 16>& challenge, Pkey& key);

private:
    KurvToken& m_token;
    uint8_t m_alg = 0;
    bool m_button = false;
    std::array<uint8_t, 16> m_authKey{};
    std::vector<uint8_t> m_sessionKey;
    uint16_t m_counter = 0;
    std::array<uint8_t, 16> m_code{};
    bool m_makerSignatureValid = false;
};

}  // namespace yent::sim::test
