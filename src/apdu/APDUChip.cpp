#include "apdu/APDUChip.h"

#include <algorithm>

#include "apdu/WipedArray.h"
#include "common/Steps.h"

namespace {

constexpr APDU_COMMAND kSetTokenLabel{APDU_CLA_PLAIN, 0x02, 0x00, 0x00, 0};
constexpr APDU_COMMAND kSetTokenSN{APDU_CLA_PLAIN, 0x03, 0x00, 0x00, 0};
// One instruction reads the device information and, by P1, the label and the serial numbers.
constexpr APDU_COMMAND kReadInfo{APDU_CLA_PLAIN, 0x04, 0x00, 0x00, 0};
constexpr uint8_t kInfoDevice = 0x00;
constexpr uint8_t kInfoLabel = 0x01;
constexpr uint8_t kInfoTokenSN = 0x02;
constexpr uint8_t kInfoChipSN = 0x03;
constexpr APDU_COMMAND kExportAuthKey{APDU_CLA_PLAIN, 0x07, 0x00, 0x00, 0};
constexpr APDU_COMMAND kEraseFlash{APDU_CLA_PLAIN, 0xE1, 0x00, 0x00, 0};
constexpr uint8_t kWriteFlashIns = 0xE2;
constexpr uint8_t kReadFlashIns = 0xE3;

constexpr size_t kFlashAddressLen = 4;

}  // namespace

HRESULT CAPDUChip::SetTokenLabel(const BYTE* pbyLabel)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbyLabel, KV_ERR_NULL_PARAM);
    KV_STEP("Transact", Transact(kSetTokenLabel, ConstBytes(pbyLabel, APDU_LABEL_LEN)));
    return KV_ERR_OK;
}

HRESULT CAPDUChip::SetTokenSN(const BYTE* pbySN, ULONG ulLength)
{
    const yent::trace::Operation operationScope;
    KV_FAIL_IF(ulLength > APDU_SERIAL_LEN, "CHECK ulLength", KV_ERR_DATA_LENGTH);
    KV_REQUIRE(pbySN || ulLength == 0, KV_ERR_NULL_PARAM);
    KV_STEP("Transact", Transact(kSetTokenSN, ConstBytes(pbySN, ulLength)));
    return KV_ERR_OK;
}

HRESULT CAPDUChip::GetDevInfo(BYTE* pbyOut, ULONG* pulLength)
{
    const yent::trace::Operation operationScope;
    KV_STEP("ReadInfo", ReadInfo(kInfoDevice, APDU_DEVINFO_LEN, pbyOut, pulLength));
    return KV_ERR_OK;
}

HRESULT CAPDUChip::GetTokenLabel(BYTE* pbyOut, ULONG* pulLength)
{
    const yent::trace::Operation operationScope;
    KV_STEP("ReadInfo", ReadInfo(kInfoLabel, APDU_LABEL_LEN, pbyOut, pulLength));
    return KV_ERR_OK;
}

HRESULT CAPDUChip::GetTokenSN(BYTE* pbyOut, ULONG* pulLength)
{
    const yent::trace::Operation operationScope;
    KV_STEP("ReadInfo", ReadInfo(kInfoTokenSN, APDU_SERIAL_LEN, pbyOut, pulLength));
    return KV_ERR_OK;
}

HRESULT CAPDUChip::GetChipSN(BYTE* pbyOut, ULONG* pulLength)
{
    const yent::trace::Operation operationScope;
    KV_STEP("ReadInfo", ReadInfo(kInfoChipSN, APDU_SERIAL_LEN, pbyOut, pulLength));
    return KV_ERR_OK;
}

HRESULT CAPDUChip::ReadInfo(uint8_t byP1, ULONG ulSize, BYTE* pbyOut, ULONG* pulLength)
{
    KV_REQUIRE(pbyOut, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pulLength, KV_ERR_NULL_PARAM);
    const APDU_COMMAND command = WithLe(WithP1(kReadInfo, byP1), static_cast<uint16_t>(ulSize));
    KV_STEP("Transact", Transact(command, ReplyInto(pbyOut, pulLength)));
    return KV_ERR_OK;
}

