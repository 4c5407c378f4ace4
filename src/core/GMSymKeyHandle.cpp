#include "core/GMSymKeyHandle.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "common/Steps.h"
#include "softcrypto/AlgorithmIds.h"

namespace {

constexpr ULONG kBlock = SM4_BLOCK_SIZE;
constexpr ULONG kKeyLength = 16;

uint16_t KeyWord(uint16_t alg, uint32_t mode) { return static_cast<uint16_t>((alg << 8) | (mode & 0xFF)); }

ULONG RoundDown(ULONG n) { return n - n % kBlock; }

// The buffer takes the held bytes and, behind them, the input of one piece.
static_assert(KV_GMSYM_BUFFER_LEN >= kBlock + KV_GMSYM_PIECE_LEN);

}  // namespace

HRESULT CGMSymKeyHandle::Initialize(CGMSymKeyHandle** ppHandle, CDeviceContext* pDevCtx, const BYTE* pbKey,
                                    ULONG ulCryptType, ULONG ulMode, const BYTE* pbIV)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(ppHandle, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pDevCtx, KV_ERR_NULL_PARAM);
    std::unique_ptr<CGMSymKeyHandle> handle(new (std::nothrow) KV_GMSYMKEY_HANDLE(pDevCtx));
    KV_FAIL_IF(!handle, "new KV_GMSYMKEY_HANDLE", KV_ERR_NEW_OBJECT);
    KV_STEP("SetKey", handle->SetKey(KeyWord(KV_ALG_SM1, ulMode), pbKey, kKeyLength));
    KV_STEP("Init", handle->Init(KV_ALG_SM1, ulCryptType, ulMode, pbIV, KV_GMSYM_PADDING_PKCS7));
    *ppHandle = handle.release();
    return KV_ERR_OK;
}

// The key travels under secure messaging, so the token must have a session key first.
HRESULT CGMSymKeyHandle::SetKey(uint16_t wKeyWord, const uint8_t* pbKey, uint32_t ulKeyLen)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(m_pDevCtx, KV_ERR_NO_CONTEXT);
    KV_REQUIRE(pbKey, KV_ERR_NULL_PARAM);
    KV_STEP("SetSessionKey", m_pDevCtx->SetSessionKey(FALSE));
    KV_STEP("GetAPDUKey()->ImportSymKey", m_pDevCtx->GetAPDUKey()->ImportSymKey(wKeyWord, pbKey, ulKeyLen));
    return KV_ERR_OK;
}

HRESULT CGMSymKeyHandle::Init(uint16_t wAlgId, uint32_t ulCryptType, uint32_t ulMode, const uint8_t* pbIV)
{
    return Init(wAlgId, ulCryptType, ulMode, pbIV, KV_GMSYM_PADDING_PKCS7);
}

HRESULT CGMSymKeyHandle::Init(uint16_t wAlgId, uint32_t ulCryptType, uint32_t ulMode, const uint8_t* pbIV,
                              ULONG ulPadding)
{
    const yent::trace::Operation operationScope;
    KV_FAIL_IF(wAlgId != KV_ALG_SM1 && wAlgId != KV_ALG_SM4, "CHECK wAlgId", KV_ERR_ALG_ID);
    KV_REQUIRE(m_pDevCtx, KV_ERR_NO_CONTEXT);
    BYTE iv[kBlock] = {};
    if (pbIV) std::memcpy(iv, pbIV, sizeof iv);
    CAPDUCrypto* crypto = m_pDevCtx->GetAPDUCrypto();
    const uint16_t word = KeyWord(wAlgId, ulMode);
    switch (ulCryptType) {
        case KV_CRYPT_ENCRYPT:
            KV_STEP("SymEncryptInit", crypto->SymEncryptInit(KV_CRYPT_ENCRYPT, word, iv));
            break;
        case KV_CRYPT_DECRYPT:
            KV_STEP("SymDecryptInit", crypto->SymDecryptInit(KV_CRYPT_DECRYPT, word, iv));
            break;
        default:
            KV_FAIL("CHECK ulCryptType", "neither encryption nor decryption", KV_ERR_KEY_TYPE);
    }
    m_bEncrypt = ulCryptType == KV_CRYPT_ENCRYPT ? 1 : 0;
    m_nPadding = ulPadding;
    // A new run starts with nothing held from an earlier one.
    m_nFinalLen = 0;
    return KV_ERR_OK;
}

// One update command: the token answers with as many bytes as it was sent, or the command fails.
HRESULT CGMSymKeyHandle::SendPiece(const uint8_t* pbPiece, ULONG ulLength, uint8_t* pbOut)
{
    CAPDUCrypto* crypto = m_pDevCtx->GetAPDUCrypto();
    ULONG received = ulLength;
    if (m_bEncrypt) {
        KV_STEP("SymEncryptUpdate",
                crypto->SymEncryptUpdate(KV_CRYPT_ENCRYPT, pbPiece, ulLength, pbOut, &received));
    } else {
        KV_STEP("SymDecryptUpdate",
                crypto->SymDecryptUpdate(KV_CRYPT_DECRYPT, pbPiece, ulLength, pbOut, &received));
    }
    return KV_ERR_OK;
}

ULONG CGMSymKeyHandle::UpdateRoom(ULONG ulInLen) const { return RoundDown(m_nFinalLen + ulInLen); }

