// CAPDU: the base of the token's command classes. It holds the command being built (header, data,
// expected reply length), frames it, protects its data under the session key when it is a secure
// command, exchanges it over the token's link and turns the reply's status word into a result.
#pragma once

#include <windows.h>

#include <climits>
#include <cstdint>
#include <span>

#include "apdu/DeviceInfo.h"
#include "common/Bytes.h"
#include "common/SecretBuffer.h"
#include "common/Trace.h"
#include "transport/KurvComm.h"

inline constexpr uint8_t APDU_CLA_PLAIN = 0xB0;
inline constexpr uint8_t APDU_CLA_SECURE = 0xB4;  // data enciphered under the session key

inline constexpr ULONG APDU_CMD_TIMEOUT = 180;  // seconds, handed to the link with every exchange

#pragma pack(push, 1)

// The frame header in front of a command's data field; lengths big-endian.
struct APDU_SEND_HEADER {
    uint8_t CLA;
    uint8_t INS;
    uint8_t P1;
    uint8_t P2;
    uint8_t DataLength[2];  // Lc of a plain command, the ciphertext length of a secure one
    uint8_t Le[2];          // the plain reply length asked for
};
static_assert(sizeof(APDU_SEND_HEADER) == 8);

// The reply header in front of the reply's data field. The status word is always in the clear.
struct APDU_RECV_HEADER {
    uint8_t SW1;
    uint8_t SW2;
    uint8_t DataLength[2];  // read by the links, which hand on just this frame; not by the command layer
};
static_assert(sizeof(APDU_RECV_HEADER) == 4);

// The first bytes of the data of every command that generates, imports or uses a private key,
// imports a wrapped key or writes a certificate.
struct APDU_AUTH_PREFIX {
    uint8_t AuthCode[APDU_AUTH_CODE_LEN];  // the PIN authorisation code
    uint8_t Zero[2];
    uint8_t Id[2];  // key or file identifier, big-endian
};
static_assert(sizeof(APDU_AUTH_PREFIX) == 20);

// What a secure command enciphers: the counter and Lc in front of its data. A deciphered secure
// reply has the same shape: the next counter, two bytes not interpreted, the reply data.
struct APDU_SECURE_HEADER {
    uint8_t Counter[APDU_COUNTER_LEN];
    uint8_t Length[2];
};
static_assert(sizeof(APDU_SECURE_HEADER) == 4);

#pragma pack(pop)

inline constexpr size_t APDU_SEND_HEADER_LEN = sizeof(APDU_SEND_HEADER);
inline constexpr size_t APDU_RECV_HEADER_LEN = sizeof(APDU_RECV_HEADER);
inline constexpr size_t APDU_AUTH_PREFIX_LEN = sizeof(APDU_AUTH_PREFIX);
inline constexpr size_t APDU_SECURE_HEADER_LEN = sizeof(APDU_SECURE_HEADER);

// The frame, data-field and reply buffers of one exchange.
inline constexpr size_t APDU_BUFFER_LEN = 4096;
// Every link carries frames of at most KURV_LINK_BUFFER_LEN bytes; a longer command is refused
// before it is sent.
inline constexpr size_t APDU_MAX_FRAME_LEN = KURV_LINK_BUFFER_LEN;

// A token command as its row: header and the number of reply data bytes it asks for.
struct APDU_COMMAND {
    uint8_t CLA;
    uint8_t INS;
    uint8_t P1;
    uint8_t P2;
    uint16_t Le;
};

constexpr APDU_COMMAND WithIns(APDU_COMMAND command, uint8_t ins)
{
    command.INS = ins;
    return command;
}
constexpr APDU_COMMAND WithP1(APDU_COMMAND command, uint8_t p1)
{
    command.P1 = p1;
    return command;
}
constexpr APDU_COMMAND WithP2(APDU_COMMAND command, uint8_t p2)
{
    command.P2 = p2;
    return command;
}
constexpr APDU_COMMAND WithLe(APDU_COMMAND command, uint16_t le)
{
    command.Le = le;
    return command;
}

using ConstBytes = std::span<const uint8_t>;

// A write longer than one piece goes to the token as several commands; P1 of each says where it
// stands: more to come or the last, and whether it is the first.
inline constexpr size_t APDU_PIECE_LEN = 256;
inline constexpr uint8_t APDU_PIECE_MORE = 0xA0;
inline constexpr uint8_t APDU_PIECE_LAST = 0xB0;
inline constexpr uint8_t APDU_PIECE_FIRST = 0x01;

constexpr uint8_t PieceFlags(bool bFirst, bool bMore)
{
    return static_cast<uint8_t>((bMore ? APDU_PIECE_MORE : APDU_PIECE_LAST) |
                                (bFirst ? APDU_PIECE_FIRST : 0));
}

// Where a command's reply data go, and how many bytes the command takes: made by the makers
// below only; the default drops the reply data.
class APDU_REPLY {
public:
    APDU_REPLY() = default;

