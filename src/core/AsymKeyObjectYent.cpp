#include "core/AsymKeyObjectYent.h"

#include <cstring>

#include "common/Bytes.h"
#include "common/Steps.h"
#include "core/DialogObject.h"
#include "skf.h"

namespace {

// The caller's output length takes the last value of the local one on every return.
struct LengthOnExit {
    ULONG* caller;
    ULONG& local;
    ~LengthOnExit() { *caller = local; }
};

}  // namespace

HRESULT CAsymKeyObjectYent::PrikeySign(SKF_CALLBACK_CONTEXT* pCallback, CAsymKeyObject* pKey,
                                       const BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pKey, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pbIn, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pulOutLen, KV_ERR_NULL_PARAM);
    ULONG length = *pulOutLen;
    const LengthOnExit exit{pulOutLen, length};

    for (int triesLeft = 1;; --triesLeft) {
        length = *pulOutLen;
        const HRESULT result = FoldLowerResult(pKey->PrikeySign(pbIn, ulInLen, pbOut, &length));
        if (result == KV_ERR_SECURITY_STATUS && triesLeft > 0) {
            SAR_STEP("SKFOperationCallback",
                     CDialogObject::SKFOperationCallback(CB_INPUT_PIN, pCallback, nullptr));
            continue;
        }
        if (result != KV_ERR_WAIT_PRESS_BUTTON) {
            KV_STEP("PrikeySign", result);
            return KV_ERR_OK;
        }
        break;
    }

    KV_FAIL_IF(ulInLen > KV_CALLBACK_ARGS_SIZE, "CHECK ulInLen", KV_ERR_DATA_LENGTH);
    KV_CALLBACK_CONTEXT record;
    record.Handle = pKey;
    record.Code = CB_SIGN_HASH;
    record.Callback = &CDialogObject::SKFOperationCallback;
    ByteWriter writer(record.Args);
    writer.PutLE16(static_cast<uint16_t>(ulInLen));
    writer.Put(std::span<const uint8_t>(pbIn, ulInLen));
    KV_FAIL_IF(!writer.Ok(), "Pack data", KV_ERR_DATA_LENGTH);
    SAR_STEP("SKFOperationCallback", CDialogObject::SKFOperationCallback(CB_SIGN_HASH, pCallback, &record));

    // The worker signed: the signature stands in the record behind its length.
    ByteReader reader(record.Args);
    uint16_t signatureLength = 0;
    std::span<const uint8_t> signature;
    KV_FAIL_IF(!reader.GetLE16(signatureLength) || !reader.Take(signatureLength, signature), "Read signature",
               KV_ERR_DATA_LENGTH);
    KV_FAIL_IF(!pbOut || signatureLength > *pulOutLen, "CHECK output room", KV_ERR_BUFFER_TOO_SMALL);
    std::memcpy(pbOut, signature.data(), signature.size());
    length = signatureLength;
    return KV_ERR_OK;
}