HRESULT CGMSymKeyHandle::Update(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(m_pDevCtx, KV_ERR_NULL_PARAM);
    if (!pbOut) return KV_ERR_OK;
    KV_REQUIRE(pulOutLen, KV_ERR_NULL_PARAM);
    KV_FAIL_IF(!pbIn && ulInLen != 0, "CHECK pbIn", KV_ERR_NULL_PARAM);
    const ULONG held = m_nFinalLen;
    // A stream that passes 32 bits would count as a few bytes and carry the input into the buffer.
    KV_FAIL_IF(ulInLen > ULONG_MAX - held, "CHECK ulInLen", KV_ERR_DATA_LENGTH);
    const ULONG stream = held + ulInLen;
    if (*pulOutLen < UpdateRoom(ulInLen)) {
        *pulOutLen = UpdateRoom(ulInLen);
        KV_FAIL("CHECK *pulOutLen", "*pulOutLen < UpdateRoom(ulInLen)", KV_ERR_BUFFER_TOO_SMALL);
    }
    // A decryption keeps its last whole block back, so that Final can check and strip the padding.
    ULONG keep = stream % kBlock;
    if (!m_bEncrypt && stream != 0 && keep == 0) keep = kBlock;
    const ULONG send = stream - keep;

    // The stream is the held bytes followed by the input, gathered in the buffer behind them
    // piece by piece. The held bytes put the output ahead of the input, so before a piece is sent
    // the input under its reply is gathered too.
    ULONG gathered = held;
    ULONG read = 0;
    const auto gather = [&](ULONG upTo) {
        std::copy_n(pbIn + read, upTo - read, m_buffer.data() + gathered);
        gathered += upTo - read;
        read = upTo;
    };
    ULONG written = 0;
    while (written < send) {
        const ULONG piece = std::min(send - written, KV_GMSYM_PIECE_LEN);
        gather(std::min<ULONG>(ulInLen, written + piece));
        KV_STEP("SendPiece", SendPiece(m_buffer.data(), piece, pbOut + written));
        gathered -= piece;
        std::memmove(m_buffer.data(), m_buffer.data() + piece, gathered);
        written += piece;
        // The held bytes have gone with the first piece.
        m_nFinalLen = 0;
    }
    gather(ulInLen);
    m_nFinalLen = keep;
    *pulOutLen = written;
    return KV_ERR_OK;
}

HRESULT CGMSymKeyHandle::Final(uint8_t* pbOut, uint32_t* pulOutLen)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(m_pDevCtx, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pulOutLen, KV_ERR_NULL_PARAM);
    if (m_bEncrypt) {
        KV_STEP("FinalEncrypt", FinalEncrypt(pbOut, pulOutLen));
    } else {
        KV_STEP("FinalDecrypt", FinalDecrypt(pbOut, pulOutLen));
    }
    return KV_ERR_OK;
}

HRESULT CGMSymKeyHandle::FinalEncrypt(uint8_t* pbOut, uint32_t* pulOutLen)
{
    const ULONG held = m_nFinalLen;
    const bool padded = m_nPadding != KV_GMSYM_PADDING_NONE;
    KV_FAIL_IF(held != 0 && !padded, "CHECK m_nFinalLen", KV_ERR_DATA_LENGTH);
    if (!pbOut) {
        *pulOutLen = padded ? kBlock : 0;
        return KV_ERR_OK;
    }
    BYTE block[kBlock];
    ULONG blockLength = 0;
    if (padded) {
        // PKCS#7: the rest of the block holds the number of bytes added.
        std::memcpy(block, m_buffer.data(), held);
        std::memset(block + held, static_cast<int>(kBlock - held), kBlock - held);
        blockLength = kBlock;
    }
    // The reply is one block for one block sent, nothing for nothing.
    ULONG replyLength = blockLength;
    const HRESULT sent = m_pDevCtx->GetAPDUCrypto()->SymEncryptFinal(
        KV_CRYPT_ENCRYPT, blockLength ? block : nullptr, blockLength, pbOut, &replyLength);
    SecureWipe(block, sizeof block);
    KV_STEP("SymEncryptFinal", sent);
    *pulOutLen = replyLength;
    m_nFinalLen = 0;
    return KV_ERR_OK;
}

HRESULT CGMSymKeyHandle::FinalDecrypt(uint8_t* pbOut, uint32_t* pulOutLen)
{
    const ULONG held = m_nFinalLen;
    const bool padded = m_nPadding != KV_GMSYM_PADDING_NONE;
    KV_FAIL_IF(held != 0 && held != kBlock, "CHECK m_nFinalLen", KV_ERR_DATA_LENGTH);
    // A padded ciphertext ends with a whole block; without one there is no padding to strip.
    KV_FAIL_IF(padded && held == 0, "CHECK padded block", KV_ERR_DATA_LENGTH);
    if (!pbOut) {
        *pulOutLen = held;
        return KV_ERR_OK;
    }
    // The reply is the held block deciphered, or nothing for nothing.
    WipedArray<kBlock> plain;
    ULONG plainLength = held;
    KV_STEP("SymDecryptFinal",
            m_pDevCtx->GetAPDUCrypto()->SymDecryptFinal(KV_CRYPT_DECRYPT, held ? m_buffer.data() : nullptr,
                                                        held, plain.data(), &plainLength));
    ULONG keep = plainLength;
    if (padded) {
        const BYTE pad = plain.data()[kBlock - 1];
        bool valid = pad >= 1 && pad <= kBlock;
        for (ULONG i = kBlock - (valid ? pad : 0); i < kBlock; ++i) valid = valid && plain.data()[i] == pad;
        KV_FAIL_IF(!valid, "CHECK padding", KV_ERR_DECRYPT_PAD);
        keep = kBlock - pad;
    }
    std::memcpy(pbOut, plain.data(), keep);
    *pulOutLen = keep;
    m_nFinalLen = 0;
    return KV_ERR_OK;
}