    friend APDU_REPLY ReplyInto(BYTE* pbyOut, ULONG* pulLength);
    friend APDU_REPLY ReplyOf(BYTE* pbyOut, ULONG ulLength);
    friend APDU_REPLY ReplyOfInto(BYTE* pbyOut, ULONG* pulLength, ULONG ulLength);

private:
    friend class CAPDU;
    APDU_REPLY(BYTE* pbyOut, ULONG ulCapacity, ULONG ulMinimum, ULONG ulMaximum, ULONG* pulReceived)
        : pbyOut(pbyOut),
          ulCapacity(ulCapacity),
          ulMinimum(ulMinimum),
          ulMaximum(ulMaximum),
          pulReceived(pulReceived)
    {}

    BYTE* pbyOut = nullptr;        // NULL: the reply data are dropped
    ULONG ulCapacity = 0;          // bytes pbyOut can take; more are the caller's fault
    ULONG ulMinimum = 0;           // fewer data bytes are the token's fault
    ULONG ulMaximum = ULONG_MAX;   // more data bytes, or more than Le, are the token's fault
    ULONG* pulReceived = nullptr;  // the number of bytes taken, when given
};

// Reply data into a buffer of *pulLength bytes; the number received goes back into *pulLength.
inline APDU_REPLY ReplyInto(BYTE* pbyOut, ULONG* pulLength)
{
    return {pbyOut, *pulLength, 0, ULONG_MAX, pulLength};
}
// Exactly ulLength bytes of reply data: fewer or more are the token's fault.
inline APDU_REPLY ReplyOf(BYTE* pbyOut, ULONG ulLength)
{
    return {pbyOut, ulLength, ulLength, ulLength, nullptr};
}
// Exactly ulLength bytes of reply data into a buffer of *pulLength bytes, which must hold them; the
// number received goes back into *pulLength.
inline APDU_REPLY ReplyOfInto(BYTE* pbyOut, ULONG* pulLength, ULONG ulLength)
{
    return {pbyOut, *pulLength, ulLength, ulLength, pulLength};
}

class CAPDU {
public:
    explicit CAPDU(CDeviceInfo* pDevInfo) : m_pDevInfo(pDevInfo) {}
    virtual ~CAPDU() = default;

    CAPDU(const CAPDU&) = delete;
    CAPDU& operator=(const CAPDU&) = delete;

    // Starts a new command: its header, no data, no reply asked for.
    HRESULT SetAPDUHeader(uint8_t byCLA, uint8_t byINS, uint8_t byP1, uint8_t byP2);
    // The command's data in plain form (at most 0xFFFF bytes).
    HRESULT SetAPDUData(std::span<const uint8_t> data);
    void SetLe(uint16_t wLe) { m_wLe = wLe; }

    // Frames, protects and exchanges the current command. With pbyRecvBuf and pnRecvLen (the
    // buffer's capacity on entry, the reply data's length on return) the reply data are copied;
    // with either NULL they are dropped.
    HRESULT SendAPDUCmd(BYTE* pbyRecvBuf, ULONG* pnRecvLen);

    // The result of a status word: 9000 is success, anything else 0x80000000 | SW.
    static HRESULT CheckSW1SW2(uint8_t bySW1, uint8_t bySW2);

protected:
    // One command as the command methods send it: header, data and reply, in the order of a
    // command's steps. The data must have fit its working buffer. The lines of the steps go out
    // under the name of the command method.
    HRESULT Transact(const APDU_COMMAND& command, const ByteWriter& data, const APDU_REPLY& reply = {});
    HRESULT Transact(const APDU_COMMAND& command, ConstBytes data, const APDU_REPLY& reply = {});
    HRESULT Transact(const APDU_COMMAND& command, const APDU_REPLY& reply = {});

    // Writes the authorisation prefix: the 16-byte code, 00 00, the identifier.
    static void PutAuthPrefix(ByteWriter& data, const BYTE* pbyAuthCode, uint16_t wId);

    CDeviceInfo* DeviceInfo() const { return m_pDevInfo; }

private:
    // Wipes and forgets the command data.
    void DropData();
    // The data field of the frame: the data as they are, or for a secure command the enciphered
    // counter, Lc and data. Its lines go out under SendAPDUCmd's name.
    HRESULT BuildDataField(std::span<uint8_t> field, size_t& fieldLength);
    // Enciphers or deciphers under the session key; out must have room for the result.
    HRESULT GetCryptByte(std::span<const uint8_t> plain, std::span<uint8_t> out, size_t& outLength);
    HRESULT GetPlainByte(std::span<const uint8_t> cipher, std::span<uint8_t> out, size_t& outLength);

    CDeviceInfo* m_pDevInfo;
    ULONG m_ulTimeout = APDU_CMD_TIMEOUT;
    uint8_t m_byCLA = 0;
    uint8_t m_byINS = 0;
    uint8_t m_byP1 = 0;
    uint8_t m_byP2 = 0;
    uint16_t m_wLc = 0;
    uint16_t m_wLe = 0;
    // The command data may hold an authorisation code, a PIN answer or a key: wiped when dropped.
    SecretBuffer m_pbyData;
};
