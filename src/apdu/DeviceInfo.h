// CDeviceInfo: the per-token state that the command objects and the device core share: the open
// link, the PIN authorisation code, the external-authentication key, the token's transport-key
// algorithm and device mode, and the session key with its secure-messaging counter.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <span>

#include "softcrypto/AlgorithmIds.h"
#include "transport/KurvComm.h"

inline constexpr size_t APDU_AUTH_CODE_LEN = 16;
inline constexpr size_t APDU_AUTH_KEY_LEN = 16;
inline constexpr size_t APDU_SESSION_KEY_LEN = 16;
inline constexpr size_t APDU_COUNTER_LEN = 2;

// Security modes: without a session key no secure command may be sent.
inline constexpr uint8_t APDU_SEC_NONE = 0;
inline constexpr uint8_t APDU_SEC_ENC = 2;

class CDeviceInfo {
public:
    CDeviceInfo() = default;
    // Wipes the authorisation code and both keys; the link is the device context's to close.
    virtual ~CDeviceInfo();

    CDeviceInfo(const CDeviceInfo&) = delete;
    CDeviceInfo& operator=(const CDeviceInfo&) = delete;

    HRESULT SetHandle(IKurvComm* pDevHandle);
    IKurvComm* GetHandle() const { return m_pDevHandle; }

    // With a code: keeps its ulLength bytes (at most 16). With NULL: forgets the code.
    HRESULT SetAuthCode(const BYTE* pbyAuthCode, ULONG ulLength);
    // Always 16 bytes, zero beyond the code's length.
    const BYTE* GetAuthCode() const { return m_abyAuthCode.data(); }
    ULONG GetAuthCodeLen() const { return m_ulAuthCodeLen; }

    // Copies the 16-byte external-authentication key.
    HRESULT SetAuthKey(const BYTE* pbyAuthKey);
    const BYTE* GetAuthKey() const { return m_abyAuthKey.data(); }

    // With a 16-byte key: a new session, whose counter starts as the key's first two bytes.
    // With NULL: no session; every secure command is refused until the next key.
    HRESULT SetTransKey(const BYTE* pbyTransKey);
    const BYTE* GetTransKey() const { return m_abyTransKey.data(); }
    uint8_t GetSecurityMode() const { return m_bySecurityMode; }

    // The counter the next secure command carries; the token chooses each next value.
    std::span<const uint8_t, APDU_COUNTER_LEN> GetCounter() const { return m_abyCounter; }
    void SetCounter(std::span<const uint8_t, APDU_COUNTER_LEN> counter);

    // The token's transport-key algorithm (KV_ALG_UNKNOWN until its device information is read):
    // the cipher of secure messaging and of the external authentication.
    void SetTransAlg(uint8_t byAlg) { m_byTransAlg = byAlg; }
    uint8_t GetTransAlg() const { return m_byTransAlg; }

    void SetDeviceMode(uint16_t wDeviceMode) { m_wDeviceMode = wDeviceMode; }
    uint16_t GetDeviceMode() const { return m_wDeviceMode; }

private:
    IKurvComm* m_pDevHandle = nullptr;
    std::array<BYTE, APDU_AUTH_CODE_LEN> m_abyAuthCode{};
    ULONG m_ulAuthCodeLen = 0;
    std::array<BYTE, APDU_AUTH_KEY_LEN> m_abyAuthKey{};
    uint8_t m_byTransAlg = KV_ALG_UNKNOWN;
    uint16_t m_wDeviceMode = 0;
    uint8_t m_bySecurityMode = APDU_SEC_NONE;
    std::array<BYTE, APDU_SESSION_KEY_LEN> m_abyTransKey{};
    std::array<BYTE, APDU_COUNTER_LEN> m_abyCounter{};
};

using KV_DEVICE_HANDLE = CDeviceInfo;
