// The host symmetric functions and the random generator: one cipher state per context, chosen
// by the algorithm identifier.
#include <openssl/rand.h>
#include <openssl/rc4.h>

#include <climits>
#include <memory>
#include <new>

#include "common/SecretBuffer.h"
#include "common/Steps.h"
#include "softcrypto/Des.h"
#include "softcrypto/Sm4.h"
#include "softcrypto/SoftCrypto.h"

namespace {

// Directions as each cipher codes them.
constexpr uint32_t kSm4Encrypt = 1;
constexpr uint32_t kSm4Decrypt = 0;

// State must be the type NewSymKey allocated for this identifier: keyCtx is a bare void pointer,
// and both the number of bytes wiped and the delete depend on that type. The wipe comes before the
// delete because the round keys would otherwise stay readable in freed heap memory.
template <class State>
void ReleaseState(void* state)
{
    if (!state) return;
    SecureWipe(state, sizeof(State));
    delete static_cast<State*>(state);
}

// Routes the owner's cleanup through SymKeyRelease. A plain delete of SYMKEY_CTX would leak the
// cipher state behind keyCtx and leave its key material in place.
struct SymKeyDeleter {
    void operator()(SYMKEY_CTX* ctx) const { SymKeyRelease(ctx); }
};
using SymKeyOwner = std::unique_ptr<SYMKEY_CTX, SymKeyDeleter>;

// A cleared cipher state for the identifier, or none.
void* NewSymKey(uint8_t algId)
{
    switch (algId) {
        case KV_ALG_DES:
        case KV_ALG_3DES_2KEY:
        case KV_ALG_3DES_3KEY:
            return new (std::nothrow) DES_CTX();
        case KV_ALG_RC4:
            return new (std::nothrow) RC4_KEY();
        case KV_ALG_SM4:
            return new (std::nothrow) SM4_CTX();
        default:
            return nullptr;
    }
}

// An identifier counts as a cipher exactly when SymKeyLength gives it a non-zero length, the same
// test CSymKeyHandle::SetKey applies.
bool IsSymAlgorithm(uint8_t algId) { return SymKeyLength(algId) != 0; }

// RC4_set_key reports no result, so the constant success only gives KeyState the same return form
// as the block ciphers.
int rc4key(RC4_KEY* state, const uint8_t* key)
{
    RC4_set_key(state, static_cast<int>(RC4_KEY_LENGTH), key);
    return ALG_OPENSSL_OK;
}

// The casts are unchecked and must match the types NewSymKey picks for the same identifiers. RC4
// drops direction, mode and vector, since applying the same key stream both enciphers and
// deciphers.
int KeyState(void* state, uint8_t algId, const uint8_t* key, bool encrypt, uint32_t mode, const uint8_t* iv)
{
    const uint32_t desDirection = encrypt ? DES_ENCRYPT : DES_DECRYPT;
    switch (algId) {
        case KV_ALG_DES:
            return deskey(static_cast<DES_CTX*>(state), key, desDirection, mode, iv);
        case KV_ALG_3DES_2KEY:
            return des2key(static_cast<DES_CTX*>(state), key, desDirection, mode, iv);
        case KV_ALG_3DES_3KEY:
            return des3key(static_cast<DES_CTX*>(state), key, desDirection, mode, iv);
        case KV_ALG_RC4:
            return rc4key(static_cast<RC4_KEY*>(state), key);
        case KV_ALG_SM4:
            return sm4setup(static_cast<SM4_CTX*>(state), key, encrypt ? kSm4Encrypt : kSm4Decrypt, mode, iv);
        default:
            return ALG_FAILED;
    }
}

int Rc4Update(RC4_KEY* state, const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* outLength)
{
    if (!state) return ALG_FAILED;
    // A stream cipher holds nothing back: 5 bytes in give 5 bytes out at once, which is why
    // SymKeyFinal has no RC4 output to add.
    RC4(state, length, in, out);
    *outLength = length;
    return ALG_OPENSSL_OK;
}

}  // namespace

