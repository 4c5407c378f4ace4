// Cryptographic commands: SM2 decryption and signature, the raw RSA private operation, the
// administration-key signature, the on-token symmetric cipher and on-token hashing.
#include <algorithm>

#include <openssl/crypto.h>

#include "KurvToken.h"
#include "TokenStatus.h"

namespace yent::sim {

namespace {
constexpr size_t kDigestSize = 32;
constexpr size_t kSm2SignatureSize = 64;
constexpr size_t kPkcs1Overhead = 11;
constexpr uint8_t kInsSymEncryptInit = 0xA4;
constexpr uint8_t kInsSymEncryptUpdate = 0xA8;
constexpr uint8_t kInsSymEncryptFinal = 0xAA;
constexpr size_t kSymStartSize = 32;
constexpr uint16_t kIvSize = 16;
constexpr size_t kSymBlock = 16;
constexpr size_t kSymPieceMax = 128;
}  // namespace

KurvToken::Answer KurvToken::Sm2Decrypt(const Apdu& apdu)
{
    if (apdu.p1 != 0 || apdu.p2 != 0) return Status(sw::kWrongP1P2);
    TokenReader reader(apdu.data);
    uint16_t id = 0;
    if (const uint16_t status = ReadAuthorised(reader, id); status != sw::kOk) return Status(status);
    const auto cipher = reader.Rest();
    if (cipher.size() <= kSm2CipherOverhead || apdu.le < cipher.size() - kSm2CipherOverhead)
        return Status(sw::kWrongLength);
    const auto it = m_keys.find(id);
    if (it == m_keys.end()) return Status(sw::kKeyNotFound);
    if (!it->second->IsSm2()) return Status(sw::kWrongData);
    auto plain = it->second->Sm2Decrypt(cipher);
    if (!plain) return Status(sw::kWrongData);
    return Answer{sw::kOk, std::move(*plain)};
}

KurvToken::Answer KurvToken::Sm2Sign(const Apdu& apdu)
{
    if (apdu.p1 != 0 || apdu.p2 != 0) return Status(sw::kWrongP1P2);
    TokenReader reader(apdu.data);
    uint16_t id = 0;
    if (const uint16_t status = ReadAuthorised(reader, id); status != sw::kOk) return Status(status);
    if (reader.Remaining() != kDigestSize || apdu.le < kSm2SignatureSize) return Status(sw::kWrongLength);
    const auto it = m_keys.find(id);
    if (it == m_keys.end()) return Status(sw::kKeyNotFound);
    if (!it->second->IsSm2()) return Status(sw::kWrongData);
    if (const uint16_t gate = m_config.button ? ButtonGate() : sw::kOk; gate != sw::kOk) return Status(gate);
    auto signature = it->second->Sm2SignDigest(reader.Rest());
    if (!signature) return Status(sw::kConditionsOfUse);
    return Answer{sw::kOk, std::move(*signature)};
}

// Used for signatures over a block the host has padded and for decryption alike; the token
// cannot tell them apart, so on a button token both wait for the touch.
KurvToken::Answer KurvToken::RsaPrivate(const Apdu& apdu)
{
    if (apdu.p1 != 0 || apdu.p2 != 0) return Status(sw::kWrongP1P2);
    TokenReader reader(apdu.data);
    uint16_t id = 0;
    if (const uint16_t status = ReadAuthorised(reader, id); status != sw::kOk) return Status(status);
    const auto it = m_keys.find(id);
    if (it == m_keys.end()) return Status(sw::kKeyNotFound);
    if (it->second->IsSm2()) return Status(sw::kWrongData);
    const size_t size = it->second->ModulusSize();
    if (reader.Remaining() != size || apdu.le < size) return Status(sw::kWrongLength);
    if (const uint16_t gate = m_config.button ? ButtonGate() : sw::kOk; gate != sw::kOk) return Status(gate);
    auto result = it->second->RsaRaw(reader.Rest());
    if (!result) return Status(sw::kWrongData);
    return Answer{sw::kOk, std::move(*result)};
}

// The administration key is the token's authentication key pair: an SM2 token signs a 32-byte
// digest with it, an RSA token makes a PKCS #1 v1.5 type-1 signature of the data as given.
KurvToken::Answer KurvToken::AdminSign(const Apdu& apdu)
{
    const uint8_t keyType = m_authKey->IsSm2() ? kAlgSm2 : kAlgRsa1024;
    if (apdu.p1 != 0 || apdu.p2 != keyType) return Status(sw::kWrongP1P2);
    TokenReader reader(apdu.data);
    std::span<const uint8_t> code;
    if (!reader.Take(sizeof m_login.code, code)) return Status(sw::kWrongLength);
    if (const uint16_t status = CheckCode(code, false); status != sw::kOk) return Status(status);
    const auto data = reader.Rest();
    std::optional<std::vector<uint8_t>> signature;
    if (m_authKey->IsSm2()) {
        if (data.size() != kDigestSize || apdu.le < kSm2SignatureSize) return Status(sw::kWrongLength);
        signature = m_authKey->Sm2SignDigest(data);
    } else {
        if (data.empty() || data.size() > m_authKey->ModulusSize() - kPkcs1Overhead ||
            apdu.le < m_authKey->ModulusSize())
            return Status(sw::kWrongLength);
        signature = m_authKey->RsaSign(data, nullptr);
    }
    if (!signature) return Status(sw::kConditionsOfUse);
    return Answer{sw::kOk, std::move(*signature)};
}

// Start data: 00 00 00 00, the cipher word, the IV length 00 10, the IV and eight zero bytes.
// The key is the newest one imported for the word, in the clear or unwrapped.
KurvToken::Answer KurvToken::SymInit(const Apdu& apdu)
{
    if (apdu.p1 != 0 || apdu.p2 != 0) return Status(sw::kWrongP1P2);
    TokenReader reader(apdu.data);
    uint16_t word = 0;
    uint16_t ivLength = 0;
    std::span<const uint8_t> iv;
    if (apdu.data.size() != kSymStartSize || apdu.le != 0 || !reader.ExpectZeros(4) ||
        !reader.GetBE16(word) || !reader.GetBE16(ivLength) || ivLength != kIvSize ||
        !reader.Take(kIvSize, iv) || !reader.ExpectZeros(8))
        return Status(sw::kWrongLength);
    m_cipher.reset();
    const SymKey* key = nullptr;
    if (const auto it = m_symKeys.find(word); it != m_symKeys.end()) key = &it->second;
    if (m_unwrappedKey && (!key || m_unwrappedKey->serial > key->serial)) key = &*m_unwrappedKey;
    if (!key) return Status(sw::kKeyNotFound);
    const uint8_t alg = static_cast<uint8_t>(word >> 8);
    const uint8_t mode = static_cast<uint8_t>(word);
    if (!TokenCipher::Find(alg, mode)) return Status(sw::kWrongData);
    m_cipherEncrypts = apdu.ins == kInsSymEncryptInit;
    m_cipher = TokenCipher::Start(alg, mode, m_cipherEncrypts, key->key, iv);
    return Status(m_cipher ? sw::kOk : sw::kConditionsOfUse);
}

KurvToken::Answer KurvToken::SymUpdate(const Apdu& apdu) { return SymRun(apdu, false); }

KurvToken::Answer KurvToken::SymFinal(const Apdu& apdu) { return SymRun(apdu, true); }

// Update and final carry 00 00 00 00 and whole blocks; the host pads. Final ends the run.
KurvToken::Answer KurvToken::SymRun(const Apdu& apdu, bool finish)
{
    if (apdu.p1 != 0 || apdu.p2 != 0) return Status(sw::kWrongP1P2);
    TokenReader reader(apdu.data);
    if (!reader.ExpectZeros(4)) return Status(sw::kWrongLength);
    const auto data = reader.Rest();
    if (data.size() % kSymBlock != 0 || data.size() > kSymPieceMax || data.size() > apdu.le)
        return Status(sw::kWrongLength);
    const bool encrypting = apdu.ins == (finish ? kInsSymEncryptFinal : kInsSymEncryptUpdate);
    if (!m_cipher || encrypting != m_cipherEncrypts) return Status(sw::kConditionsOfUse);
    auto out = TokenCipher::Run(m_cipher.get(), data);
    if (finish) m_cipher.reset();
    if (!out) return Status(sw::kConditionsOfUse);
    return Answer{sw::kOk, std::move(*out)};
}

// B6 with P2 = the algorithm starts a digest, with data and Le 0 feeds it, and with Le set
// returns it.
KurvToken::Answer KurvToken::Hash(const Apdu& apdu)
{
    if (apdu.p1 != 0) return Status(sw::kWrongP1P2);
    if (apdu.p2 != 0) {
        const EVP_MD* md = TokenDigest::Find(apdu.p2);
        if (!md) return Status(sw::kWrongP1P2);
        if (!apdu.data.empty() || apdu.le != 0) return Status(sw::kWrongLength);
        m_hash.reset(EVP_MD_CTX_new());
        if (!m_hash || EVP_DigestInit_ex(m_hash.get(), md, nullptr) != 1) {
            m_hash.reset();
            return Status(sw::kConditionsOfUse);
        }
        return Status(sw::kOk);
    }
    if (!m_hash) return Status(sw::kConditionsOfUse);
    if (apdu.le == 0) {
        if (EVP_DigestUpdate(m_hash.get(), apdu.data.data(), apdu.data.size()) != 1)
            return Status(sw::kConditionsOfUse);
        return Status(sw::kOk);
    }
    if (!apdu.data.empty()) return Status(sw::kWrongLength);
    std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (static_cast<size_t>(EVP_MD_CTX_get_size(m_hash.get())) > apdu.le) return Status(sw::kWrongLength);
    const bool ok = EVP_DigestFinal_ex(m_hash.get(), digest.data(), &length) == 1;
    m_hash.reset();
    if (!ok) return Status(sw::kConditionsOfUse);
    digest.resize(length);
    return Answer{sw::kOk, std::move(digest)};
}

}  // namespace yent::sim
