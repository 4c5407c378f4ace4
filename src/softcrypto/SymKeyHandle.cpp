/*
 * Keeps a key together with at most one running cipher context, and also offers one-call CBC
 * encryption and decryption that use no object state. For the streaming form, SetKey must come
 * before Init, and Init before Update and Final. Final uses up the context but not the key, so
 * another Init can start a new run with the same key. The cipher work itself is done by the
 * SymEncryptInit, SymDecryptInit, SymKeyUpdate and SymKeyFinal functions, whose rules on who
 * releases the context shape the error paths here.
 */
#include "softcrypto/SymKeyHandle.h"

#include <cstring>
#include <memory>
#include <new>

#include "common/Steps.h"

namespace {

// Room for the closing block (with its padding) after the leading part.
constexpr uint32_t kFinalRoom = 2 * SM4_BLOCK_SIZE;

HRESULT StartCipher(bool encrypt, const uint8_t* iv, const uint8_t* key, SYMKEY_CTX** ctx, uint8_t algId,
                    uint32_t mode)
{
    return encrypt ? SymEncryptInit(iv, key, ctx, algId, mode) : SymDecryptInit(iv, key, ctx, algId, mode);
}

}  // namespace

CSymKeyHandle::~CSymKeyHandle() { ReleaseContext(); }

void CSymKeyHandle::ReleaseContext()
{
    SymKeyRelease(m_pSymCtx);
    // Without the reset, a failing StartCipher in Init would leave a dangling pointer for the
    // destructor to release a second time.
    m_pSymCtx = nullptr;
}

// The unnamed length argument has no effect: the algorithm alone fixes how many bytes are read, so
// key must point to at least that many.
HRESULT CSymKeyHandle::SetKey(uint16_t algId, const uint8_t* key, uint32_t /*keyLength*/)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(key, KV_ERR_NULL_PARAM);
    // The range test precedes the cast because 0x0113 cut to a byte would be 0x13, that is 19, and
    // pass for SM4.
    const size_t length = algId <= UINT8_MAX ? SymKeyLength(static_cast<uint8_t>(algId)) : 0;
    KV_FAIL_IF(length == 0, "CHECK algId", KV_ERR_ALG_ID);
    KV_FAIL_IF(!m_symmKey.Assign({key, length}), "m_symmKey.Assign", E_OUTOFMEMORY);
    return KV_ERR_OK;
}

HRESULT CSymKeyHandle::Init(uint16_t algId, uint32_t cryptType, uint32_t mode, const uint8_t* iv)
{
    const yent::trace::Operation operationScope;
    KV_FAIL_IF(m_symmKey.empty(), "CHECK m_symmKey", SOFT_ERR_SETUP);
    KV_FAIL_IF(cryptType != KV_CRYPT_ENCRYPT && cryptType != KV_CRYPT_DECRYPT, "CHECK cryptType",
               KV_ERR_KEY_TYPE);
    // Cut to a byte, a wider identifier could pass for a host cipher.
    KV_FAIL_IF(algId > UINT8_MAX, "CHECK algId", SOFT_ERR_BAD_ALGORITHM);
    // The key was sized by SetKey's algorithm; a longer one would be read past its end.
    KV_FAIL_IF(SymKeyLength(static_cast<uint8_t>(algId)) > m_symmKey.size(), "CHECK key length",
               KV_ERR_ALG_ID);
    // Comes after the checks, so rejected arguments leave a running cipher usable, and before
    // StartCipher, which overwrites the pointer and would leak the old context.
    ReleaseContext();
    const bool encrypt = cryptType == KV_CRYPT_ENCRYPT;
    KV_STEP("StartCipher",
            StartCipher(encrypt, iv, m_symmKey.data(), &m_pSymCtx, static_cast<uint8_t>(algId), mode));
    m_bEncrypt = encrypt ? 1 : 0;
    return KV_ERR_OK;
}

// A failed update keeps the context in place until Final, a new Init or the destructor releases
// it. After Final the pointer is null, which SymKeyUpdate rejects.
HRESULT CSymKeyHandle::Update(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* outLength)
{
    const yent::trace::Operation operationScope;
    KV_STEP("SymKeyUpdate", SymKeyUpdate(m_pSymCtx, in, length, out, outLength));
    return KV_ERR_OK;
}

