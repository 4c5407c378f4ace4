#include "apdu/APDU.h"

#include <algorithm>

#include "apdu/WipedArray.h"
#include "common/Steps.h"
#include "softcrypto/SymKeyHandle.h"
#include "transport/KurvTransport.h"

namespace {

constexpr uint16_t kStatusOk = 0x9000;
constexpr size_t kMaxLc = 0xFFFF;
// Padding adds at most one block, and no host cipher has a block longer than SM4's.
constexpr size_t kLongestPadding = SM4_BLOCK_SIZE;

}  // namespace

HRESULT CAPDU::SetAPDUHeader(uint8_t byCLA, uint8_t byINS, uint8_t byP1, uint8_t byP2)
{
    m_byCLA = byCLA;
    m_byINS = byINS;
    m_byP1 = byP1;
    m_byP2 = byP2;
    m_wLe = 0;
    DropData();
    return KV_ERR_OK;
}

void CAPDU::DropData()
{
    m_pbyData.Clear();
    m_wLc = 0;
}

HRESULT CAPDU::SetAPDUData(std::span<const uint8_t> data)
{
    const yent::trace::Operation operationScope;
    KV_FAIL_IF(data.size() > kMaxLc, "CHECK data length", KV_ERR_DATA_LENGTH);
    // Lc never counts more bytes than the buffer holds, also when the new buffer cannot be had.
    DropData();
    KV_FAIL_IF(!m_pbyData.Assign(data), "m_pbyData.Assign", E_OUTOFMEMORY);
    m_wLc = static_cast<uint16_t>(data.size());
    return KV_ERR_OK;
}

HRESULT CAPDU::CheckSW1SW2(uint8_t bySW1, uint8_t bySW2)
{
    const uint16_t sw = static_cast<uint16_t>((bySW1 << 8) | bySW2);
    return sw == kStatusOk ? KV_ERR_OK : StatusWordResult(sw);
}

HRESULT CAPDU::SendAPDUCmd(BYTE* pbyRecvBuf, ULONG* pnRecvLen)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(m_pDevInfo, KV_ERR_NO_CONTEXT);
    const bool secure = m_byCLA == APDU_CLA_SECURE;

    WipedArray<APDU_BUFFER_LEN> field;
    size_t fieldLength = 0;
    KV_STEP("BuildDataField", BuildDataField(field.span(), fieldLength));

    WipedArray<APDU_BUFFER_LEN> frame;
    ByteWriter command(frame.span());
    command.Put8(secure ? APDU_CLA_SECURE : APDU_CLA_PLAIN).Put8(m_byINS).Put8(m_byP1).Put8(m_byP2);
    command.PutBE16(static_cast<uint16_t>(fieldLength)).PutBE16(m_wLe).Put(field.span().first(fieldLength));
    KV_FAIL_IF(!command.Ok() || command.Size() > APDU_MAX_FRAME_LEN, "CHECK frame length",
               KV_ERR_DATA_LENGTH);

    WipedArray<APDU_BUFFER_LEN> reply;
    ULONG received = APDU_BUFFER_LEN;
    KV_STEP("KUrvSendCommand",
            KUrvSendCommand(m_pDevInfo->GetHandle(), frame.data(), static_cast<ULONG>(command.Size()),
                            reply.data(), &received, m_ulTimeout));
    // Every reply starts with its status word; a reply without one is not a reply at all.
    KV_FAIL_IF(received < APDU_RECV_HEADER_LEN || received > APDU_BUFFER_LEN, "CHECK received",
               KV_ERR_DEVICE_FAIL);
    ByteReader frameReader(reply.span().first(received));
    uint8_t sw1 = 0;
    uint8_t sw2 = 0;
    frameReader.Get8(sw1);
    frameReader.Get8(sw2);
    frameReader.Skip(APDU_RECV_HEADER_LEN - 2);
    std::span<const uint8_t> data = frameReader.Rest();

    // The body of a secure reply is enciphered too; its first two bytes are the counter the
    // token wants next, whatever the status.
    WipedArray<APDU_BUFFER_LEN> opened;
    if (secure && !data.empty()) {
        size_t openedLength = 0;
        KV_STEP("GetPlainByte", GetPlainByte(data, opened.span(), openedLength));
        ByteReader plain(opened.span().first(openedLength));
        std::span<const uint8_t> counter;
        KV_FAIL_IF(
            !plain.Take(APDU_COUNTER_LEN, counter) || !plain.Skip(APDU_SECURE_HEADER_LEN - APDU_COUNTER_LEN),
            "CHECK secure reply length", KV_ERR_DEVICE_FAIL);
        m_pDevInfo->SetCounter(counter.first<APDU_COUNTER_LEN>());
        data = plain.Rest();
    }

    KV_STEP("CheckSW1SW2", CheckSW1SW2(sw1, sw2));
    if (!pbyRecvBuf || !pnRecvLen) return KV_ERR_OK;
    KV_FAIL_IF(*pnRecvLen < data.size(), "CHECK *pnRecvLen", KV_ERR_BUFFER_TOO_SMALL);
    std::copy(data.begin(), data.end(), pbyRecvBuf);
    *pnRecvLen = static_cast<ULONG>(data.size());
    return KV_ERR_OK;
}