// The identifier alone tells the type of keyCtx, so algtype must not change while a state is
// attached. With an identifier outside the cases only the outer record is freed.
void SymKeyRelease(SYMKEY_CTX* ctx)
{
    if (!ctx) return;
    switch (ctx->algtype) {
        case KV_ALG_DES:
        case KV_ALG_3DES_2KEY:
        case KV_ALG_3DES_3KEY:
            ReleaseState<DES_CTX>(ctx->keyCtx);
            break;
        case KV_ALG_RC4:
            ReleaseState<RC4_KEY>(ctx->keyCtx);
            break;
        case KV_ALG_SM4:
            ReleaseState<SM4_CTX>(ctx->keyCtx);
            break;
        default:
            break;
    }
    delete ctx;
}

HRESULT GenRand(uint8_t* buffer, uint32_t length, uint8_t allowZero)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(buffer, SOFT_ERR_INVALID_ARG);
    // RAND_bytes takes an int, so a larger length would turn negative in the cast below.
    KV_FAIL_IF(length > INT_MAX, "CHECK length", SOFT_ERR_INVALID_ARG);
    KV_FAIL_IF(RAND_bytes(buffer, static_cast<int>(length)) != 1, "RAND_bytes", SOFT_ERR_RANDOM);
    // Replaces in place and keeps the length: 00 7F 00 becomes 01 7F 01. This suits uses where a
    // zero byte acts as a delimiter, such as PKCS#1 block type 2 padding.
    if (allowZero == 0) {
        for (uint32_t i = 0; i < length; ++i) {
            if (buffer[i] == 0) buffer[i] = 1;
        }
    }
    // Clears the thread's last-error value, so that a caller reading it after success does not
    // find a leftover from an earlier call.
    SetLastError(0);
    return KV_ERR_OK;
}

namespace {

// The one body of SymEncryptInit and SymDecryptInit, which differ only in their direction.
HRESULT SymInit(bool encrypt, const uint8_t* iv, const uint8_t* key, SYMKEY_CTX** ctx, uint8_t algId,
                uint32_t mode)
{
    KV_REQUIRE(ctx, SOFT_ERR_INVALID_ARG);
    KV_REQUIRE(key, SOFT_ERR_INVALID_ARG);
    // Owned from the start, so each failure exit below frees whatever has been built so far. The
    // caller's pointer is written only at the very end and keeps its old value on failure.
    SymKeyOwner sym(new (std::nothrow) SYMKEY_CTX{nullptr, 0});
    KV_FAIL_IF(!sym, "new SYMKEY_CTX", SOFT_ERR_NO_MEMORY);
    // Checked before NewSymKey, which returns null both for an unknown identifier and for lack of
    // memory; past this check, null is reported as a memory failure.
    KV_FAIL_IF(!IsSymAlgorithm(algId), "CHECK algId", SOFT_ERR_BAD_ALGORITHM);
    sym->keyCtx = NewSymKey(algId);
    KV_FAIL_IF(!sym->keyCtx, "NewSymKey", SOFT_ERR_NO_MEMORY);
    // Set before keying, so that if KeyState fails the owner can wipe and free the state under its
    // right type. Were it still 0, SymKeyRelease would skip the state.
    sym->algtype = algId;
    KV_FAIL_IF(KeyState(sym->keyCtx, algId, key, encrypt, mode, iv) != ALG_OPENSSL_OK, "KeyState",
               SOFT_ERR_SETUP);
    *ctx = sym.release();
    return KV_ERR_OK;
}

}  // namespace

HRESULT SymEncryptInit(const uint8_t* iv, const uint8_t* key, SYMKEY_CTX** ctx, uint8_t algId, uint32_t mode)
{
    const yent::trace::Operation operationScope;
    return SymInit(true, iv, key, ctx, algId, mode);
}