HRESULT CSymKeyHandle::Final(uint8_t* out, uint32_t* outLength)
{
    const yent::trace::Operation operationScope;
    SYMKEY_CTX* const ctx = m_pSymCtx;
    m_pSymCtx = nullptr;  // SymKeyFinal releases it whatever the result
    KV_STEP("SymKeyFinal", SymKeyFinal(ctx, out, outLength));
    return KV_ERR_OK;
}

HRESULT CSymKeyHandle::Initialize(const uint8_t* key, const uint8_t* iv, uint16_t algId, uint32_t cryptType,
                                  uint32_t mode, CSymKeyHandle** handle)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(handle, KV_ERR_NULL_PARAM);
    // Holds the new object until both steps succeed; on failure it is destroyed and the caller's
    // handle is not written.
    std::unique_ptr<CSymKeyHandle> created(new (std::nothrow) KV_SYMKEY_HANDLE());
    KV_FAIL_IF(!created, "new KV_SYMKEY_HANDLE", KV_ERR_NEW_OBJECT);
    KV_STEP("SetKey", created->SetKey(algId, key, SM4_KEY_LENGTH));
    KV_STEP("Init", created->Init(algId, cryptType, mode, iv));
    *handle = created.release();
    return KV_ERR_OK;
}

namespace {

// The one body of Encrypt and Decrypt, which differ only in their direction.
HRESULT OneShot(bool encrypt, uint16_t algId, const uint8_t* key, const uint8_t* in, uint32_t length,
                uint8_t* out, uint32_t* outLength)
{
    KV_REQUIRE(outLength, SOFT_ERR_INVALID_ARG);
    *outLength = 0;
    KV_REQUIRE(in, SOFT_ERR_INVALID_ARG);
    KV_REQUIRE(out, SOFT_ERR_INVALID_ARG);
    KV_FAIL_IF(algId > UINT8_MAX, "CHECK algId", SOFT_ERR_BAD_ALGORITHM);
    // Keeps the size computed below from wrapping around 32 bits: with 32 bytes of room the
    // largest accepted length is 4294967263.
    KV_FAIL_IF(length > UINT32_MAX - kFinalRoom, "CHECK length", KV_ERR_DATA_LENGTH);
    // Decryption never writes more than its input; encryption adds at most the closing block.
    SecretBuffer work;
    // Encrypting 20 bytes with SM4 reserves 52: the update writes 16 and the final step another
    // 16, so 32 are used.
    KV_FAIL_IF(!work.Resize(length + (encrypt ? kFinalRoom : SM4_BLOCK_SIZE)), "work.Resize", E_OUTOFMEMORY);

    SYMKEY_CTX* ctx = nullptr;
    // The absent vector means an all-zero one, so equal keys and inputs give equal output.
    KV_STEP("StartCipher",
            StartCipher(encrypt, nullptr, key, &ctx, static_cast<uint8_t>(algId), KV_MODE_CBC));
    uint32_t leading = 0;
    // The result is stored first because the context must be released before KV_STEP leaves the
    // function.
    const HRESULT updated = SymKeyUpdate(ctx, in, length, work.data(), &leading);
    if (updated != KV_ERR_OK) SymKeyRelease(ctx);  // an update failure leaves the context to us
    KV_STEP("SymKeyUpdate", updated);
    uint32_t closing = 0;
    // SymKeyFinal releases the context whatever its result.
    KV_STEP("SymKeyFinal", SymKeyFinal(ctx, work.data() + leading, &closing));
    // The caller's buffer is filled only now, so a failure such as wrong padding leaves out
    // untouched, with outLength at 0.
    std::memcpy(out, work.data(), leading + closing);
    *outLength = leading + closing;
    return KV_ERR_OK;
}

}  // namespace

// No capacity is passed, so out must have room for the padding: with SM4, 32 bytes of input give
// 48 of output.
HRESULT CSymKeyHandle::Encrypt(uint16_t algId, const uint8_t* key, const uint8_t* in, uint32_t length,
                               uint8_t* out, uint32_t* outLength)
{
    const yent::trace::Operation operationScope;
    return OneShot(true, algId, key, in, length, out, outLength);
}

HRESULT CSymKeyHandle::Decrypt(uint16_t algId, const uint8_t* key, const uint8_t* in, uint32_t length,
                               uint8_t* out, uint32_t* outLength)
{
    const yent::trace::Operation operationScope;
    return OneShot(false, algId, key, in, length, out, outLength);
}
