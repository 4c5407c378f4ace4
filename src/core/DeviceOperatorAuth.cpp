// The operator's first and last use of a token, and the external authentication with a
// per-token key derived from the issuer's master key and the token's chip serial number.
#include <cstring>

#include "apdu/WipedArray.h"
#include "common/Provisioned.h"
#include "common/Steps.h"
#include "core/DeviceOperator.h"
#include "softcrypto/SoftCrypto.h"
#include "softcrypto/SymKeyHandle.h"

namespace {

constexpr size_t kAuthKeyLength = 16;
constexpr size_t kChallengeLength = 16;
// A 16-byte block enciphered with padding: two blocks of SM4, three of triple DES.
constexpr size_t kCipheredBlockRoom = 32;
constexpr ULONG kChipSNRoom = 16;

// The transport-key algorithm the device information names.
constexpr uint8_t TransportAlgorithm(const KV_DEVINFO& info)
{
    return static_cast<uint8_t>(info.DevAuthAlgId >> 8);
}

}  // namespace

HRESULT CDeviceOperator::Initialize(ULONG ulFlags)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(m_pDeviceContext, KV_ERR_NULL_PARAM);
    KV_STEP("WaitDevMutex", m_pDeviceContext->WaitDevMutex());
    const HRESULT hResult = ReadAndAuthenticate(ulFlags);
    m_pDeviceContext->ReleaseDevMutex();
    return hResult;
}

HRESULT CDeviceOperator::ReadAndAuthenticate(ULONG ulFlags)
{
    KV_DEVINFO info = {};
    KV_STEP("GetDeviceInfo", GetDeviceInfo(&info));
    const uint8_t alg = TransportAlgorithm(info);
    CDeviceInfo* record = Record();
    record->SetTransAlg(alg);
    record->SetDeviceMode(info.DeviceMode);
    // Every key of the authentication and the session is 16 bytes: a transport cipher that needs
    // a longer one (three-key triple DES) cannot be served.
    KV_FAIL_IF(SymKeyLength(alg) > kAuthKeyLength, "CHECK transport key length", KV_ERR_ALG_ID);
    if (ulFlags & KV_INIT_SKIP_EXTERNAL_AUTH) return KV_ERR_OK;
    KV_STEP("ExternalAuth", ExternalAuth(nullptr));
    return KV_ERR_OK;
}

HRESULT CDeviceOperator::Finalize()
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(m_pDeviceContext, KV_ERR_NULL_PARAM);
    KV_STEP("m_pDeviceContext->Close", m_pDeviceContext->Close());
    delete m_pDeviceContext;
    m_pDeviceContext = nullptr;
    return KV_ERR_OK;
}

HRESULT CDeviceOperator::ComputeExternAuthKey(const BYTE* pbyChipSN, ULONG ulSNLen, BYTE* pbyExternAuthKey)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbyChipSN, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pbyExternAuthKey, KV_ERR_NULL_PARAM);
    WipedArray<KV_MD5_DIGEST_LENGTH> digest;
    uint32_t digestLength = 0;
    KV_STEP("Hash_Digest", Hash_Digest(pbyChipSN, ulSNLen, digest.data(), &digestLength));
    WipedArray<kCipheredBlockRoom> ciphered;
    uint32_t cipheredLength = 0;
    KV_STEP("CSymKeyHandle::Encrypt",
            CSymKeyHandle::Encrypt(Record()->GetTransAlg(), yent::provisioned::kMasterKey, digest.data(),
                                   digestLength, ciphered.data(), &cipheredLength));
    std::memcpy(pbyExternAuthKey, ciphered.data(), kAuthKeyLength);
    return KV_ERR_OK;
}

HRESULT CDeviceOperator::ExternalAuth(const BYTE* pbyExternAuthKey)
{
    const yent::trace::Operation operationScope;
    WipedArray<kAuthKeyLength> key;
    if (pbyExternAuthKey) {
        std::memcpy(key.data(), pbyExternAuthKey, kAuthKeyLength);
    } else {
        BYTE serial[kChipSNRoom] = {};
        ULONG serialLength = sizeof serial;
        KV_STEP("GetAPDUChip()->GetChipSN",
                m_pDeviceContext->GetAPDUChip()->GetChipSN(serial, &serialLength));
        KV_STEP("ComputeExternAuthKey", ComputeExternAuthKey(serial, serialLength, key.data()));
    }

    BYTE challenge[kChallengeLength] = {};
    ULONG challengeLength = sizeof challenge;
    CAPDUPin* pin = m_pDeviceContext->GetAPDUPin();
    KV_STEP("ExternalAuth_Request", pin->ExternalAuth_Request(challenge, &challengeLength));

    BYTE answer[kCipheredBlockRoom] = {};
    uint32_t answerLength = 0;
    KV_STEP("CSymKeyHandle::Encrypt", CSymKeyHandle::Encrypt(Record()->GetTransAlg(), key.data(), challenge,
                                                             challengeLength, answer, &answerLength));
    KV_STEP("ExternalAuth_Response", pin->ExternalAuth_Response(answer, answerLength));
    Record()->SetAuthKey(key.data());
    return KV_ERR_OK;
}

HRESULT CDeviceOperator::SetSessionKey(BOOL bForce)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(m_pDeviceContext, KV_ERR_NO_CONTEXT);
    KV_STEP("m_pDeviceContext->SetSessionKey", m_pDeviceContext->SetSessionKey(bForce));
    return KV_ERR_OK;
}
