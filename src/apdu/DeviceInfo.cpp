/*
 * Holds the state that command objects share for one token. Session key, security mode and counter
 * change together in SetTransKey, so a secure command finds the three in step. Codes and keys are
 * copied in, while the link is kept as a bare pointer.
 */
#include "apdu/DeviceInfo.h"

#include <algorithm>

#include "common/ResultCodes.h"
#include "common/SecretBuffer.h"
#include "common/Steps.h"

CDeviceInfo::~CDeviceInfo()
{
    SecureWipe(m_abyAuthCode.data(), m_abyAuthCode.size());
    SecureWipe(m_abyAuthKey.data(), m_abyAuthKey.size());
    SecureWipe(m_abyTransKey.data(), m_abyTransKey.size());
    // The counter starts as two bytes of the session key, so it is wiped with the keys.
    SecureWipe(m_abyCounter.data(), m_abyCounter.size());
}

HRESULT CDeviceInfo::SetHandle(IKurvComm* pDevHandle)
{
    m_pDevHandle = pDevHandle;
    return KV_ERR_OK;
}

HRESULT CDeviceInfo::SetAuthCode(const BYTE* pbyAuthCode, ULONG ulLength)
{
    const yent::trace::Operation operationScope;
    // The code comes from a reply bounded to 16 bytes; a longer one is refused, never cut.
    KV_FAIL_IF(pbyAuthCode && ulLength > APDU_AUTH_CODE_LEN, "CHECK ulLength", KV_ERR_DATA_LENGTH);
    // Wiping first keeps the tail zero: an 8-byte code after a 16-byte one leaves bytes 8 to 15 at
    // 0. The source must therefore not be this object's own buffer.
    SecureWipe(m_abyAuthCode.data(), m_abyAuthCode.size());
    m_ulAuthCodeLen = 0;
    if (!pbyAuthCode) return KV_ERR_OK;
    std::copy_n(pbyAuthCode, ulLength, m_abyAuthCode.begin());
    m_ulAuthCodeLen = ulLength;
    return KV_ERR_OK;
}

// Reads exactly 16 bytes; unlike the other two setters, NULL is an error here and does not clear
// the key.
HRESULT CDeviceInfo::SetAuthKey(const BYTE* pbyAuthKey)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbyAuthKey, KV_ERR_NULL_PARAM);
    std::copy_n(pbyAuthKey, m_abyAuthKey.size(), m_abyAuthKey.begin());
    return KV_ERR_OK;
}

HRESULT CDeviceInfo::SetTransKey(const BYTE* pbyTransKey)
{
    SecureWipe(m_abyTransKey.data(), m_abyTransKey.size());
    if (pbyTransKey) {
        std::copy_n(pbyTransKey, m_abyTransKey.size(), m_abyTransKey.begin());
        m_bySecurityMode = APDU_SEC_ENC;
    } else {
        m_bySecurityMode = APDU_SEC_NONE;
    }
    // Must follow the copy above. A key beginning 3C 7A starts the counter at 3C 7A; without a key
    // the wiped array gives 00 00.
    SetCounter(std::span<const uint8_t, APDU_COUNTER_LEN>(m_abyTransKey.data(), APDU_COUNTER_LEN));
    return KV_ERR_OK;
}

void CDeviceInfo::SetCounter(std::span<const uint8_t, APDU_COUNTER_LEN> counter)
{
    std::copy(counter.begin(), counter.end(), m_abyCounter.begin());
}
