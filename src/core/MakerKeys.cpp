#include "core/MakerKeys.h"

#include <cstring>

#include "common/ByteOrder.h"
#include "common/Provisioned.h"

namespace {

constexpr size_t kMakerRsaModulusLength = sizeof(yent::provisioned::kMakerRsaModulus);
constexpr size_t kMakerRsaExponentLength = 4;

KV_SM2_PUBKEY BuildSm2Key()
{
    KV_SM2_PUBKEY key{};
    std::memcpy(key.X, yent::provisioned::kMakerSm2PublicX, sizeof key.X);
    std::memcpy(key.Y, yent::provisioned::kMakerSm2PublicY, sizeof key.Y);
    return key;
}

KV_RSA_PUBKEY BuildRsaKey()
{
    KV_RSA_PUBKEY key{};
    std::memcpy(key.Modulus, yent::provisioned::kMakerRsaModulus, kMakerRsaModulusLength);
    key.nLen = kMakerRsaModulusLength;
    UIntToBigEndian(kMakerRsaExponentLength, key.Exponent, yent::provisioned::kMakerRsaExponent);
    key.eLen = kMakerRsaExponentLength;
    return key;
}

}  // namespace

const KV_SM2_PUBKEY& MakerSm2VerificationKey()
{
    static const KV_SM2_PUBKEY key = BuildSm2Key();
    return key;
}

const KV_RSA_PUBKEY& MakerRsaVerificationKey()
{
    static const KV_RSA_PUBKEY key = BuildRsaKey();
    return key;
}