HRESULT CAPDUChip::ExportAuthKey(uint8_t byTransAlg, BYTE* pbyKey, BYTE* pbySignature)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbyKey, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pbySignature, KV_ERR_NULL_PARAM);
    ULONG keyLength = 0;
    ULONG signatureLength = 0;
    if (byTransAlg == KV_ALG_3DES_2KEY || byTransAlg == KV_ALG_3DES_3KEY) {
        keyLength = APDU_RSA_AUTH_KEY_LEN;
        signatureLength = APDU_RSA_AUTH_SIGNATURE_LEN;
    } else if (byTransAlg == KV_ALG_SM4) {
        keyLength = APDU_SM2_AUTH_KEY_LEN;
        signatureLength = APDU_SM2_AUTH_SIGNATURE_LEN;
    }
    KV_FAIL_IF(keyLength == 0, "CHECK byTransAlg", KV_ERR_ALG_ID);

    // A key or signature cut short would be checked with zero bytes in place of the missing ones:
    // the whole reply must arrive.
    const ULONG replyLength = keyLength + signatureLength;
    WipedArray<APDU_RSA_AUTH_KEY_LEN + APDU_RSA_AUTH_SIGNATURE_LEN> reply;
    const APDU_COMMAND command = WithLe(kExportAuthKey, static_cast<uint16_t>(replyLength));
    KV_STEP("Transact", Transact(command, ReplyOf(reply.data(), replyLength)));
    std::copy_n(reply.data(), keyLength, pbyKey);
    std::copy_n(reply.data() + keyLength, signatureLength, pbySignature);
    return KV_ERR_OK;
}

HRESULT CAPDUChip::EraseFlash()
{
    const yent::trace::Operation operationScope;
    KV_STEP("Transact", Transact(kEraseFlash));
    return KV_ERR_OK;
}

HRESULT CAPDUChip::WriteFlash(ULONG ulAddress, const BYTE* pbyPage)
{
    const yent::trace::Operation operationScope;
    KV_STEP("WriteFlashWith", WriteFlashWith(kWriteFlashIns, ulAddress, pbyPage));
    return KV_ERR_OK;
}

HRESULT CAPDUChip::ReadFlash(ULONG ulAddress, BYTE* pbyOut)
{
    const yent::trace::Operation operationScope;
    KV_STEP("ReadFlashWith", ReadFlashWith(kReadFlashIns, APDU_FLASH_READ_LEN, ulAddress, pbyOut));
    return KV_ERR_OK;
}

HRESULT CAPDUChip::WriteFlashWith(uint8_t byINS, ULONG ulAddress, const BYTE* pbyPage)
{
    KV_REQUIRE(pbyPage, KV_ERR_NULL_PARAM);
    CommandData<kFlashAddressLen + APDU_FLASH_PAGE_LEN> data;
    data.Writer().PutBE32(ulAddress).Put({pbyPage, APDU_FLASH_PAGE_LEN});
    const APDU_COMMAND command{APDU_CLA_PLAIN, byINS, 0x00, 0x00, 0};
    KV_STEP("Transact", Transact(command, data.Writer()));
    return KV_ERR_OK;
}

HRESULT CAPDUChip::ReadFlashWith(uint8_t byINS, ULONG ulReadSize, ULONG ulAddress, BYTE* pbyOut)
{
    KV_REQUIRE(pbyOut, KV_ERR_NULL_PARAM);
    CommandData<kFlashAddressLen> data;
    data.Writer().PutBE32(ulAddress);
    // A short piece would leave stale bytes in the caller's chunk: the whole piece must arrive.
    const APDU_COMMAND command{APDU_CLA_PLAIN, byINS, 0x00, 0x00, static_cast<uint16_t>(ulReadSize)};
    KV_STEP("Transact", Transact(command, data.Writer(), ReplyOf(pbyOut, ulReadSize)));
    return KV_ERR_OK;
}
