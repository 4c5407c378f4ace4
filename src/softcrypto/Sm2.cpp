// SM2 on the dependency's big numbers and curve points. The curve group is built once per process,
// with multiples of the generator precomputed, and only read afterwards; every call makes and
// releases its own points, numbers and number context.
#include "softcrypto/Sm2.h"

#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "common/SecretBuffer.h"
#include "softcrypto/AlgorithmIds.h"
#include "softcrypto/OpenSslOwners.h"
#include "softcrypto/Sm3.h"
#include "softcrypto/WordIo.h"

namespace {

using Bytes32 = uint8_t[SM2_NUMBER_LENGTH];

// The recommended curve of GM/T 0003.5.
constexpr Bytes32 kP = {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00,
                        0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr Bytes32 kA = {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00,
                        0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC};
constexpr Bytes32 kB = {0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E,
                        0x4B, 0xCF, 0x65, 0x09, 0xA7, 0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB,
                        0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93};
constexpr Bytes32 kXG = {0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04,
                         0x46, 0x6A, 0x39, 0xC9, 0x94, 0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66,
                         0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7};
constexpr Bytes32 kYG = {0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE,
                         0xE3, 0x6B, 0x69, 0x21, 0x53, 0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A,
                         0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0};

// The default user identity of GM/T 0009 and its length in bits.
constexpr uint8_t kDefaultId[SM2_ID_LENGTH] = {'1', '2', '3', '4', '5', '6', '7', '8',
                                               '1', '2', '3', '4', '5', '6', '7', '8'};
constexpr uint8_t kEntl[2] = {0x00, 0x80};

constexpr uint8_t kUncompressedPoint = 0x04;
constexpr size_t kC1Offset = 1;
constexpr size_t kC2Offset = 1 + 2 * SM2_NUMBER_LENGTH;
// A key stream of zeros makes the derivation draw a new k; this many draws in a row do not
// happen with a working generator (each is at most 1 in 256).
constexpr int kMaxDraws = 64;

// The recommended curve as the dependency's group, with its order.
struct CurveGroup {
    GroupPtr group;
    BnPtr order;
};

// The group with the generator's multiples precomputed (which speeds up [s]G in verification), or
// none when it cannot be made.
std::unique_ptr<CurveGroup> BuildCurveGroup()
{
    auto made = std::unique_ptr<CurveGroup>(
        new (std::nothrow) CurveGroup{GroupPtr(EC_GROUP_new_by_curve_name(NID_sm2)), BnPtr(BN_new())});
    BnCtxPtr ctx(BN_CTX_new());
    if (!made || !made->group || !made->order || !ctx ||
        EC_GROUP_get_order(made->group.get(), made->order.get(), ctx.get()) != 1 ||
        EC_GROUP_precompute_mult(made->group.get(), ctx.get()) != 1) {
        return nullptr;
    }
    return made;
}

// The process-wide group: built by the first call that needs it, under a lock so that it is built
// once, and never changed after it has been published. A build that fails is tried again by the
// next call.
const CurveGroup* SharedCurveGroup()
{
    static std::atomic<const CurveGroup*> published{nullptr};
    static std::mutex building;
    static std::unique_ptr<CurveGroup> owner;  // released when the module goes
    if (const CurveGroup* ready = published.load(std::memory_order_acquire)) return ready;
    const std::lock_guard<std::mutex> lock(building);
    if (!owner) owner = BuildCurveGroup();
    published.store(owner.get(), std::memory_order_release);
    return owner.get();
}

// The curve of one call: the shared group (read only) and a number context of the call's own.
struct Curve {
    const CurveGroup* shared = SharedCurveGroup();
    const EC_GROUP* group = shared ? shared->group.get() : nullptr;
    const BIGNUM* order = shared ? shared->order.get() : nullptr;
    BnCtxPtr ctx{BN_CTX_new()};
    bool ok = shared && ctx;

    PointPtr NewPoint() const { return PointPtr(EC_POINT_new(group)); }

    // The point (x, y); none when it is not on the curve.
    PointPtr MakePoint(const BIGNUM* x, const BIGNUM* y) const
    {
        PointPtr point = NewPoint();
        if (!point || EC_POINT_set_affine_coordinates_GFp(group, point.get(), x, y, ctx.get()) != 1) {
            return nullptr;
        }
        return point;
    }

    bool Affine(const EC_POINT* point, BIGNUM* x, BIGNUM* y) const
    {
        return EC_POINT_is_at_infinity(group, point) == 0 &&
               EC_POINT_get_affine_coordinates_GFp(group, point, x, y, ctx.get()) == 1;
    }
};

// Both coordinates, as 32 bytes, below p.
bool BelowPrime(const uint8_t* x, const uint8_t* y)
{
    return std::memcmp(x, kP, SM2_NUMBER_LENGTH) < 0 && std::memcmp(y, kP, SM2_NUMBER_LENGTH) < 0;
}

bool InRange(const BIGNUM* x, const BIGNUM* order) { return BN_num_bits(x) != 0 && BN_cmp(x, order) < 0; }

// One SM2 encryption attempt with the random k: false on failure, drawAgain when the key stream
// came out all zero.
bool EncryptWithK(const Curve& curve, const EC_POINT* P, const BIGNUM* k, size_t mlen, const uint8_t* M,
                  uint8_t* out, bool& drawAgain)
{
    drawAgain = false;
    PointPtr c1 = curve.NewPoint();
    PointPtr kp = curve.NewPoint();
    BnPtr x(BN_new()), y(BN_new());
    if (!c1 || !kp || !x || !y) return false;

    if (EC_POINT_mul(curve.group, c1.get(), k, nullptr, nullptr, curve.ctx.get()) != 1 ||
        !curve.Affine(c1.get(), x.get(), y.get()) || _SM2_BN2Bytes(x.get(), out + kC1Offset) != 1 ||
        _SM2_BN2Bytes(y.get(), out + kC1Offset + SM2_NUMBER_LENGTH) != 1) {
        return false;
    }

    // x2 || y2 of [k]P: the input of the key derivation and the frame of C3.
    uint8_t x2y2[2 * SM2_NUMBER_LENGTH];
    const bool shared = EC_POINT_mul(curve.group, kp.get(), nullptr, P, k, curve.ctx.get()) == 1 &&
                        curve.Affine(kp.get(), x.get(), y.get()) && _SM2_BN2Bytes(x.get(), x2y2) == 1 &&
                        _SM2_BN2Bytes(y.get(), x2y2 + SM2_NUMBER_LENGTH) == 1;
    uint8_t* c2 = out + kC2Offset;
    bool done = shared && _SM2_KDF(c2, x2y2, 8 * uint64_t{mlen}) == 1;
    if (done && _SM2_IsAllZero(c2, mlen)) {
        drawAgain = true;
        done = false;
    }
    if (done) {
        for (size_t i = 0; i < mlen; ++i) c2[i] ^= M[i];
        SM3_CTX sm3;
        done = SM3Init(&sm3) == 1 && SM3UpdateBytes(&sm3, x2y2, SM2_NUMBER_LENGTH) == 1 &&
               SM3UpdateBytes(&sm3, M, mlen) == 1 &&
               SM3UpdateBytes(&sm3, x2y2 + SM2_NUMBER_LENGTH, SM2_NUMBER_LENGTH) == 1 &&
               SM3Final(&sm3, c2 + mlen) == 1;
        SecureWipe(&sm3, sizeof sm3);
    }
    SecureWipe(x2y2, sizeof x2y2);
    return done;
}

}  // namespace

int _SM2_BN2Bytes(const BIGNUM* number, uint8_t* out)
{
    const int bytes = (BN_num_bits(number) + 7) / 8;
    if (bytes > static_cast<int>(SM2_NUMBER_LENGTH)) return 0;
    std::memset(out, 0, SM2_NUMBER_LENGTH - bytes);
    BN_bn2bin(number, out + SM2_NUMBER_LENGTH - bytes);
    return 1;
}

int _SM2_Bytes2BN(const uint8_t* in, BIGNUM* number)
{
    return BN_bin2bn(in, static_cast<int>(SM2_NUMBER_LENGTH), number) ? 1 : 0;
}

int _SM2_CalculateZValue(const uint8_t* id, const uint8_t* a, const uint8_t* b, const uint8_t* xG,
                         const uint8_t* yG, const uint8_t* xA, const uint8_t* yA, uint8_t* z)
{
    if (!id || !a || !b || !xG || !yG || !xA || !yA || !z) return 0;
    SM3_CTX sm3;
    int ok =
        SM3Init(&sm3) && SM3UpdateBytes(&sm3, kEntl, sizeof kEntl) && SM3UpdateBytes(&sm3, id, SM2_ID_LENGTH);
    for (const uint8_t* number : {a, b, xG, yG, xA, yA})
        ok = ok && SM3UpdateBytes(&sm3, number, SM2_NUMBER_LENGTH);
    return ok && SM3Final(&sm3, z) ? 1 : 0;
}

int _SM2_CalculateDefaultZValue(const uint8_t* xA, const uint8_t* yA, uint8_t* z)
{
    return _SM2_CalculateZValue(kDefaultId, kA, kB, kXG, kYG, xA, yA, z);
}

int _SM2_IsPublicKeyValid(const uint8_t* xA, const uint8_t* yA)
{
    if (!xA || !yA || !BelowPrime(xA, yA)) return 0;
    const Curve curve;
    BnPtr x(BN_new()), y(BN_new());
    if (!curve.ok || !x || !y || !_SM2_Bytes2BN(xA, x.get()) || !_SM2_Bytes2BN(yA, y.get())) return 0;
    return curve.MakePoint(x.get(), y.get()) ? 1 : 0;
}

int _SM2_verify_ex(const uint8_t* r, const uint8_t* s, const uint8_t* xA, const uint8_t* yA, const uint8_t* e)
{
    if (!r || !s || !xA || !yA || !e || !BelowPrime(xA, yA)) return 0;
    BnPtr bnR(BN_new()), bnS(BN_new()), bnX(BN_new()), bnY(BN_new()), bnE(BN_new());
    if (!bnR || !bnS || !bnX || !bnY || !bnE) return 0;
    if (!_SM2_Bytes2BN(r, bnR.get()) || !_SM2_Bytes2BN(s, bnS.get()) || !_SM2_Bytes2BN(xA, bnX.get()) ||
        !_SM2_Bytes2BN(yA, bnY.get()) || !_SM2_Bytes2BN(e, bnE.get())) {
        return 0;
    }
    return _SM2_verify(bnR.get(), bnS.get(), bnX.get(), bnY.get(), bnE.get());
}

int _SM2_verify(const BIGNUM* r, const BIGNUM* s, const BIGNUM* xA, const BIGNUM* yA, const BIGNUM* e)
{
    const Curve curve;
    if (!curve.ok || !r || !s || !xA || !yA || !e) return 0;
    const BIGNUM* n = curve.order;
    if (!InRange(r, n) || !InRange(s, n)) return 0;

    BnPtr t(BN_new()), x1(BN_new()), y1(BN_new()), R(BN_new());
    PointPtr P = curve.MakePoint(xA, yA);
    PointPtr sum = curve.NewPoint();
    if (!t || !x1 || !y1 || !R || !P || !sum) return 0;

    BN_CTX* ctx = curve.ctx.get();
    if (BN_add(t.get(), r, s) != 1 || BN_nnmod(t.get(), t.get(), n, ctx) != 1 || BN_num_bits(t.get()) == 0)
        return 0;
    // (x1, y1) = [s]G + [t]P
    if (EC_POINT_mul(curve.group, sum.get(), s, P.get(), t.get(), ctx) != 1 ||
        !curve.Affine(sum.get(), x1.get(), y1.get())) {
        return 0;
    }
    if (BN_add(R.get(), e, x1.get()) != 1 || BN_nnmod(R.get(), R.get(), n, ctx) != 1) return 0;
    return BN_cmp(R.get(), r) == 0 ? 1 : 0;
}

int _SM2_KDF(uint8_t* out, const uint8_t* z, uint64_t klenBits)
{
    if (!out || !z || klenBits / 8 > SIZE_MAX) return 0;
    auto remaining = static_cast<size_t>(klenBits / 8);
    uint8_t block[SM3_DIGEST_LENGTH];
    uint8_t counter[4];
    int ok = 1;
    for (uint32_t ct = 1; ok && remaining > 0; ++ct) {
        StoreBE32(counter, ct);
        SM3_CTX sm3;
        ok = SM3Init(&sm3) && SM3UpdateBytes(&sm3, z, 2 * SM2_NUMBER_LENGTH) &&
             SM3UpdateBytes(&sm3, counter, sizeof counter) && SM3Final(&sm3, block);
        const size_t take = remaining < SM3_DIGEST_LENGTH ? remaining : SM3_DIGEST_LENGTH;
        std::memcpy(out, block, take);
        out += take;
        remaining -= take;
        SecureWipe(&sm3, sizeof sm3);
    }
    SecureWipe(block, sizeof block);
    return ok;
}

int _SM2_IsAllZero(const uint8_t* buffer, size_t length)
{
    uint8_t any = 0;
    for (size_t i = 0; i < length; ++i) any |= buffer[i];
    return any == 0 ? 1 : 0;
}

int _SM2_encrypt(size_t mlen, const uint8_t* M, const BIGNUM* xA, const BIGNUM* yA, uint8_t* out)
{
    if (mlen == 0 || !M || !xA || !yA || !out) return 0;
    const Curve curve;
    if (!curve.ok) return 0;
    PointPtr P = curve.MakePoint(xA, yA);
    PointPtr S = curve.NewPoint();
    BnPtr cofactor(BN_new()), k(BN_new());
    if (!P || !S || !cofactor || !k) return 0;
    // S = [h]P must not be the point at infinity. With the cofactor 1 of this curve S is P itself,
    // and the multiplication (a full ladder whatever the scalar) is left out.
    if (EC_GROUP_get_cofactor(curve.group, cofactor.get(), curve.ctx.get()) != 1) return 0;
    const bool cofactorOne = BN_num_bits(cofactor.get()) == 1;
    if (!cofactorOne &&
        EC_POINT_mul(curve.group, S.get(), nullptr, P.get(), cofactor.get(), curve.ctx.get()) != 1) {
        return 0;
    }
    if (EC_POINT_is_at_infinity(curve.group, cofactorOne ? P.get() : S.get()) != 0) return 0;

    out[0] = kUncompressedPoint;
    for (int draw = 0; draw < kMaxDraws; ++draw) {
        if (BN_rand_range(k.get(), curve.order) != 1) return 0;
        if (BN_num_bits(k.get()) == 0) continue;  // k must not be 0
        bool drawAgain = false;
        if (EncryptWithK(curve, P.get(), k.get(), mlen, M, out, drawAgain)) return 1;
        if (!drawAgain) return 0;
    }
    return 0;
}
