// What the command-layer tests share: a scripted link in place of the transport, which records
// every frame and answers from a script, a token-side cipher taken from OpenSSL (an independent
// witness of the secure-messaging envelope), and a device handle record wired to both.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "apdu/DeviceInfo.h"
#include "transport/KurvComm.h"

namespace yent::test {

using Bytes = std::vector<uint8_t>;

// "B0 04 00 00" -> the bytes; "5A*3" -> 5A 5A 5A.
Bytes Hex(const std::string& text);
std::string ToHex(const Bytes& bytes);

// The session key of the tests: the key and plaintext of the GM/T 0002 SM4 example.
inline const Bytes kSessionKey = Hex("01 23 45 67 89 AB CD EF FE DC BA 98 76 54 32 10");

// CBC with a zero vector and PKCS padding, as the token does it: KV_ALG_SM4 or KV_ALG_3DES_2KEY.
Bytes TokenEncrypt(uint8_t alg, const Bytes& key, const Bytes& plain);
// Empty when the ciphertext does not decipher.
Bytes TokenDecrypt(uint8_t alg, const Bytes& key, const Bytes& cipher);

// A reply frame: status, big-endian data length, data.
Bytes Reply(uint16_t status, const Bytes& data = {});

class FakeLink : public IKurvComm {
public:
    // Answers one frame; the default answers every command with 9000 and Le bytes of a pattern,
    // enciphered for a secure command under the record's session key with counter 0C 0D.
    using Responder = std::function<Bytes(const Bytes& frame)>;

    explicit FakeLink(const CDeviceInfo& record);

    // The next replies, in order; when none is queued the responder answers.
    void Queue(Bytes reply) { m_queued.push_back(std::move(reply)); }
    void SetResponder(Responder responder) { m_responder = std::move(responder); }
    // The link itself fails every exchange with this result.
    void FailWith(HRESULT result) { m_failure = result; }

    const std::vector<Bytes>& Frames() const { return m_frames; }
    // The data field of a frame, deciphered for a secure one.
    Bytes PlainData(const Bytes& frame) const;
    // A secure reply body: counter, two bytes, data, enciphered under the session key.
    Bytes SecureReply(uint16_t status, const Bytes& counter, const Bytes& data) const;
    Bytes DefaultReply(const Bytes& frame) const;

    HRESULT KUrvEnumDevice(WORD, WORD, char*, ULONG*) override { return E_NOTIMPL; }
    HRESULT KUrvOpenDevice(const char*) override { return E_NOTIMPL; }
    HRESULT KUrvCloseDevice() override { return E_NOTIMPL; }
    HRESULT KUrvGetDeviceID(const char*, WORD*, WORD*) override { return E_NOTIMPL; }
    HRESULT KUrvSendCommand(const BYTE* pbCommand, ULONG ulCommandLength, BYTE* pbReply,
                            ULONG* pulReplyLength, ULONG ulTimeoutSeconds) override;

    ULONG LastTimeout() const { return m_lastTimeout; }

private:
    const CDeviceInfo& m_record;
    std::vector<Bytes> m_frames;
    std::deque<Bytes> m_queued;
    Responder m_responder;
    HRESULT m_failure = 0;
    ULONG m_lastTimeout = 0;
};

// A device handle record on a scripted link, with an SM4 session under kSessionKey (counter
// 01 23) unless a test changes it.
struct LinkedRecord {
    LinkedRecord();
    void StartSession(uint8_t alg, const Bytes& key = kSessionKey);

    CDeviceInfo record;
    FakeLink link{record};
};

}  // namespace yent::test
