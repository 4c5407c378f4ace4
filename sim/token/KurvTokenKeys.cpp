// Key commands: generation, public-key export, symmetric-key import (in the clear under secure
// messaging, or wrapped under a token key) and key-pair import.
#include <algorithm>

#include <openssl/crypto.h>

#include "KurvToken.h"
#include "TokenStatus.h"

namespace yent::sim {

namespace {
constexpr uint8_t kPublicExponent65537[] = {0x00, 0x01, 0x00, 0x01};
constexpr size_t kSymKeySize = 16;
constexpr uint8_t kRsaPiece = 0x00;
constexpr uint8_t kRsaClose = 0x01;
constexpr size_t kRsaPieceMax = 256;
constexpr size_t kRsa1024Block = 512;
constexpr size_t kRsa2048Block = 768;
constexpr uint8_t kUncompressedPoint = 0x04;
constexpr uint32_t kSgdSm2_1 = 0x00020200;
constexpr uint32_t kSgdSm1Ecb = 0x00000101;
constexpr uint32_t kSgdSm4Ecb = 0x00000401;
constexpr uint32_t kSm2Bits = 256;
constexpr size_t kSm2Scalar = 32;
constexpr size_t kSm3Size = 32;
constexpr size_t kPointField = 64;

// The token's private-key block layout: RSA-1024 is n 128 || d 128 || p 64 || q 64 || e 4,
// zero-filled to 512 bytes; RSA-2048 is n 256 || d 256 || p 128 || q 128 with e = 65537.
struct RsaLayout {
    size_t modulus;
    size_t prime;
    bool exponentInBlock;
};
constexpr RsaLayout kRsa1024Layout{128, 64, true};
constexpr RsaLayout kRsa2048Layout{256, 128, false};

std::optional<uint8_t> SymAlgOfSgd(uint32_t sgd)
{
    if (sgd == kSgdSm1Ecb) return kAlgSm1;
    if (sgd == kSgdSm4Ecb) return kAlgSm4;
    return std::nullopt;
}

}  // namespace

uint16_t KurvToken::ReadAuthorised(TokenReader& reader, uint16_t& keyId, bool userOnly) const
{
    std::span<const uint8_t> code;
    if (!reader.Take(kAuthCodeSize, code) || !reader.ExpectZeros(2) || !reader.GetBE16(keyId))
        return sw::kWrongLength;
    return CheckCode(code, userOnly);
}

KurvToken::Answer KurvToken::GenerateRsa(const Apdu& apdu)
{
    if ((apdu.p1 != kAlgRsa1024 && apdu.p1 != kAlgRsa2048) || apdu.p2 != 0) return Status(sw::kWrongP1P2);
    TokenReader reader(apdu.data);
    uint16_t id = 0;
    if (const uint16_t status = ReadAuthorised(reader, id); status != sw::kOk) return Status(status);
    if (reader.Remaining() != sizeof kPublicExponent65537 || apdu.le != 0) return Status(sw::kWrongLength);
    if (!std::equal(reader.Rest().begin(), reader.Rest().end(), std::begin(kPublicExponent65537)))
        return Status(sw::kWrongData);
    if (!ContainerOfKey(id)) return Status(sw::kNotFound);
    auto key = TokenKey::GenerateRsa(apdu.p1);
    if (!key) return Status(sw::kConditionsOfUse);
    m_keys[id] = std::move(key);
    return Status(sw::kOk);
}

KurvToken::Answer KurvToken::GenerateSm2(const Apdu& apdu)
{
    if (apdu.p1 != 0 || apdu.p2 != 0) return Status(sw::kWrongP1P2);
    TokenReader reader(apdu.data);
    uint16_t id = 0;
    if (const uint16_t status = ReadAuthorised(reader, id); status != sw::kOk) return Status(status);
    if (reader.Remaining() != 0 || apdu.le != 0) return Status(sw::kWrongLength);
    if (!ContainerOfKey(id)) return Status(sw::kNotFound);
    auto key = TokenKey::GenerateSm2();
    if (!key) return Status(sw::kConditionsOfUse);
    m_keys[id] = std::move(key);
    return Status(sw::kOk);
}

KurvToken::Answer KurvToken::ExportPublicKey(const Apdu& apdu)
{
    if (apdu.p1 != 0 || apdu.p2 != 0) return Status(sw::kWrongP1P2);
    TokenReader reader(apdu.data);
    uint16_t id = 0;
    if (!reader.ExpectZeros(2) || !reader.GetBE16(id) || reader.Remaining() != 0)
        return Status(sw::kWrongLength);
    const auto it = m_keys.find(id);
    if (it == m_keys.end()) return Status(sw::kKeyNotFound);
    auto blob = it->second->PublicBlob();
    if (blob.size() > apdu.le) return Status(sw::kWrongLength);
    return Answer{sw::kOk, std::move(blob)};
}

// The key is kept under its cipher word: the cipher identifier in the high byte, the mode in
// the low byte.
KurvToken::Answer KurvToken::ImportSymKey(const Apdu& apdu)
{
    if (apdu.p1 != 0 || apdu.p2 != 0) return Status(sw::kWrongP1P2);
    TokenReader reader(apdu.data);
    uint16_t word = 0;
    uint16_t length = 0;
    if (!reader.ExpectZeros(4) || !reader.GetBE16(word) || !reader.GetBE16(length) ||
        reader.Remaining() != length || apdu.le != 0)
        return Status(sw::kWrongLength);
    const uint8_t alg = static_cast<uint8_t>(word >> 8);
    if (length != kSymKeySize || !TokenCipher::Find(alg, static_cast<uint8_t>(word)))
        return Status(sw::kWrongData);
    SymKey& slot = m_symKeys[word];
    std::copy(reader.Rest().begin(), reader.Rest().end(), slot.key.begin());
    slot.serial = ++m_symSerial;
    return Status(sw::kOk);
}

// A wrapped key is unwrapped with the private key it names; when that key does not exist yet
// (a key pair being imported into it), with its container's signature key.
const TokenKey* KurvToken::UnwrapKeyFor(uint16_t keyId) const
{
    if (const auto it = m_keys.find(keyId); it != m_keys.end()) return it->second.get();
    if (!ContainerOfKey(keyId)) return nullptr;
    const auto it = m_keys.find(static_cast<uint16_t>((keyId & ~kKeySpecMask) | kKeySignature));
    return it == m_keys.end() ? nullptr : it->second.get();
}

// An SM2-wrapped key arrives as 04 || C1 || C3 || C2, an RSA-wrapped one as PKCS #1 v1.5.
std::optional<std::vector<uint8_t>> KurvToken::Unwrap(const TokenKey& key,
                                                      std::span<const uint8_t> wrapped) const
{
    if (!key.IsSm2()) return key.RsaDecrypt(wrapped);
    if (wrapped.size() < kSm2CipherOverhead || wrapped[0] != kUncompressedPoint) return std::nullopt;
    const size_t point = 1 + 2 * kSm2CoordinateSize;
    std::vector<uint8_t> ordered(wrapped.begin(), wrapped.begin() + point);
    Append(ordered, wrapped.subspan(point + kSm3Size));
    Append(ordered, wrapped.subspan(point, kSm3Size));
    return key.Sm2Decrypt(ordered);
}

KurvToken::Answer KurvToken::ImportWrappedKey(const Apdu& apdu)
{
    if (apdu.p1 != 0 || apdu.p2 != 0) return Status(sw::kWrongP1P2);
    TokenReader reader(apdu.data);
    uint16_t id = 0;
    if (const uint16_t status = ReadAuthorised(reader, id); status != sw::kOk) return Status(status);
    if (reader.Remaining() == 0 || apdu.le != 0) return Status(sw::kWrongLength);
    const TokenKey* key = UnwrapKeyFor(id);
    if (!key) return Status(sw::kKeyNotFound);
    auto plain = Unwrap(*key, reader.Rest());
    if (!plain || plain->size() != kSymKeySize) {
        if (plain) OPENSSL_cleanse(plain->data(), plain->size());
        return Status(sw::kWrongData);
    }
    SymKey unwrapped;
    std::copy(plain->begin(), plain->end(), unwrapped.key.begin());
    OPENSSL_cleanse(plain->data(), plain->size());
    unwrapped.serial = ++m_symSerial;
    m_unwrappedKey = unwrapped;
    OPENSSL_cleanse(unwrapped.key.data(), unwrapped.key.size());
    return Status(sw::kOk);
}

KurvToken::Answer KurvToken::ImportRsaKeyPair(const Apdu& apdu)
{
    TokenReader reader(apdu.data);
    uint16_t id = 0;
    if (const uint16_t status = ReadAuthorised(reader, id); status != sw::kOk) return Status(status);
    if (apdu.le != 0) return Status(sw::kWrongLength);
    if (!ContainerOfKey(id)) return Status(sw::kNotFound);
    if (apdu.p1 == kRsaClose) {
        uint8_t keyType = 0;
        if (apdu.p2 > 1) return Status(sw::kWrongP1P2);
        if (!reader.Get8(keyType) || reader.Remaining() != 0) return Status(sw::kWrongLength);
        if (!m_rsaImport.active || m_rsaImport.keyId != id) return Status(sw::kConditionsOfUse);
        return FinishRsaImport(keyType, apdu.p2);
    }
    if (apdu.p1 != kRsaPiece) return Status(sw::kWrongP1P2);
    if (apdu.p2 == 0) m_rsaImport = RsaImport{true, id, 0, {}};
    if (!m_rsaImport.active || m_rsaImport.keyId != id || m_rsaImport.pieces != apdu.p2) {
        m_rsaImport = {};
        return Status(sw::kConditionsOfUse);
    }
    const auto piece = reader.Rest();
    if (piece.empty() || piece.size() > kRsaPieceMax ||
        m_rsaImport.block.size() + piece.size() > kRsa2048Block) {
        m_rsaImport = {};
        return Status(sw::kWrongLength);
    }
    Append(m_rsaImport.block, piece);
    ++m_rsaImport.pieces;
    return Status(sw::kOk);
}

// With the closing flag set the block is enciphered (SM4, ECB) under the key unwrapped just
// before it.
KurvToken::Answer KurvToken::FinishRsaImport(uint8_t keyType, uint8_t flag)
{
    std::vector<uint8_t> block = std::move(m_rsaImport.block);
    const uint16_t keyId = m_rsaImport.keyId;
    m_rsaImport = {};
    const WipeGuard wipeBlock(block);
    if (keyType != kAlgRsa1024 && keyType != kAlgRsa2048) return Status(sw::kWrongData);
    const RsaLayout& layout = keyType == kAlgRsa2048 ? kRsa2048Layout : kRsa1024Layout;
    if (block.size() != (keyType == kAlgRsa2048 ? kRsa2048Block : kRsa1024Block))
        return Status(sw::kWrongLength);
    if (flag) {
        if (!m_unwrappedKey) return Status(sw::kConditionsOfUse);
        auto plain = TokenCipher::EcbDecrypt(kAlgSm4, m_unwrappedKey->key, block);
        if (!plain) return Status(sw::kWrongData);
        OPENSSL_cleanse(block.data(), block.size());
        block = std::move(*plain);
    }
    const std::span<const uint8_t> all(block);
    const auto n = all.subspan(0, layout.modulus);
    const auto d = all.subspan(layout.modulus, layout.modulus);
    const auto p = all.subspan(2 * layout.modulus, layout.prime);
    const auto q = all.subspan(2 * layout.modulus + layout.prime, layout.prime);
    const auto e = layout.exponentInBlock
                       ? all.subspan(2 * layout.modulus + 2 * layout.prime, kRsaExponentSize)
                       : std::span<const uint8_t>(kPublicExponent65537);
    auto key = TokenKey::RsaFromParts(n, e, d, p, q);
    if (!key || key->Alg() != keyType) return Status(sw::kWrongData);
    m_keys[keyId] = std::move(key);
    return Status(sw::kOk);
}

// The blob comes in one of two layouts. Starting with 04: an SM2 ciphertext 04 || C1 || C2 ||
// C3 of the private scalar under the container's signature key. Otherwise the enveloped form:
// SGD_SM2_1, the symmetric algorithm, 256, C1, C3, the length and C2 of the wrapped symmetric
// key, the public key's bit length, X and Y, and the private scalar enciphered (ECB) under the
// symmetric key.
KurvToken::Answer KurvToken::ImportSm2KeyPair(const Apdu& apdu)
{
    if (apdu.p1 != 0 || apdu.p2 != 0) return Status(sw::kWrongP1P2);
    TokenReader reader(apdu.data);
    uint16_t id = 0;
    if (const uint16_t status = ReadAuthorised(reader, id); status != sw::kOk) return Status(status);
    if (reader.Remaining() == 0 || apdu.le != 0) return Status(sw::kWrongLength);
    const Container* container = ContainerOfKey(id);
    if (!container) return Status(sw::kNotFound);
    const auto signature = m_keys.find(static_cast<uint16_t>(container->base | kKeySignature));
    if (signature == m_keys.end() || !signature->second->IsSm2()) return Status(sw::kKeyNotFound);
    const TokenKey& unwrapKey = *signature->second;

    std::optional<std::vector<uint8_t>> scalar;
    std::span<const uint8_t> x, y;
    if (reader.Rest()[0] == kUncompressedPoint) {
        scalar = unwrapKey.Sm2Decrypt(reader.Rest());
    } else {
        uint32_t alg = 0, symAlg = 0, bits = 0, cipherLength = 0, pubBits = 0, privLength = 0;
        std::span<const uint8_t> x1, y1, c3, c2, encrypted;
        if (!reader.GetBE32(alg) || !reader.GetBE32(symAlg) || !reader.GetBE32(bits) ||
            !reader.Take(kSm2CoordinateSize, x1) || !reader.Take(kSm2CoordinateSize, y1) ||
            !reader.Take(kSm3Size, c3) || !reader.GetBE32(cipherLength) || !reader.Take(cipherLength, c2) ||
            !reader.GetBE32(pubBits) || !reader.Take(pubBits / 8, x) || !reader.Take(pubBits / 8, y) ||
            !reader.GetBE32(privLength) || !reader.Take(privLength, encrypted) || reader.Remaining() != 0)
            return Status(sw::kWrongLength);
        const auto cipherAlg = SymAlgOfSgd(symAlg);
        if (alg != kSgdSm2_1 || bits != kSm2Bits || pubBits != kSm2Bits || !cipherAlg)
            return Status(sw::kWrongData);
        std::vector<uint8_t> wrapped{kUncompressedPoint};
        Append(wrapped, x1);
        Append(wrapped, y1);
        Append(wrapped, c2);
        Append(wrapped, c3);
        auto symKey = unwrapKey.Sm2Decrypt(wrapped);
        if (!symKey || symKey->size() != kSymKeySize) return Status(sw::kWrongData);
        scalar = TokenCipher::EcbDecrypt(*cipherAlg, *symKey, encrypted);
        OPENSSL_cleanse(symKey->data(), symKey->size());
        // A 64-byte private-key field carries the scalar in its last 32 bytes.
        if (scalar && scalar->size() > kSm2Scalar && scalar->size() <= kPointField)
            scalar->erase(scalar->begin(), scalar->end() - kSm2Scalar);
    }
    auto key = scalar ? TokenKey::Sm2FromPrivate(*scalar) : nullptr;
    if (scalar) OPENSSL_cleanse(scalar->data(), scalar->size());
    if (!key) return Status(sw::kWrongData);
    if (!x.empty()) {
        const auto blob = key->PublicBlob();
        const std::span<const uint8_t> pub(blob);
        if (!std::equal(x.begin(), x.end(), pub.begin()) ||
            !std::equal(y.begin(), y.end(), pub.begin() + kSm2CoordinateSize))
            return Status(sw::kWrongData);
    }
    m_keys[id] = std::move(key);
    return Status(sw::kOk);
}

}  // namespace yent::sim
