// The handle objects end to end on both kinds of token (SM2 with SM4, RSA with triple DES): the
// device manager and device object, PINs and containers, key pairs with signatures checked on
// the host, session keys, ciphers and MACs checked against OpenSSL, and handles closed after the
// device is gone.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <cstring>

#include "ObjectRig.h"
#include "YentSKF/MacKeyObject.h"
#include "softcrypto/HashObject.h"
#include "tests/common/FailureLines.h"

namespace yent::test {
namespace {

// The array is 17 bytes long because the literal adds a terminating zero. Callers pass a length of
// 16, so the zero never becomes part of the identity.
constexpr BYTE kSm2Id[] = "1234567812345678";
// One key serves both sides: the token receives it through SetSymmKey or wrapped under a container
// key, and HostSm4 always encrypts under it. A session key with other bytes could not be compared
// with the host's result.
constexpr BYTE kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                           0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};

// SM4 of the data under kKey on the host (ECB, or CBC from iv), without padding.
Bytes HostSm4(const Bytes& data, const BYTE* iv = nullptr)
{
    // The context is fresh and there is no final call, so the input must be a whole number of
    // 16-byte blocks. With 20 bytes, the update would return 16, the last 4 would stay in the
    // context, and the result would be cut to 16 bytes.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, iv ? EVP_sm4_cbc() : EVP_sm4_ecb(), nullptr, kKey, iv);
    // With padding on, OpenSSL would keep padding back for a final call. Turning it off makes the
    // output exactly as long as block-aligned input, which is why a buffer of data.size() is
    // enough.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Bytes out(data.size());
    int length = 0;
    EVP_EncryptUpdate(ctx, out.data(), &length, data.data(), static_cast<int>(data.size()));
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(length));
    return out;
}

// The SM2 public key of a private scalar, X then Y, on the host.
Bytes HostSm2Public(const Bytes& scalar)
{
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    EC_POINT* point = EC_POINT_new(group);
    BIGNUM* k = BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr);
    BIGNUM* x = BN_new();
    BIGNUM* y = BN_new();
    // With the scalar in the third argument and no second point, OpenSSL multiplies the curve's
    // generator, which is how a public key follows from its private scalar.
    EC_POINT_mul(group, point, k, nullptr, nullptr, nullptr);
    EC_POINT_get_affine_coordinates(group, point, x, y, nullptr);
    Bytes xy(64);
    // Padding to 32 bytes keeps leading zeros. A plain conversion would return 31 bytes for a
    // coordinate below 2^248 and move every later byte out of place.
    BN_bn2binpad(x, xy.data(), 32);
    BN_bn2binpad(y, xy.data() + 32, 32);
    BN_free(y);
    BN_free(x);
    // The scalar is a private key, so its number is wiped as it is freed; the coordinates are
    // public and need only the plain release.
    BN_clear_free(k);
    EC_POINT_free(point);
    EC_GROUP_free(group);
    return xy;
}