HRESULT SymDecryptInit(const uint8_t* iv, const uint8_t* key, SYMKEY_CTX** ctx, uint8_t algId, uint32_t mode)
{
    const yent::trace::Operation operationScope;
    return SymInit(false, iv, key, ctx, algId, mode);
}

// A failure here does not release the context; the caller still owns it and must end it with
// SymKeyFinal or SymKeyRelease.
HRESULT SymKeyUpdate(SYMKEY_CTX* ctx, const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* outLength)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(ctx, SOFT_ERR_INVALID_ARG);
    KV_REQUIRE(in, SOFT_ERR_INVALID_ARG);
    KV_REQUIRE(out, SOFT_ERR_INVALID_ARG);
    KV_REQUIRE(outLength, SOFT_ERR_INVALID_ARG);
    KV_FAIL_IF(!IsSymAlgorithm(ctx->algtype), "CHECK algtype", SOFT_ERR_BAD_ALGORITHM);
    // The count is collected locally, so outLength changes only when the step succeeds.
    uint32_t written = 0;
    int step = ALG_FAILED;
    switch (ctx->algtype) {
        case KV_ALG_DES:
            step = desupdate(static_cast<DES_CTX*>(ctx->keyCtx), in, length, out, &written);
            break;
        // Two-key and three-key triple DES share the update and final steps; they differ only in
        // how KeyState set up the state.
        case KV_ALG_3DES_2KEY:
        case KV_ALG_3DES_3KEY:
            step = des3update(static_cast<DES_CTX*>(ctx->keyCtx), in, length, out, &written);
            break;
        case KV_ALG_RC4:
            step = Rc4Update(static_cast<RC4_KEY*>(ctx->keyCtx), in, length, out, &written);
            break;
        case KV_ALG_SM4:
            step = sm4update(static_cast<SM4_CTX*>(ctx->keyCtx), in, length, out, &written);
            break;
        default:
            break;
    }
    KV_FAIL_IF(step != ALG_OPENSSL_OK, "update", SOFT_ERR_UPDATE);
    *outLength = written;
    return KV_ERR_OK;
}

HRESULT SymKeyFinal(SYMKEY_CTX* ctx, uint8_t* out, uint32_t* outLength)
{
    const yent::trace::Operation operationScope;
    // The context goes whatever happens below, also when an output argument is missing: its
    // owner forgets it after this call.
    const SymKeyOwner sym(ctx);
    KV_REQUIRE(ctx, SOFT_ERR_INVALID_ARG);
    KV_REQUIRE(out, SOFT_ERR_INVALID_ARG);
    KV_REQUIRE(outLength, SOFT_ERR_INVALID_ARG);
    KV_FAIL_IF(!IsSymAlgorithm(ctx->algtype), "CHECK algtype", SOFT_ERR_BAD_ALGORITHM);
    uint32_t written = 0;
    int step = ALG_FAILED;
    switch (ctx->algtype) {
        case KV_ALG_DES:
            step = desfinal(static_cast<DES_CTX*>(ctx->keyCtx), out, &written);
            break;
        case KV_ALG_3DES_2KEY:
        case KV_ALG_3DES_3KEY:
            step = des3final(static_cast<DES_CTX*>(ctx->keyCtx), out, &written);
            break;
        // RC4 has no pending block or padding, so written stays 0 and out is left untouched.
        case KV_ALG_RC4:
            step = ALG_OPENSSL_OK;
            break;
        case KV_ALG_SM4:
            step = sm4final(static_cast<SM4_CTX*>(ctx->keyCtx), out, &written);
            break;
        default:
            break;
    }
    // When decrypting with a block cipher, wrong padding also ends here, so this code can mean a
    // wrong key or damaged input. outLength is then left unchanged.
    KV_FAIL_IF(step != ALG_OPENSSL_OK, "final", SOFT_ERR_FINAL);
    *outLength = written;
    return KV_ERR_OK;
}
