#include "FakeLink.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>

#include "common/ResultCodes.h"
#include "softcrypto/AlgorithmIds.h"
#include "transport/KurvTransport.h"

namespace yent::test {

Bytes Hex(const std::string& text)
{
    Bytes bytes;
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        const size_t star = word.find('*');
        const uint8_t value = static_cast<uint8_t>(std::stoul(word.substr(0, star), nullptr, 16));
        const size_t count = star == std::string::npos ? 1 : std::stoul(word.substr(star + 1));
        bytes.insert(bytes.end(), count, value);
    }
    return bytes;
}

std::string ToHex(const Bytes& bytes)
{
    std::string text;
    char digits[4];
    for (uint8_t b : bytes) {
        std::snprintf(digits, sizeof digits, "%02X ", b);
        text += digits;
    }
    if (!text.empty()) text.pop_back();
    return text;
}

namespace {

const EVP_CIPHER* CipherOf(uint8_t alg) { return alg == KV_ALG_SM4 ? EVP_sm4_cbc() : EVP_des_ede_cbc(); }

Bytes RunCipher(bool encrypt, uint8_t alg, const Bytes& key, const Bytes& in)
{
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                              EVP_CIPHER_CTX_free);
    const uint8_t iv[16] = {};
    Bytes out(in.size() + 16);
    int length = 0;
    int closing = 0;
    if (EVP_CipherInit_ex(ctx.get(), CipherOf(alg), nullptr, key.data(), iv, encrypt ? 1 : 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &length, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + length, &closing) != 1) {
        return {};
    }
    out.resize(static_cast<size_t>(length + closing));
    return out;
}

constexpr size_t kHeaderLen = 8;

}  // namespace

Bytes TokenEncrypt(uint8_t alg, const Bytes& key, const Bytes& plain)
{
    return RunCipher(true, alg, key, plain);
}
Bytes TokenDecrypt(uint8_t alg, const Bytes& key, const Bytes& cipher)
{
    return RunCipher(false, alg, key, cipher);
}

Bytes Reply(uint16_t status, const Bytes& data)
{
    Bytes reply = {static_cast<uint8_t>(status >> 8), static_cast<uint8_t>(status),
                   static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
    reply.insert(reply.end(), data.begin(), data.end());
    return reply;
}

FakeLink::FakeLink(const CDeviceInfo& record) : m_record(record) {}

Bytes FakeLink::PlainData(const Bytes& frame) const
{
    const Bytes field(frame.begin() + kHeaderLen, frame.end());
    if (frame[0] != 0xB4) return field;
    return TokenDecrypt(m_record.GetTransAlg(), Bytes(m_record.GetTransKey(), m_record.GetTransKey() + 16),
                        field);
}

Bytes FakeLink::SecureReply(uint16_t status, const Bytes& counter, const Bytes& data) const
{
    Bytes plain = counter;
    plain.insert(plain.end(), {0x00, 0x00});
    plain.insert(plain.end(), data.begin(), data.end());
    const Bytes key(m_record.GetTransKey(), m_record.GetTransKey() + 16);
    return Reply(status, TokenEncrypt(m_record.GetTransAlg(), key, plain));
}

Bytes FakeLink::DefaultReply(const Bytes& frame) const
{
    const size_t le = (frame[6] << 8) | frame[7];
    Bytes data(le);
    for (size_t i = 0; i < le; ++i) data[i] = static_cast<uint8_t>(0x40 + i);
    return frame[0] == 0xB4 && le > 0 ? SecureReply(0x9000, {0x0C, 0x0D}, data) : Reply(0x9000, data);
}

HRESULT FakeLink::KUrvSendCommand(const BYTE* pbCommand, ULONG ulCommandLength, BYTE* pbReply,
                                  ULONG* pulReplyLength, ULONG ulTimeoutSeconds)
{
    m_lastTimeout = ulTimeoutSeconds;
    const Bytes frame(pbCommand, pbCommand + ulCommandLength);
    m_frames.push_back(frame);
    if (m_failure != 0) return m_failure;
    Bytes reply;
    if (!m_queued.empty()) {
        reply = std::move(m_queued.front());
        m_queued.pop_front();
    } else {
        reply = m_responder ? m_responder(frame) : DefaultReply(frame);
    }
    if (reply.size() > *pulReplyLength) return E_UNEXPECTED;
    std::copy(reply.begin(), reply.end(), pbReply);
    *pulReplyLength = static_cast<ULONG>(reply.size());
    return 0;
}

LinkedRecord::LinkedRecord()
{
    record.SetHandle(&link);
    StartSession(KV_ALG_SM4);
}

void LinkedRecord::StartSession(uint8_t alg, const Bytes& key)
{
    record.SetTransAlg(alg);
    record.SetTransKey(key.data());
}

}  // namespace yent::test

// The command layer reaches the link through this entry point alone; the test program supplies it
// in place of the transport's.
HRESULT KUrvSendCommand(IKurvComm* pDevHandle, const BYTE* pbCommand, ULONG ulCommandLength, BYTE* pbReply,
                        ULONG* pulReplyLength, ULONG ulTimeoutSeconds)
{
    if (!pDevHandle) return KV_ERR_NULL_PARAM;
    return pDevHandle->KUrvSendCommand(pbCommand, ulCommandLength, pbReply, pulReplyLength, ulTimeoutSeconds);
}