void AppendBE32(Bytes& out, uint32_t value)
{
    // The highest byte goes first: 256 is appended as 00 00 01 00. The shift has to be signed,
    // because the loop ends when it reaches -8.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// The source must not lie inside the destination vector, since the insertion may move that
// vector's storage while it is being read.
void Append(Bytes& out, const BYTE* data, size_t n) { out.insert(out.end(), data, data + n); }

std::unique_ptr<CSymKeyObject> KeyFrom(HANDLE handle)
{
    // A HANDLE is an untyped pointer, so it goes back to CHandleObject first and only then down to
    // the key class; that lets the compiler apply any offset between base and derived class.
    // Neither cast is checked at run time. The caller takes ownership, so a handle may be passed
    // here only once and must not be deleted separately.
    return std::unique_ptr<CSymKeyObject>(static_cast<CSymKeyObject*>(static_cast<CHandleObject*>(handle)));
}

// The whole IV array is filled with ivByte even when ivLen is 0 or 8, so the length field alone
// tells how much of it counts. Fields not set here stay zero.
BLOCKCIPHERPARAM Param(ULONG ivLen, ULONG padding, BYTE ivByte = 0)
{
    BLOCKCIPHERPARAM param = {};
    std::memset(param.IV, ivByte, sizeof param.IV);
    param.IVLen = ivLen;
    param.PaddingType = padding;
    return param;
}

// Each test runs once per token kind on a rig of its own, so changed PINs, containers and keys
// belong to one test object. The device manager, in contrast, is a global that all of them share.
class ObjectLifeTest : public ::testing::TestWithParam<TokenKind> {
protected:
    void SetUp() override { rig.Open(); }

    bool IsSm2() const { return GetParam() == TokenKind::Sm2Sm4; }

    // The member is built in the fixture's constructor. GoogleTest sets the parameter before that,
    // so GetParam may already be used here, while opening waits until SetUp.
    ObjectRig rig{TokenConfig{.kind = GetParam()}};
};

TEST_P(ObjectLifeTest, ManagerAndDeviceObject)
{
    ULONG size = 0;
    // The first call has no buffer and only asks for the size; the second fills a string of that
    // size.
    ASSERT_EQ(g_YentManager.EnumDevice(DRV_TYPE_HID, provisioned::kProductId, nullptr, &size), KV_ERR_OK);
    std::string names(size, '\0');
    ASSERT_EQ(g_YentManager.EnumDevice(DRV_TYPE_HID, provisioned::kProductId, names.data(), &size),
              KV_ERR_OK);
    // The comparison stops at the first zero byte, so it looks at the first name of the list. It
    // ignores case because Windows device paths do not depend on it.
    EXPECT_EQ(_stricmp(names.c_str(), rig.path.c_str()), 0);

    CDeviceObject* unopened = nullptr;
    EXPECT_NE(g_YentManager.OpenDevice(DRV_TYPE_HID, "not a device path", 0, &unopened), SAR_OK);
    EXPECT_EQ(unopened, nullptr);
    // A second object for the same path is opened beside the one the rig holds. Closing it clears
    // the caller's pointer, so closing again meets a null pointer and reports it instead of
    // releasing the object twice.
    CDeviceObject* second = nullptr;
    ASSERT_EQ(g_YentManager.OpenDevice(DRV_TYPE_HID, rig.path.c_str(), 0, &second), SAR_OK);
    EXPECT_EQ(g_YentManager.CloseDevice(&second), KV_ERR_OK);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(g_YentManager.CloseDevice(&second), KV_ERR_NULL_PARAM);

    char apps[8] = {};
    // The list needs 6 bytes: four letters, the zero that ends the name and the zero that ends the
    // list. A buffer of 5 is refused but the size still comes back as 6, and the following call
    // relies on that value.
    size = 0;
    EXPECT_EQ(rig.Device()->EnumApplication(nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 6u);
    size = 5;
    EXPECT_EQ(rig.Device()->EnumApplication(apps, &size), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(rig.Device()->EnumApplication(apps, &size), SAR_OK);
    EXPECT_EQ(std::memcmp(apps, "TAMO\0\0", 6), 0);
    HAPPLICATION none = nullptr;
    // The name has to match exactly: another case or one letter more finds nothing, and the output
    // handle stays null.
    EXPECT_EQ(rig.Device()->OpenApplication("tamo", &none), SAR_APPLICATION_NOT_EXISTS);
    EXPECT_EQ(rig.Device()->OpenApplication("TAMOX", &none), SAR_APPLICATION_NOT_EXISTS);
    EXPECT_EQ(none, nullptr);

    DEVINFO info;
    // The structure starts out full of 0xAA, so the zero check on Reserved passes only if
    // GetDeviceInfo really writes those bytes.
    std::memset(&info, 0xAA, sizeof info);
    ASSERT_EQ(rig.Device()->GetDeviceInfo(&info), SAR_OK);
    EXPECT_STREQ(info.Manufacturer, "Kurv");
    EXPECT_STREQ(info.Label, "Kurv token");
    EXPECT_EQ(info.MaxBufferSize, info.MaxECCBufferSize);
    // The shift drops the low byte, so only the upper part of the identifier is compared: 19
    // accepts 0x1300 to 0x13FF, and 3 accepts 0x0300 to 0x03FF.
    EXPECT_EQ(info.DevAuthAlgId >> 8, IsSm2() ? 19u : 3u);
    EXPECT_TRUE(
        std::all_of(std::begin(info.Reserved), std::end(info.Reserved), [](BYTE b) { return b == 0; }));

    // The request is one byte above 128, which shows the split: 129 bytes become one command for
    // 128 and one for the remaining 1. The mark leaves out the commands that earlier calls sent.
    const size_t mark = rig.token->Decoded().size();
    Bytes random(129);
    ASSERT_EQ(rig.Device()->GenerateRandom(129, random.data()), SAR_OK);
    const auto commands = rig.token->Decoded();
    ASSERT_EQ(commands.size() - mark, 2u);
    EXPECT_EQ(commands[mark].le, 128);
    EXPECT_EQ(commands[mark + 1].le, 1);

    // The label is exactly 32 characters long, so no terminating zero can be counted on after it.
    // It is therefore read back by length, unlike the shorter label above, which is compared as a
    // C string.
    ASSERT_EQ(rig.Device()->SetTokenLabel("a label of exactly thirty-two ch", 32), SAR_OK);
    ASSERT_EQ(rig.Device()->GetDeviceInfo(&info), SAR_OK);
    EXPECT_EQ(std::string(info.Label, 32), "a label of exactly thirty-two ch");
    EXPECT_EQ(rig.Device()->DevAuth(nullptr, 0), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(rig.Device()->ExtECCSign(nullptr, nullptr, 0, nullptr, nullptr), SAR_NOTSUPPORTYETERR);
}

TEST_P(ObjectLifeTest, PinsFollowTheirRules)
{
    // The odd start value shows whether a call writes the retry count. PINs of 5 and 17 characters
    // are refused for their length alone and must leave 42 in place.
    ULONG retry = 42;
    const size_t before = rig.token->ExchangeCount();
    EXPECT_EQ(rig.App()->VerifyPIN(USER_TYPE, "12345", &retry), SAR_INDATALENERR);
    EXPECT_EQ(rig.App()->VerifyPIN(USER_TYPE, "12345678901234567", &retry), SAR_INDATALENERR);
    // A PIN that stops inside the marker is an ordinary (here too short) PIN.
    EXPECT_EQ(rig.App()->VerifyPIN(USER_TYPE,
                                   "\x1b\x1d"
                                   "70",
                                   &retry),
              SAR_INDATALENERR);
    EXPECT_EQ(retry, 42u);
    // The refused new PINs are digits only, letters only, symbols only, one with a space, and the
    // PIN already in use. The old PIN given is the right one, so the refusal can only come from
    // the new one.
    for (const char* weak : {"11112222", "abcdefgh", "!@#$%^&*", "abc 1234", kUserPin})
        EXPECT_EQ(rig.App()->ChangePIN(USER_TYPE, kUserPin, weak, &retry), SAR_PIN_INVALID) << weak;
    // All refusals so far must come from the host. An exchange here could mean that a malformed
    // PIN had used up one of the token's tries.
    EXPECT_EQ(rig.token->ExchangeCount(), before);

    // The limit is 6 tries, so the first wrong PIN leaves 5 and the marker below leaves 4. The
    // token's own counter is read as well, to show that the administrator's attempt was charged to
    // the user PIN.
    EXPECT_EQ(rig.App()->VerifyPIN(USER_TYPE, "87654321", &retry), SAR_PIN_INCORRECT);
    EXPECT_EQ(retry, 5u);
    // The marker verifies as an ordinary PIN of ten bytes for the administrator: no dialog, one
    // more wrong try (a token without a button checks every PIN as the user's).
    EXPECT_EQ(rig.App()->VerifyPIN(ADMIN_TYPE, PIN_DIALOG_MARKER, &retry), SAR_PIN_INCORRECT);
    EXPECT_EQ(retry, 4u);
    EXPECT_EQ(rig.token->TriesLeft(sim::kUserPin), 4);
    // After success the retry output is 0, which does not mean that no tries are left:
    // GetPINStatus below reports the full 6 again.
    EXPECT_EQ(rig.App()->VerifyPIN(USER_TYPE, kUserPin, &retry), SAR_OK);
    EXPECT_EQ(retry, 0u);

    ULONG maxTries = 0;
    ULONG remain = 0;
    BOOL isDefault = FALSE;
    // Each output of the status query is optional, so a call with three null pointers still
    // succeeds.
    EXPECT_EQ(rig.App()->GetPINStatus(USER_TYPE, nullptr, nullptr, nullptr), SAR_OK);
    ASSERT_EQ(rig.App()->GetPINStatus(USER_TYPE, &maxTries, &remain, &isDefault), SAR_OK);
    EXPECT_EQ(maxTries, 6u);
    EXPECT_EQ(remain, 6u);
    EXPECT_TRUE(isDefault);
    // Changing the PIN ends the default state. The signature test depends on this, because a
    // container with a certificate refuses to sign while the issued PIN is in force.
    ASSERT_EQ(rig.App()->ChangePIN(USER_TYPE, kUserPin, kNewUserPin, &retry), SAR_OK);
    ASSERT_EQ(rig.App()->GetPINStatus(USER_TYPE, &maxTries, &remain, &isDefault), SAR_OK);
    EXPECT_FALSE(isDefault);
    EXPECT_EQ(rig.App()->VerifyPIN(USER_TYPE, kNewUserPin, &retry), SAR_OK);
}

TEST_P(ObjectLifeTest, ContainersAndTheSingleCertificateMark)
{
    // The start value 7 shows that the size is written. With no containers it is 0, so an empty
    // list does not even count its closing zero.
    ULONG size = 7;
    EXPECT_EQ(rig.App()->EnumContainer(nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(rig.VerifyUser(), SAR_OK);
    auto plain = rig.CreateContainer("c1");
    // The mark after the name is not stored: the token lists this container as "box", and only the
    // object returned here remembers that it is a single-certificate one.
    auto single = rig.CreateContainer("box#2");
    const std::string longName(40, 'n');
    auto longOne = rig.CreateContainer(longName.c_str());
    ASSERT_TRUE(plain && single && longOne);
    EXPECT_EQ(rig.token->ContainerNames(), (std::vector<std::string>{"c1", "box", longName}));
    std::string names(64, '\0');
    size = static_cast<ULONG>(names.size());
    ASSERT_EQ(rig.App()->EnumContainer(names.data(), &size), SAR_OK);
    // The expected text holds zero bytes, so its parts are built with explicit lengths. The total
    // is 49 bytes: 3 for "c1", 4 for "box", 40 for the long name, its own zero and the zero that
    // ends the list.
    EXPECT_EQ(names.substr(0, size), std::string("c1\0box\0", 7) + longName + std::string("\0\0", 2));
    HCONTAINER unknown = nullptr;
    EXPECT_NE(rig.App()->OpenContainer("nobody", &unknown), SAR_OK);
    EXPECT_EQ(unknown, nullptr);

    // On a container without keys the type query fails but still writes its output: the 9 has to
    // turn into 0.
    ULONG type = 9;
    EXPECT_EQ(plain->GetContainerValid(nullptr, nullptr, nullptr, nullptr, nullptr), SAR_KEYNOTFOUNTERR);
    EXPECT_EQ(plain->GetContainerType(&type), SAR_KEYINFOTYPEERR);
    EXPECT_EQ(type, 0u);

    // The single-certificate container makes its pair for exchange, which a signature request
    // then reaches; it refuses key-pair import.
    ECCPUBLICKEYBLOB sm2 = {};
    RSAPUBLICKEYBLOB rsa = {};
    // The pointer selects the blob that fits the token kind, so generation and the later
    // comparison can be written once for both.
    void* blob = IsSm2() ? static_cast<void*>(&sm2) : static_cast<void*>(&rsa);
    ASSERT_EQ(single->GenerateKeyPair(IsSm2() ? SGD_SM2_3 : 1024, blob), SAR_OK);
    WORD exchKey = 0;
    WORD signKey = 0;
    ASSERT_EQ(single->GetContainerValid(nullptr, &exchKey, nullptr, &signKey, nullptr), SAR_OK);
    EXPECT_NE(exchKey, 0);
    EXPECT_EQ(signKey, 0);
    Bytes exported(268);
    ULONG exportedLen = static_cast<ULONG>(exported.size());
    ASSERT_EQ(single->ExportPublicKey(TRUE, exported.data(), &exportedLen), SAR_OK);
    // The lengths are those of the whole structures: 4 + 64 + 64 = 132 for SM2, and 4 + 4 + 256 +
    // 4 = 268 for RSA, whatever the modulus length. The request asks for the signature key, yet
    // must return the bytes of the exchange pair just generated.
    EXPECT_EQ(exportedLen, IsSm2() ? 132u : 268u);
    EXPECT_EQ(std::memcmp(exported.data(), blob, exportedLen), 0);
    BYTE envelope[sizeof(ENVELOPEDKEYBLOB)] = {};
    EXPECT_EQ(single->ImportKeyPair(SGD_SMS4_ECB, nullptr, 0, 256, envelope, sizeof envelope),
              SAR_NOTSUPPORTYETERR);
    // Opened again, the same container is an ordinary one that holds only an exchange key.
    HCONTAINER again = nullptr;
    ASSERT_EQ(rig.App()->OpenContainer("box", &again), SAR_OK);
    const std::unique_ptr<CContainerObject> reopened(static_cast<CContainerObject*>(again));
    EXPECT_EQ(reopened->ImportKeyPair(SGD_SMS4_ECB, nullptr, 0, 256, envelope, sizeof envelope),
              SAR_KEYUSAGEERR);
    // A container without any key goes on to the token, which decides.
    const size_t before = rig.token->ExchangeCount();
    EXPECT_NE(plain->ImportKeyPair(SGD_SMS4_ECB, nullptr, 0, 256, envelope, sizeof envelope),
              SAR_KEYNOTFOUNTERR);
    EXPECT_GT(rig.token->ExchangeCount(), before);
    EXPECT_EQ(plain->GenerateKeyPair(512, &rsa), SAR_INDATAERR);
}

TEST_P(ObjectLifeTest, SignaturesVerifyOnTheHostAndWaitForANewPinOnceCertified)
{
    ASSERT_EQ(rig.VerifyUser(), SAR_OK);
    auto container = rig.CreateContainer("signer");
    ASSERT_TRUE(container);
    const Bytes message = Pattern(100, 5);
    if (IsSm2()) {
        ECCPUBLICKEYBLOB pub = {};
        ASSERT_EQ(container->GenerateKeyPair(SGD_SM2_1, &pub), SAR_OK);
        ULONG blobLen = 0;
        ASSERT_EQ(container->ExportPublicKey(TRUE, nullptr, &blobLen), SAR_OK);
        EXPECT_EQ(blobLen, 132u);
        HANDLE hash = nullptr;
        // Given the public key and the identity, the SM3 object hashes the SM2 identity prefix
        // ahead of the message. The digest e is then the value that SM2 signs and verifies.
        ASSERT_EQ(rig.Device()->DigestInit(SGD_SM3, &pub, kSm2Id, 16, &hash), SAR_OK);
        const std::unique_ptr<CHashObject> owner(
            static_cast<CHashObject*>(static_cast<CHandleObject*>(hash)));
        BYTE e[32];
        uint32_t eLen = sizeof e;
        ASSERT_EQ(owner->Digest(&eLen, message.data(), static_cast<uint32_t>(message.size()), e), KV_ERR_OK);
        // This identity differs from the accepted one in its last digit only and has the same
        // length, so the refusal rests on its content.
        EXPECT_EQ(rig.Device()->DigestInit(SGD_SM3, &pub, reinterpret_cast<const BYTE*>("1234567812345679"),
                                           16, &hash),
                  SAR_INVALIDPARAMERR);

        ECCSIGNATUREBLOB sig;
        // The r and s fields are 64 bytes each, and the 32-byte values sit in their second halves.
        // The filler shows which bytes are written, and since verification then succeeds with it
        // still in place, the first halves do not count there either.
        std::memset(&sig, 0xEE, sizeof sig);
        EXPECT_EQ(container->ECCSignData(e, 20, sig.r, sig.s), SAR_INDATALENERR);
        ASSERT_EQ(container->ECCSignData(e, 32, sig.r, sig.s), SAR_OK);
        EXPECT_EQ(sig.r[0], 0xEE);  // the first half of each field is not written
        EXPECT_EQ(rig.Device()->ECCVerify(&pub, e, 32, sig.r, sig.s), SAR_OK);
        EXPECT_EQ(rig.Device()->ECCVerify(&pub, e, 20, sig.r, sig.s), SAR_INVALIDPARAMERR);
        // One changed bit of the digest must break the signature. The same operation restores it,
        // because e is signed again further down.
        e[0] ^= 1;
        EXPECT_NE(rig.Device()->ECCVerify(&pub, e, 32, sig.r, sig.s), SAR_OK);
        e[0] ^= 1;

        const BYTE cert[] = {0x30, 0x82, 0x00, 0x10, 0x02, 0x01, 0x07, 0x04, 0x0B, 1,
                             2,    3,    4,    5,    6,    7,    8,    9,    10,   11};
        ASSERT_EQ(container->ImportCertificate(TRUE, cert, sizeof cert), SAR_OK);
        const size_t before = rig.token->Decoded().size();
        // The key signed a moment ago; only the imported certificate has changed. From then on
        // signing needs a PIN other than the issued one.
        EXPECT_EQ(container->ECCSignData(e, 32, sig.r, sig.s), SAR_USER_PIN_NOT_INITIALIZED);
        // The refused call may still talk to the token, so its commands are inspected one by one
        // instead of expecting none. None of them may carry instruction 0.
        for (size_t i = before; i < rig.token->Decoded().size(); ++i)
            EXPECT_NE(rig.token->Decoded()[i].ins, 0);
        ULONG retry = 0;
        // Changing the PIN and verifying the new one lifts the refusal. Key, digest and
        // certificate stay the same, so the PIN is the only thing that made the difference.
        ASSERT_EQ(rig.App()->ChangePIN(USER_TYPE, kUserPin, kNewUserPin, &retry), SAR_OK);
        ASSERT_EQ(rig.App()->VerifyPIN(USER_TYPE, kNewUserPin, &retry), SAR_OK);
        ASSERT_EQ(container->ECCSignData(e, 32, sig.r, sig.s), SAR_OK);
        EXPECT_EQ(rig.Device()->ECCVerify(&pub, e, 32, sig.r, sig.s), SAR_OK);
        BYTE back[64];
        ULONG backLen = sizeof back;
        ASSERT_EQ(container->ExportCertificate(TRUE, back, &backLen), SAR_OK);
        EXPECT_EQ(Bytes(back, back + backLen), Bytes(cert, cert + sizeof cert));
        // The certificate was stored for the signature key, so asking for the exchange one finds
        // nothing.
        EXPECT_EQ(container->ExportCertificate(FALSE, back, &backLen), SAR_CERTNOTFOUNTERR);
    } else {
        RSAPUBLICKEYBLOB pub = {};
        ASSERT_EQ(container->GenerateKeyPair(1024, &pub), SAR_OK);
        EXPECT_EQ(pub.BitLen, 1024u);
        EXPECT_EQ(pub.AlgID, ULONG{SGD_RSA});
        ULONG sigLen = 0;
        // A null output asks for the length: 1024 bits give 128 bytes. PKCS#1 v1.5 padding takes
        // at least 11 of them, so 117 bytes is the most that can be signed and 118 is refused.
        ASSERT_EQ(container->RSASignData(message.data(), 117, nullptr, &sigLen), SAR_OK);
        EXPECT_EQ(sigLen, 128u);
        Bytes sig(128);
        EXPECT_EQ(container->RSASignData(message.data(), 118, sig.data(), &sigLen), SAR_INDATALENERR);
        // One byte too little is refused, but the length comes back as 128, and the next call
        // signs with that value unchanged.
        sigLen = 127;
        EXPECT_EQ(container->RSASignData(message.data(), 20, sig.data(), &sigLen), SAR_BUFFER_TOO_SMALL);
        EXPECT_EQ(sigLen, 128u);
        ASSERT_EQ(container->RSASignData(message.data(), 20, sig.data(), &sigLen), SAR_OK);
        EXPECT_EQ(rig.Device()->RSAVerify(&pub, message.data(), 20, sig.data(), 128), SAR_OK);
        EXPECT_EQ(rig.Device()->RSAVerify(&pub, message.data(), 118, sig.data(), 128), SAR_INDATALENERR);
        // Starting one byte later keeps the length at 20 and changes only the content, so this
        // reaches the comparison of the data, whereas the case before it fails on length.
        EXPECT_EQ(rig.Device()->RSAVerify(&pub, message.data() + 1, 20, sig.data(), 128),
                  SAR_HASHNOTEQUALERR);
        Bytes block(128);
        // The input has to be as long as the modulus, so 127 bytes are refused. The output length
        // is still corrected from 200 to 128.
        ULONG blockLen = 200;
        EXPECT_EQ(rig.Device()->ExtRSAPubKeyOperation(&pub, sig.data(), 127, block.data(), &blockLen),
                  SAR_INDATALENERR);
        EXPECT_EQ(blockLen, 128u);
        ASSERT_EQ(rig.Device()->ExtRSAPubKeyOperation(&pub, sig.data(), 128, block.data(), &blockLen),
                  SAR_OK);
        EXPECT_EQ(block[0], 0x00);
        EXPECT_EQ(block[1], 0x01);
        // The raw public operation gives back the whole padded block, which starts with 00 01 and
        // ends with the signed data. Those 20 bytes therefore begin at 128 - 20 = 108.
        EXPECT_EQ(std::memcmp(block.data() + 108, message.data(), 20), 0);
        RSAPUBLICKEYBLOB tooLong = pub;
        // The signature lengths are chosen to agree with each false modulus, 4096 / 8 = 512 and 80
        // / 8 = 10, so that only the modulus size can be the reason for refusal. Ten bytes could
        // not even hold the 11 bytes of padding around empty data.
        tooLong.BitLen = 4096;
        EXPECT_EQ(rig.Device()->RSAVerify(&tooLong, message.data(), 20, sig.data(), 512), SAR_MODULUSLENERR);
        tooLong.BitLen = 80;
        EXPECT_EQ(rig.Device()->RSAVerify(&tooLong, message.data(), 0, sig.data(), 10), SAR_MODULUSLENERR);

        const BYTE cert[] = {0x30, 0x82, 0x00, 0x10, 0x02, 0x01, 0x07, 0x04, 0x0B, 1,
                             2,    3,    4,    5,    6,    7,    8,    9,    10,   11};
        ASSERT_EQ(container->ImportCertificate(TRUE, cert, sizeof cert), SAR_OK);
        EXPECT_EQ(container->RSASignData(message.data(), 20, sig.data(), &sigLen),
                  SAR_USER_PIN_NOT_INITIALIZED);
        // This refusal clears the length, unlike the one for a short buffer, which reports the
        // size needed.
        EXPECT_EQ(sigLen, 0u);
    }
}

TEST_P(ObjectLifeTest, SessionKeysCiphersAndMacsMatchTheHost)
{
    HANDLE handle = nullptr;
    // A refused identifier must leave the handle null, because the caller has nothing to close in
    // that case.
    EXPECT_EQ(rig.Device()->SetSymmKey(kKey, 0x00000404, &handle), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(handle, nullptr);
    // The token runs no cipher for this identifier, so it takes no key for it either.
    EXPECT_EQ(rig.Device()->SetSymmKey(kKey, KV_SGD_3DES_2KEY_ECB, &handle), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(handle, nullptr);
    ASSERT_EQ(rig.Device()->SetSymmKey(kKey, SGD_SMS4_ECB, &handle), SAR_OK);
    auto key = KeyFrom(handle);
    const Bytes block = Pattern(16, 0x40);

    BLOCKCIPHERPARAM param = Param(8, 0);
    EXPECT_EQ(key->EncInit(&param, TRUE), SAR_INVALIDPARAMERR);
    param = Param(0, 0);
    ASSERT_EQ(key->EncInit(&param, TRUE), SAR_OK);
    const size_t queried = rig.token->ExchangeCount();
    ULONG updateLen = 0;
    // With no output buffer the update only tells a size. It answers 40 without rounding to blocks
    // and sends nothing, so the cipher started above is still at its beginning.
    EXPECT_EQ(key->EncUpdate(Pattern(40, 1).data(), 40, nullptr, &updateLen), SAR_OK);
    EXPECT_EQ(updateLen, 40u);
    EXPECT_EQ(rig.token->ExchangeCount(), queried);
    Bytes out(32);
    ULONG outLen = 15;
    // Without padding only whole blocks can be encrypted. The refusal leaves the length at 15 and
    // the operation usable, as the next call shows without a new EncInit.
    EXPECT_EQ(key->Encrypt(block.data(), 15, out.data(), &outLen), SAR_INDATALENERR);
    EXPECT_EQ(outLen, 15u);
    outLen = 32;
    ASSERT_EQ(key->Encrypt(block.data(), 16, out.data(), &outLen), SAR_OK);
    ASSERT_EQ(outLen, 16u);
    const Bytes expected = HostSm4(block);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), expected);
    // The direction is fixed by EncInit, not by the method name: after FALSE, Encrypt decrypts,
    // and the ciphertext turns back into the block.
    ASSERT_EQ(key->EncInit(&param, FALSE), SAR_OK);
    Bytes back(16);
    ULONG backLen = 16;
    ASSERT_EQ(key->Encrypt(out.data(), 16, back.data(), &backLen), SAR_OK);
    EXPECT_EQ(back, block);

    // A padded block: the size query and a short buffer both tell 32 before anything is sent.
    param = Param(0, 1);
    ASSERT_EQ(key->EncInit(&param, TRUE), SAR_OK);
    const size_t before = rig.token->ExchangeCount();
    outLen = 0;
    EXPECT_EQ(key->Encrypt(block.data(), 16, nullptr, &outLen), SAR_OK);
    EXPECT_EQ(outLen, 32u);
    outLen = 16;
    EXPECT_EQ(key->Encrypt(block.data(), 16, out.data(), &outLen), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(outLen, 32u);
    EXPECT_EQ(rig.token->ExchangeCount(), before);
    ASSERT_EQ(key->Encrypt(block.data(), 16, out.data(), &outLen), SAR_OK);
    ASSERT_EQ(outLen, 32u);
    // The host pads by hand. A block that is already full gains another whole block of sixteen
    // bytes of 0x10, so 16 bytes become 32.
    EXPECT_EQ(out, HostSm4([&] {
                  Bytes padded = block;
                  padded.insert(padded.end(), 16, 0x10);
                  return padded;
              }()));

    // The MAC is the last block of the CBC encryption under the IV, however the data is split.
    // It chains on the token's key slot of the cipher in CBC mode, which a MAC key fills.
    EXPECT_EQ(key->MacUpdate(block.data(), 16), SAR_NOTSUPPORTYETERR);
    ASSERT_EQ(rig.Device()->SetSymmKey(kKey, SGD_SMS4_MAC, &handle), SAR_OK);
    // The assignment deletes the earlier ECB key object; the new one has already been created by
    // then.
    key = KeyFrom(handle);
    const Bytes data = Pattern(64, 0x11);
    // Padding type 1 is passed on purpose. The MAC is still compared with an unpadded CBC run, so
    // the type must not affect it, and the caller's structure must keep its value.
    const BLOCKCIPHERPARAM macParam = Param(16, 1, 0x5A);
    HANDLE macHandle = nullptr;
    ASSERT_EQ(key->MacInit(&macParam, &macHandle), SAR_OK);
    auto mac = KeyFrom(macHandle);
    EXPECT_EQ(macParam.PaddingType, 1u);
    // Data has to come in whole blocks. This refused piece must leave the chain untouched, or the
    // MAC over the two halves that follow would differ from the host's.
    EXPECT_EQ(mac->MacUpdate(data.data(), 15), SAR_INDATALENERR);
    ASSERT_EQ(mac->MacUpdate(data.data(), 32), SAR_OK);
    ASSERT_EQ(mac->MacUpdate(data.data() + 32, 32), SAR_OK);
    BYTE value[16];
    ULONG valueLen = sizeof value;
    ASSERT_EQ(mac->MacFinal(value, &valueLen), SAR_OK);
    // The 64 bytes are encrypted in one run on the host, and the last 16 are the expected MAC.
    // Using valueLen for the other side checks the length at the same time.
    const Bytes chain = HostSm4(data, macParam.IV);
    EXPECT_EQ(Bytes(value, value + valueLen), Bytes(chain.end() - 16, chain.end()));

    // One block is only held back; with no data at all the MAC is the encrypted IV.
    HANDLE emptyHandle = nullptr;
    ASSERT_EQ(key->MacInit(&macParam, &emptyHandle), SAR_OK);
    auto empty = KeyFrom(emptyHandle);
    valueLen = sizeof value;
    ASSERT_EQ(empty->MacFinal(value, &valueLen), SAR_OK);
    EXPECT_EQ(Bytes(value, value + valueLen), HostSm4(Bytes(macParam.IV, macParam.IV + 16)));
    // MacFinal ended the previous run, and EncInit starts the same handle afresh under the IV.
    // Without it the next value would not be the MAC of a single block.
    ASSERT_EQ(mac->EncInit(&macParam, TRUE), SAR_OK);
    const size_t held = rig.token->ExchangeCount();
    ASSERT_EQ(mac->MacUpdate(data.data(), 16), SAR_OK);
    EXPECT_EQ(rig.token->ExchangeCount(), held);
    valueLen = sizeof value;
    ASSERT_EQ(mac->MacFinal(value, &valueLen), SAR_OK);
    EXPECT_EQ(Bytes(value, value + valueLen), HostSm4(Bytes(data.begin(), data.begin() + 16), macParam.IV));

    // The MAC handle outlives its key's handle: they share the token's cipher handle.
    key.reset();
    ASSERT_EQ(mac->EncInit(&macParam, TRUE), SAR_OK);
    valueLen = sizeof value;
    // Mac does in one call what MacUpdate and MacFinal did above, and with the same block and IV
    // it must give the same value.
    ASSERT_EQ(mac->Mac(data.data(), 16, value, &valueLen), SAR_OK);
    EXPECT_EQ(Bytes(value, value + 16), HostSm4(Bytes(data.begin(), data.begin() + 16), macParam.IV));
}

TEST_P(ObjectLifeTest, SessionKeysImportUnderTheContainerKey)
{
    ASSERT_EQ(rig.VerifyUser(), SAR_OK);
    auto container = rig.CreateContainer("wrap");
    ASSERT_TRUE(container);
    Bytes wrapped;
    if (IsSm2()) {
        ECCPUBLICKEYBLOB pub = {};
        ASSERT_EQ(container->GenerateKeyPair(SGD_SM2_1, &pub), SAR_OK);
        // ECCCIPHERBLOB ends in a cipher array of one byte, so 16 cipher bytes need 15 more than
        // the structure's size.
        wrapped.resize(sizeof(ECCCIPHERBLOB) + 15);
        auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(wrapped.data());
        ASSERT_EQ(rig.Device()->ExtECCEncrypt(&pub, kKey, 16, blob), SAR_OK);
        EXPECT_EQ(blob->CipherLen, 16u);
        // The length is close to the top of the 32-bit range, where adding to it wraps: 0xFFFFFFF0
        // + 32 is 16. The call must refuse it and leave the blob as it was, since the same bytes
        // are imported below.
        EXPECT_EQ(rig.Device()->ExtECCEncrypt(&pub, kKey, 0xFFFFFFF0, blob), SAR_INDATALENERR);
        // The cipher bytes must lie within the length given, before anything is read or sent.
        const size_t mark = rig.token->ExchangeCount();
        HANDLE refused = nullptr;
        // The first length lacks just the last cipher byte; the second, 100, ends before the fixed
        // part of the structure does.
        for (const size_t length : {wrapped.size() - 1, size_t{100}})
            EXPECT_EQ(container->ImportSessionKey(SGD_SMS4_ECB, wrapped.data(), static_cast<ULONG>(length),
                                                  &refused),
                      SAR_INDATALENERR)
                << length;
        EXPECT_EQ(rig.token->ExchangeCount(), mark);
        EXPECT_EQ(refused, nullptr);
    } else {
        RSAPUBLICKEYBLOB pub = {};
        ASSERT_EQ(container->GenerateKeyPair(1024, &pub), SAR_OK);
        KV_RSA_PUBKEY key = {};
        // The RSA modulus stands at the start of its field, so 128 bytes are taken from the front.
        // The SM2 blobs differ: their 32-byte values lie in the second half.
        std::memcpy(key.Modulus, pub.Modulus, 128);
        key.nLen = 128;
        std::memcpy(key.Exponent, pub.PublicExponent, 4);
        key.eLen = 4;
        wrapped.resize(128);
        uint32_t wrappedLen = 128;
        // The session key is wrapped in host software with the exported public key, so a
        // successful import shows that the token holds the matching private key.
        ASSERT_EQ(RSA_Encrypt(kKey, 16, wrapped.data(), &wrappedLen, &key, RSA_PADDING_PKCS1), KV_ERR_OK);
    }
    HANDLE handle = nullptr;
    ASSERT_EQ(container->ImportSessionKey(SGD_SMS4_ECB, wrapped.data(), static_cast<ULONG>(wrapped.size()),
                                          &handle),
              SAR_OK);
    auto key = KeyFrom(handle);
    const BLOCKCIPHERPARAM param = Param(0, 0);
    // This cipher is started here but used only at the end, after the refused calls on other
    // handles, which must not disturb it.
    ASSERT_EQ(key->EncInit(&param, TRUE), SAR_OK);
    const Bytes block = Pattern(16, 0x77);

    // A two-key triple-DES key can be imported, but no cipher runs on it.
    HANDLE des = nullptr;
    // The wrapped bytes are the same as before. They hold only the key, and the identifier passed
    // beside them decides which cipher it belongs to.
    ASSERT_EQ(container->ImportSessionKey(KV_SGD_3DES_2KEY_ECB, wrapped.data(),
                                          static_cast<ULONG>(wrapped.size()), &des),
              SAR_OK);
    auto desKey = KeyFrom(des);
    EXPECT_EQ(desKey->EncInit(&param, TRUE), SAR_INVALIDHANDLEERR);
    HANDLE desMac = nullptr;
    EXPECT_EQ(desKey->MacInit(&param, &desMac), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(desMac, nullptr);
    HANDLE unknown = nullptr;
    EXPECT_EQ(
        container->ImportSessionKey(0x00000404, wrapped.data(), static_cast<ULONG>(wrapped.size()), &unknown),
        SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(unknown, nullptr);
    Bytes out(16);
    ULONG outLen = 16;
    ASSERT_EQ(key->Encrypt(block.data(), 16, out.data(), &outLen), SAR_OK);
    // The token's result matches the host's only if the unwrapped key is kKey itself, so this
    // proves the whole path from wrapping to use.
    EXPECT_EQ(out, HostSm4(block));
}

TEST_P(ObjectLifeTest, HandlesCloseSafelyAfterTheDeviceIsGone)
{
    ASSERT_EQ(rig.VerifyUser(), SAR_OK);
    auto container = rig.CreateContainer("left");
    HANDLE keyHandle = nullptr;
    ASSERT_EQ(rig.Device()->SetSymmKey(kKey, SGD_SMS4_CBC, &keyHandle), SAR_OK);
    auto key = KeyFrom(keyHandle);
    const BLOCKCIPHERPARAM param = Param(16, 0, 1);
    HANDLE macHandle = nullptr;
    // By now a container, a key, a MAC that shares the key's cipher handle and a hash all depend
    // on the device, one object of each sort that may outlive it.
    ASSERT_EQ(key->MacInit(&param, &macHandle), SAR_OK);
    HANDLE hashHandle = nullptr;
    ASSERT_EQ(rig.Device()->DigestInit(SGD_SHA256, nullptr, nullptr, 0, &hashHandle), SAR_OK);

    // The device goes first, the reverse of the usual order. Every destructor below then runs
    // without it, and the test passes if none of them fails on the missing device.
    ASSERT_EQ(g_YentManager.CloseDevice(&rig.dev), KV_ERR_OK);
    // The handle was never given to a smart pointer, so it is deleted here through the common base
    // class, which needs a virtual destructor for that.
    delete static_cast<CHandleObject*>(macHandle);
    key.reset();
    delete static_cast<CHandleObject*>(hashHandle);
    container.reset();
    delete rig.app;
    // The rig outlives this statement, so the pointer is cleared to keep it from referring to a
    // deleted object.
    rig.app = nullptr;
    EXPECT_EQ(rig.dev, nullptr);
}

TEST(KeyPairImport, BothSm2LayoutsInstallTheScalarAsTheExchangeKey)
{
    ObjectRig rig(Sm2Token());
    rig.Open();
    ASSERT_EQ(rig.VerifyUser(), SAR_OK);
    auto container = rig.CreateContainer("import");
    ASSERT_TRUE(container);
    ECCPUBLICKEYBLOB sign = {};
    // The signature pair has to exist first: the envelopes below are encrypted to its public key,
    // and the token opens them with its private half.
    ASSERT_EQ(container->GenerateKeyPair(SGD_SM2_1, &sign), SAR_OK);
    const Bytes scalar = Pattern(32, 0x21);
    // The host works out the public key on its own, which gives an expected value that does not
    // come from the token.
    const Bytes publicXY = HostSm2Public(scalar);

    struct Case {
        ULONG version;
        size_t tokenBytes;
    };
    // The scalar as an SM2 ciphertext under the signature key; or the scalar under an SM4 key that
    // travels as such a ciphertext, with the public key beside it.
    for (const Case c : {Case{0x00007E51, 1 + 64 + 32 + 32}, Case{1, 232}}) {
        SCOPED_TRACE(c.version);
        // The cipher bytes run on past the end of the structure, so the buffer has 64 bytes to
        // spare; the longer of the two ciphertexts here has 32.
        Bytes storage(sizeof(ENVELOPEDKEYBLOB) + 64);
        auto* envelope = reinterpret_cast<ENVELOPEDKEYBLOB*>(storage.data());
        envelope->Version = c.version;
        envelope->ulSymmAlgID = SGD_SMS4_ECB;
        envelope->ulBits = 256;
        ECCCIPHERBLOB& wrapped = envelope->ECCCipherBlob;
        Bytes expected;
        if (c.version == 0x00007E51) {
            ASSERT_EQ(rig.Device()->ExtECCEncrypt(&sign, scalar.data(), 32, &wrapped), SAR_OK);
            // This layout is the point mark 04, X, Y, the cipher bytes and then the hash: 1 + 64 +
            // 32 + 32 = 129 bytes. Coordinates are read from offset 32 because each fills only the
            // second half of its 64-byte field.
            expected.push_back(0x04);
            Append(expected, wrapped.XCoordinate + 32, 32);
            Append(expected, wrapped.YCoordinate + 32, 32);
            Append(expected, wrapped.Cipher, wrapped.CipherLen);
            Append(expected, wrapped.HASH, 32);
        } else {
            ASSERT_EQ(rig.Device()->ExtECCEncrypt(&sign, kKey, 16, &wrapped), SAR_OK);
            const Bytes enciphered = HostSm4(scalar);
            std::memcpy(envelope->cbEncryptedPriKey + 32, enciphered.data(), 32);
            envelope->PubKey.BitLen = 256;
            std::memcpy(envelope->PubKey.XCoordinate + 32, publicXY.data(), 32);
            std::memcpy(envelope->PubKey.YCoordinate + 32, publicXY.data() + 32, 32);
            // The second layout adds up to 232 bytes: three words (12), X and Y (64), hash (32),
            // cipher length (4) and 16 cipher bytes, then the bit length (4), the public key (64),
            // a length (4) and the enciphered scalar (32). Here the hash comes before the cipher
            // bytes, the reverse of the other layout.
            for (uint32_t word : {ULONG{SGD_SM2_1}, ULONG{SGD_SMS4_ECB}, 256ul}) AppendBE32(expected, word);
            Append(expected, wrapped.XCoordinate + 32, 32);
            Append(expected, wrapped.YCoordinate + 32, 32);
            Append(expected, wrapped.HASH, 32);
            AppendBE32(expected, wrapped.CipherLen);
            Append(expected, wrapped.Cipher, wrapped.CipherLen);
            AppendBE32(expected, 256);
            Append(expected, publicXY.data(), 64);
            AppendBE32(expected, 32);
            Append(expected, enciphered.data(), 32);
        }
        EXPECT_EQ(expected.size(), c.tokenBytes);
        // 372 is less than the size of the envelope structure, so the call is refused even without
        // a wrapped key.
        EXPECT_EQ(container->ImportKeyPair(SGD_SMS4_ECB, nullptr, 0, 256, storage.data(), 372),
                  SAR_INDATALENERR);
        // Beside a wrapped key the length is the caller's, and it must hold the cipher bytes too.
        const Bytes wrappedKey(32, 0x5C);
        // The full length is counted from where the cipher array begins, not from sizeof, which
        // already includes one array byte and possibly some alignment.
        const auto whole =
            static_cast<ULONG>(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob.Cipher) + wrapped.CipherLen);
        const size_t refusedAt = rig.token->ExchangeCount();
        for (const ULONG length : {ULONG{sizeof(ENVELOPEDKEYBLOB)}, whole - 1})
            EXPECT_EQ(
                container->ImportKeyPair(SGD_SMS4_ECB, wrappedKey.data(), 32, 256, storage.data(), length),
                SAR_INDATALENERR)
                << length;
        // Both short lengths must be caught on the host, before a single command goes out.
        EXPECT_EQ(rig.token->ExchangeCount(), refusedAt);
        EXPECT_EQ(container->ImportKeyPair(SGD_SMS4_ECB, wrappedKey.data(), 32, 256, storage.data(), whole),
                  SAR_OK);
        // The mark is set after the import with a wrapped key, so the search below sees only the
        // commands of the import without one.
        const size_t mark = rig.token->Decoded().size();
        ASSERT_EQ(
            container->ImportKeyPair(SGD_SMS4_ECB, nullptr, 0, 256, storage.data(), sizeof(ENVELOPEDKEYBLOB)),
            SAR_OK);
        const auto commands = rig.token->Decoded();
        const bool sent =
            std::any_of(commands.begin() + static_cast<std::ptrdiff_t>(mark), commands.end(),
                        [&](const sim::DecodedCommand& command) {
                            // The buffer is compared from its end backwards, because a command may
                            // carry other bytes in front of it. The size check comes first, since
                            // the comparison would otherwise run past the beginning of shorter
                            // data.
                            return command.data.size() >= expected.size() &&
                                   std::equal(expected.rbegin(), expected.rend(), command.data.rbegin());
                        });
        EXPECT_TRUE(sent) << "no command carried the buffer of this layout";

        ECCPUBLICKEYBLOB exchange = {};
        ULONG exchangeLen = sizeof exchange;
        ASSERT_EQ(container->ExportPublicKey(FALSE, reinterpret_cast<BYTE*>(&exchange), &exchangeLen),
                  SAR_OK);
        // For the layout that leaves the envelope's public key empty, these coordinates can only
        // have been derived from the scalar. Both passes install the same scalar in one container,
        // so the check on the sent command is what tells the layouts apart.
        EXPECT_EQ(Bytes(exchange.XCoordinate + 32, exchange.XCoordinate + 64),
                  Bytes(publicXY.begin(), publicXY.begin() + 32));
        EXPECT_EQ(Bytes(exchange.YCoordinate + 32, exchange.YCoordinate + 64),
                  Bytes(publicXY.begin() + 32, publicXY.end()));
    }
}

INSTANTIATE_TEST_SUITE_P(BothKinds, ObjectLifeTest, ::testing::Values(TokenKind::Sm2Sm4, TokenKind::RsaDes),
                         [](const auto& info) {
                             // GoogleTest puts these names into the test names, so they have to be
                             // unique and free of spaces and punctuation.
                             return info.param == TokenKind::Sm2Sm4 ? "Sm2Sm4" : "RsaDes";
                         });

// A failure in a helper of a container or device operation writes one line, under the
// operation's name and the helper's step.
TEST(FailureLines, NameTheObjectOperationAndItsStepOncePerFailure)
{
    ObjectRig rig(Sm2Token());
    rig.Open();
    ASSERT_EQ(rig.VerifyUser(), SAR_OK);
    auto empty = rig.CreateContainer("empty");
    auto signer = rig.CreateContainer("signer");
    ASSERT_TRUE(empty && signer);
    ECCPUBLICKEYBLOB pub = {};
    ASSERT_EQ(signer->GenerateKeyPair(SGD_SM2_1, &pub), SAR_OK);
    const BYTE cert[] = {0x30, 0x82, 0x00, 0x04, 0x02, 0x01, 0x07, 0x00};
    // The certificate together with the unchanged issued PIN sets up the signing refusal among the
    // cases. Changing the PIN in this test would make that case succeed and write no line.
    ASSERT_EQ(signer->ImportCertificate(TRUE, cert, sizeof cert), SAR_OK);
    const TraceProvider provider;
    // Tracing is switched on only after the setup, so the commands and calls above add nothing to
    // the lines being compared.
    ASSERT_EQ(rig.bus.Trace().Enable(TRACE_FLAG_ERROR | TRACE_FLAG_INFO, 0), ERROR_SUCCESS);

    BYTE digest[32] = {};
    ECCSIGNATUREBLOB sig = {};
    BYTE out[300];
    ULONG length = 0;
    ECCPUBLICKEYBLOB shortSm2 = pub;
    // 248 bits is one byte short of the 256 that SM2 needs, and the rest of the blob is a valid
    // key, so the length check alone can refuse it.
    shortSm2.BitLen = 248;
    RSAPUBLICKEYBLOB shortRsa = {};
    shortRsa.BitLen = 8;
    // Each case pairs a call with the line it must produce: operation, step and source file. The
    // lambdas share one length variable and the calls may change it, so a case that passes a
    // buffer sets it first. The two verification cases name the device operation, although the
    // failing check sits in a helper's file.
    const FailureCase cases[] = {
        {"public key of a container without keys",
         nullptr,
         [&] { return empty->ExportPublicKey(TRUE, nullptr, &length); },
         {{"CContainerObject::ExportPublicKey", "CHECK key types", "YentSKF/ContainerObject.cpp"}}},
        {"exchange public key of a signature pair",
         nullptr,
         [&] { return signer->ExportPublicKey(FALSE, nullptr, &length); },
         {{"CContainerObject::ExportPublicKey", "CHECK exchange slot", "YentSKF/ContainerObject.cpp"}}},
        {"exchange certificate of a signature pair",
         nullptr,
         [&] {
             length = sizeof out;
             return signer->ExportCertificate(FALSE, out, &length);
         },
         {{"CContainerObject::ExportCertificate", "CHECK exchange slot", "YentSKF/ContainerObject.cpp"}}},
        {"public key into too little room",
         nullptr,
         [&] {
             length = 1;
             return signer->ExportPublicKey(TRUE, out, &length);
         },
         {{"CContainerObject::ExportPublicKey", "CHECK *pulBlobLen", "YentSKF/ContainerObject.cpp"}}},
        {"signature by a certified key under the issued PIN",
         nullptr,
         [&] { return signer->ECCSignData(digest, sizeof digest, sig.r, sig.s); },
         {{"CContainerObject::ECCSignData", "CHECK default PIN", "YentSKF/ContainerObjectCrypto.cpp"}}},
        {"SM2 verification with a key of 248 bits",
         nullptr,
         [&] { return rig.Device()->ECCVerify(&shortSm2, digest, sizeof digest, sig.r, sig.s); },
         {{"CDeviceObject::ECCVerify", "CHECK BitLen", "YentSKF/PublicKeyBlobs.cpp"}}},
        {"RSA verification with a modulus of one byte",
         nullptr,
         [&] { return rig.Device()->RSAVerify(&shortRsa, digest, sizeof digest, out, 128); },
         {{"CDeviceObject::RSAVerify", "CHECK nModLen", "YentSKF/PublicKeyBlobs.cpp"}}},
    };
    ExpectFailureLines(rig.bus, cases, Pick{"CAPDU", false});
}

}  // namespace
}  // namespace yent::test