HRESULT CAPDU::BuildDataField(std::span<uint8_t> field, size_t& fieldLength)
{
    const std::span<const uint8_t> data = m_pbyData.span().first(m_wLc);
    if (m_byCLA != APDU_CLA_SECURE) {
        ByteWriter plainField(field);
        KV_FAIL_IF(!plainField.Put(data).Ok(), "CHECK m_wLc", KV_ERR_DATA_LENGTH);
        fieldLength = plainField.Size();
        return KV_ERR_OK;
    }
    KV_FAIL_IF(m_pDevInfo->GetSecurityMode() != APDU_SEC_ENC, "CHECK security mode", KV_ERR_SECURITY_MODE);
    WipedArray<APDU_BUFFER_LEN> plain;
    ByteWriter envelope(plain.span());
    envelope.Put(m_pDevInfo->GetCounter()).PutBE16(m_wLc).Put(data);
    KV_FAIL_IF(!envelope.Ok(), "CHECK m_wLc", KV_ERR_DATA_LENGTH);
    KV_STEP("GetCryptByte", GetCryptByte(envelope.Written(), field, fieldLength));
    return KV_ERR_OK;
}

HRESULT CAPDU::GetCryptByte(std::span<const uint8_t> plain, std::span<uint8_t> out, size_t& outLength)
{
    const yent::trace::Operation operationScope;
    const uint8_t alg = m_pDevInfo->GetTransAlg();
    // The session key is 16 bytes: a cipher that wants more would read past it.
    KV_FAIL_IF(SymKeyLength(alg) > APDU_SESSION_KEY_LEN, "CHECK session-key algorithm", KV_ERR_ALG_ID);
    KV_FAIL_IF(plain.size() + kLongestPadding > out.size(), "CHECK out length", KV_ERR_DATA_LENGTH);
    uint32_t length = 0;
    KV_STEP("CSymKeyHandle::Encrypt",
            CSymKeyHandle::Encrypt(alg, m_pDevInfo->GetTransKey(), plain.data(),
                                   static_cast<uint32_t>(plain.size()), out.data(), &length));
    outLength = length;
    return KV_ERR_OK;
}

HRESULT CAPDU::GetPlainByte(std::span<const uint8_t> cipher, std::span<uint8_t> out, size_t& outLength)
{
    const yent::trace::Operation operationScope;
    const uint8_t alg = m_pDevInfo->GetTransAlg();
    KV_FAIL_IF(SymKeyLength(alg) > APDU_SESSION_KEY_LEN, "CHECK session-key algorithm", KV_ERR_ALG_ID);
    KV_FAIL_IF(cipher.size() > out.size(), "CHECK out length", KV_ERR_DATA_LENGTH);
    uint32_t length = 0;
    KV_STEP("CSymKeyHandle::Decrypt",
            CSymKeyHandle::Decrypt(alg, m_pDevInfo->GetTransKey(), cipher.data(),
                                   static_cast<uint32_t>(cipher.size()), out.data(), &length));
    outLength = length;
    return KV_ERR_OK;
}

HRESULT CAPDU::Transact(const APDU_COMMAND& command, const ByteWriter& data, const APDU_REPLY& reply)
{
    // The one place where data too long for its command's working buffer are refused.
    KV_FAIL_IF(!data.Ok(), "CHECK data length", KV_ERR_DATA_LENGTH);
    return Transact(command, ConstBytes(data.Written()), reply);
}

HRESULT CAPDU::Transact(const APDU_COMMAND& command, const APDU_REPLY& reply)
{
    return Transact(command, ConstBytes(), reply);
}

HRESULT CAPDU::Transact(const APDU_COMMAND& command, ConstBytes data, const APDU_REPLY& reply)
{
    KV_FAIL_IF(reply.pbyOut && reply.ulCapacity < reply.ulMinimum, "CHECK room for the shortest reply",
               KV_ERR_BUFFER_TOO_SMALL);
    KV_STEP("SetAPDUHeader", SetAPDUHeader(command.CLA, command.INS, command.P1, command.P2));
    if (!data.empty()) KV_STEP("SetAPDUData", SetAPDUData(data));
    SetLe(command.Le);
    // The reply data wait in a working buffer until the command has succeeded: a command that
    // fails, also for a reply shorter than its result, leaves the caller's buffer as it was. More data than
    // the command takes is the token's fault, not the caller's; more than the caller can take is the
    // caller's.
    WipedArray<APDU_BUFFER_LEN> staged;
    ULONG received = APDU_BUFFER_LEN;
    const HRESULT sent =
        SendAPDUCmd(reply.pbyOut ? staged.data() : nullptr, reply.pbyOut ? &received : nullptr);
    // The data may be a PIN answer, an authorisation code or a key: they go once they are sent.
    DropData();
    KV_STEP("SendAPDUCmd", sent);
    if (!reply.pbyOut) received = 0;
    KV_FAIL_IF(received > std::min<ULONG>(command.Le, reply.ulMaximum), "CHECK reply longest",
               KV_ERR_DEVICE_FAIL);
    KV_FAIL_IF(received > reply.ulCapacity, "CHECK reply room", KV_ERR_BUFFER_TOO_SMALL);
    KV_FAIL_IF(received < reply.ulMinimum, "CHECK reply shortest", KV_ERR_DEVICE_FAIL);
    if (reply.pbyOut) std::copy_n(staged.data(), received, reply.pbyOut);
    if (reply.pulReceived) *reply.pulReceived = received;
    return KV_ERR_OK;
}

void CAPDU::PutAuthPrefix(ByteWriter& data, const BYTE* pbyAuthCode, uint16_t wId)
{
    data.Put({pbyAuthCode, APDU_AUTH_CODE_LEN}).PutZeros(2).PutBE16(wId);
}
