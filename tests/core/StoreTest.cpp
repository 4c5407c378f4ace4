// Containers, key pairs, certificates, token files, flash and the operation log, on both kinds
// of token.
#include "CoreRig.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "core/AsymKeyObject.h"
#include "softcrypto/SoftCrypto.h"

namespace yent::test {
namespace {

constexpr WORD kLogFile = 0xA000;

class Store : public ::testing::TestWithParam<TokenKind> {
protected:
    void SetUp() override
    {
        rig = std::make_unique<TokenRig>(TokenConfig{.kind = GetParam()});
        ASSERT_EQ(rig->Open(), KV_ERR_OK);
        ASSERT_EQ(rig->VerifyUser(), KV_ERR_OK);
    }
    bool Sm2() const { return GetParam() == TokenKind::Sm2Sm4; }
    BYTE KeyAlg() const { return Sm2() ? KV_ALG_SM2 : KV_ALG_RSA1024; }

    // The tags of the log records, in slot order, of the slots written so far.
    std::vector<std::string> LogTags() const
    {
        std::vector<std::string> tags;
        const auto log = rig->token->File(kLogFile);
        if (!log) return tags;
        for (size_t slot = 0; slot * 16 < log->size() && (*log)[slot * 16] != 0xFF; ++slot) {
            tags.emplace_back(reinterpret_cast<const char*>(log->data() + slot * 16 + 1));
        }
        return tags;
    }

    std::unique_ptr<TokenRig> rig;
};

TEST_P(Store, ContainersAreListedReadAndDeleted)
{
    CDeviceOperator& op = *rig->op;
    ASSERT_EQ(op.CreateContainer("A1"), KV_ERR_OK);
    ASSERT_EQ(op.CreateContainer("B22"), KV_ERR_OK);
    ULONG size = 0;
    ASSERT_EQ(op.EnumContainer(nullptr, &size, 0), KV_ERR_OK);
    ASSERT_EQ(size, 8u);
    char names[8];
    std::memset(names, 0x55, sizeof names);
    ASSERT_EQ(op.EnumContainer(names, &size, 0), KV_ERR_OK);
    EXPECT_EQ(std::string(names, 8), std::string("A1\0B22\0\0", 8));

    // A read of a listed name is answered from the cache; an unknown name only from the token.
    KV_CONTAINER record = {};
    std::memcpy(record.Name, "B22", 3);
    size_t mark = rig->Mark();
    ASSERT_EQ(op.ReadContainer(&record, TRUE), KV_ERR_OK);
    EXPECT_EQ(rig->Mark(), mark);
    EXPECT_EQ(record.Header.NameLen, 3);

    CDeviceOperator fresh(rig->context.get());
    EXPECT_EQ(fresh.ReadContainer(&record, TRUE), KV_ERR_CONTAINER_NAME);
    EXPECT_EQ(rig->Mark(), mark);
    ASSERT_EQ(fresh.ReadContainer(&record, FALSE), KV_ERR_OK);
    EXPECT_EQ(rig->Mark(), mark + 1);
    ASSERT_EQ(fresh.ReadContainer(&record, FALSE), KV_ERR_OK);
    EXPECT_EQ(rig->Mark(), mark + 1);

    ASSERT_EQ(op.DeleteContainer("A1"), KV_ERR_OK);
    EXPECT_EQ(rig->token->ContainerNames(), (std::vector<std::string>{"B22"}));
    ASSERT_EQ(op.EnumContainer(names, &size, 0), KV_ERR_OK);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(LogTags(), (std::vector<std::string>{"CreCtnr", "CreCtnr", "DelCtnr"}));
}

TEST_P(Store, AGeneratedKeySignsAndItsPublicKeyVerifies)
{
    CDeviceOperator& op = *rig->op;
    ASSERT_EQ(op.CreateContainer("keys"), KV_ERR_OK);
    CAsymKeyObject* made = nullptr;
    ASSERT_EQ(op.GenerateKeyPair("keys", KV_KEY_SIGNATURE, KeyAlg(), &made), KV_ERR_OK);
    std::unique_ptr<CAsymKeyObject> key(made);

    BYTE alg = 0;
    ULONG size = 0;
    ASSERT_EQ(op.ExportPublicKey("keys", KV_KEY_SIGNATURE, &alg, nullptr, &size), KV_ERR_OK);
    EXPECT_EQ(alg, KeyAlg());
    EXPECT_EQ(size, Sm2() ? 96u : 780u);
    ULONG small = size - 1;
    BYTE record[780] = {};
    EXPECT_EQ(op.ExportPublicKey("keys", KV_KEY_SIGNATURE, &alg, record, &small), KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, size);

    BYTE digest[32];
    for (BYTE i = 0; i < sizeof digest; ++i) digest[i] = i;
    BYTE signature[128] = {};
    ULONG signatureLength = sizeof signature;
    ASSERT_EQ(key->PrikeySign(digest, sizeof digest, signature, &signatureLength), KV_ERR_OK);
    EXPECT_EQ(signatureLength, Sm2() ? 64u : 128u);
    if (Sm2()) {
        EXPECT_EQ(key->Verify(KV_ALG_SM3, digest, sizeof digest, signature, signatureLength), KV_ERR_OK);
        signature[5] ^= 1;
        EXPECT_EQ(key->Verify(KV_ALG_SM3, digest, sizeof digest, signature, signatureLength),
                  KV_ERR_HOST_VERIFY);
    } else {
        // The raw public operation gives back the type-1 block around the data.
        ASSERT_EQ(op.ExportPublicKey("keys", KV_KEY_SIGNATURE, &alg, record, &size), KV_ERR_OK);
        BYTE block[128] = {};
        uint32_t blockLength = sizeof block;
        ASSERT_EQ(RSA_PublicEncrypt(block, &blockLength, signature, signatureLength,
                                    reinterpret_cast<const KV_RSA_PUBKEY*>(record)),
                  KV_ERR_OK);
        EXPECT_EQ(block[1], 0x01);
        EXPECT_EQ(block[128 - 33], 0x00);
        EXPECT_EQ(Bytes(block + 128 - 32, block + 128), Bytes(digest, digest + 32));
    }
    // The output room is checked before anything is sent.
    ULONG tooSmall = signatureLength - 1;
    const size_t mark = rig->Mark();
    EXPECT_EQ(key->PrikeySign(digest, sizeof digest, signature, &tooSmall), KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(tooSmall, signatureLength);
    EXPECT_EQ(rig->Mark(), mark);
}

TEST_P(Store, HostEncryptionIsUndoneByTheTokensKey)
{
    CDeviceOperator& op = *rig->op;
    ASSERT_EQ(op.CreateContainer("crypt"), KV_ERR_OK);
    CAsymKeyObject* made = nullptr;
    ASSERT_EQ(op.GenerateKeyPair("crypt", KV_KEY_EXCHANGE, KeyAlg(), &made), KV_ERR_OK);
    std::unique_ptr<CAsymKeyObject> key(made);
    const BYTE secret[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    BYTE cipher[256] = {};
    ULONG cipherLength = sizeof cipher;
    ASSERT_EQ(key->Encrypt(secret, sizeof secret, cipher, &cipherLength), KV_ERR_OK);
    BYTE plain[256] = {};
    ULONG plainLength = sizeof plain;
    ASSERT_EQ(key->Decrypt(cipher, cipherLength, plain, &plainLength), KV_ERR_OK);
    // RSA decryption on the token is raw: the type-2 padding stays in front.
    EXPECT_EQ(Bytes(plain + plainLength - 16, plain + plainLength), Bytes(secret, secret + 16));
    if (!Sm2()) {
        EXPECT_EQ(plain[1], 0x02);
    }
}

TEST_P(Store, CertificatesAreWrittenInPiecesAndReadBack)
{
    CDeviceOperator& op = *rig->op;
    ASSERT_EQ(op.CreateContainer("certs"), KV_ERR_OK);
    ULONG size = 0;
    ASSERT_EQ(op.EnumContainer(nullptr, &size, 0), KV_ERR_OK);
    Bytes cert(600);
    for (size_t i = 0; i < cert.size(); ++i) cert[i] = static_cast<uint8_t>(i * 13);
    cert[0] = 0x30;
    cert[1] = 0x82;
    cert[2] = 0x02;
    cert[3] = 0x54;  // 596 + 4

    size_t mark = rig->Mark();
    EXPECT_EQ(op.ImportCert("certs", KV_KEY_SIGNATURE, cert.data(), 599), KV_ERR_CERT_FORMAT);
    ASSERT_EQ(op.ImportCert("certs", KV_KEY_SIGNATURE, cert.data(), 600), KV_ERR_OK);
    std::vector<uint8_t> flags;
    for (const DecodedCommand& c : rig->CommandsSince(mark)) {
        if (c.ins == 0x4C) flags.push_back(c.p1);
    }
    EXPECT_EQ(flags, (std::vector<uint8_t>{0xA1, 0xA0, 0xB0}));

    ULONG length = 0;
    ASSERT_EQ(op.ExportCert("certs", KV_KEY_SIGNATURE, nullptr, &length), KV_ERR_OK);
    EXPECT_EQ(length, 600u);
    Bytes back(600);
    length = 599;
    EXPECT_EQ(op.ExportCert("certs", KV_KEY_SIGNATURE, back.data(), &length), KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 600u);
    ASSERT_EQ(op.ExportCert("certs", KV_KEY_SIGNATURE, back.data(), &length), KV_ERR_OK);
    EXPECT_EQ(back, cert);

    KV_CONTAINER record = {};
    std::memcpy(record.Name, "certs", 5);
    ASSERT_EQ(op.ReadContainer(&record, TRUE), KV_ERR_OK);
    EXPECT_EQ(record.Header.SignCertFlag, 1);
    EXPECT_EQ(LogTags().back(), "WriCert");
}

TEST_P(Store, TokenFilesAndFlashRoundTrip)
{
    CDeviceOperator& op = *rig->op;
    constexpr WORD kFile = 0x1234;
    ASSERT_EQ(op.CreateCosFile(kFile, 0x0120), KV_ERR_OK);
    BYTE size[2] = {};
    ASSERT_EQ(op.GetCosFileInfo(kFile, 0, sizeof size, size), KV_ERR_OK);
    EXPECT_EQ(size[0], 0x20);
    EXPECT_EQ(size[1], 0x01);

    Bytes data(280);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(op.WriteCosFile(8, kFile, data.data(), static_cast<ULONG>(data.size())), KV_ERR_OK);
    Bytes back(280);
    ULONG length = static_cast<ULONG>(back.size());
    ASSERT_EQ(op.ReadCosFile(8, kFile, back.data(), &length), KV_ERR_OK);
    EXPECT_EQ(length, 280u);
    EXPECT_EQ(back, data);
    EXPECT_EQ(op.DeleteCosFile(kFile), KV_ERR_OK);
    EXPECT_EQ(op.GetCosFileInfo(kFile, 0, sizeof size, size), KV_ERR_FILE_NO_EXISTS);

    Bytes flash(300);
    for (size_t i = 0; i < flash.size(); ++i) flash[i] = static_cast<uint8_t>(255 - i);
    ASSERT_EQ(op.WriteFlash(2, flash.data(), static_cast<ULONG>(flash.size())), KV_ERR_OK);
    Bytes flashBack(300);
    ASSERT_EQ(op.ReadFlash(2, flashBack.data(), static_cast<ULONG>(flashBack.size())), KV_ERR_OK);
    EXPECT_EQ(flashBack, flash);
}

TEST_P(Store, LabelAndSerialNumber)
{
    CDeviceOperator& op = *rig->op;
    EXPECT_EQ(op.SetTokenLabel("0123456789abcdef0123456789abcdefX", 33), KV_ERR_DATA_LENGTH);
    ASSERT_EQ(op.SetTokenLabel("new label", 9), KV_ERR_OK);
    char label[32] = {};
    ULONG length = 0;
    ASSERT_EQ(op.GetTokenLabel(nullptr, &length), KV_ERR_OK);
    ASSERT_EQ(length, 32u);
    ASSERT_EQ(op.GetTokenLabel(label, &length), KV_ERR_OK);
    EXPECT_STREQ(label, "new label");

    ASSERT_EQ(op.SetTokenSN("SN-77", 5), KV_ERR_OK);
    char serial[16] = {};
    length = 4;
    EXPECT_EQ(op.GetTokenSN(serial, &length), KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 5u);
    ASSERT_EQ(op.GetTokenSN(serial, &length), KV_ERR_OK);
    EXPECT_EQ(std::string(serial, length), "SN-77");
}

INSTANTIATE_TEST_SUITE_P(BothTokens, Store, ::testing::Values(TokenKind::Sm2Sm4, TokenKind::RsaDes),
                         [](const auto& info) { return std::string(KindName(info.param)); });

}  // namespace
}  // namespace yent::test

namespace yent::test {
namespace {

TEST_P(Store, RandomNumbersHashingAndTheAdministrationKey)
{
    CDeviceOperator& op = *rig->op;
    BYTE random[200] = {};
    size_t mark = rig->Mark();
    ASSERT_EQ(op.GenerateRandom(1, 200, random), KV_ERR_OK);
    const std::vector<DecodedCommand> asked = rig->CommandsSince(mark);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].le, 200);
    mark = rig->Mark();
    ASSERT_EQ(op.GenerateRandom(0, 200, random), KV_ERR_OK);
    EXPECT_EQ(rig->Mark(), mark);

    // The token's SM3 of "abc" is the host's.
    void* hash = nullptr;
    ASSERT_EQ(op.HashInit(KV_ALG_SM3, &hash), KV_ERR_OK);
    ASSERT_EQ(op.HashUpdate(reinterpret_cast<const BYTE*>("abc"), 3), KV_ERR_OK);
    BYTE digest[64] = {};
    ULONG digestLength = 0;
    ASSERT_EQ(op.HashFinal(digest, &digestLength), KV_ERR_OK);
    ASSERT_EQ(digestLength, 32u);
    HASH_CTX* host = nullptr;
    ASSERT_EQ(Hash_Init(&host, KV_ALG_SM3), KV_ERR_OK);
    ASSERT_EQ(Hash_Update(host, 3, reinterpret_cast<const uint8_t*>("abc")), KV_ERR_OK);
    BYTE expected[32] = {};
    uint32_t expectedLength = 0;
    ASSERT_EQ(Hash_Final(host, &expectedLength, expected), KV_ERR_OK);
    EXPECT_EQ(Bytes(digest, digest + 32), Bytes(expected, expected + 32));

    BYTE signature[128] = {};
    ULONG signatureLength = 0;
    ASSERT_EQ(op.SignWithAdminKey(expected, sizeof expected, signature, &signatureLength), KV_ERR_OK);
    EXPECT_EQ(signatureLength, Sm2() ? 64u : 128u);
}

TEST_P(Store, TheZValueIsThatOfTheContainersSm2Key)
{
    CDeviceOperator& op = *rig->op;
    ASSERT_EQ(op.CreateContainer("z"), KV_ERR_OK);
    ASSERT_EQ(op.GenerateKeyPair("z", KV_KEY_EXCHANGE, KeyAlg(), nullptr), KV_ERR_OK);
    BYTE z[32] = {};
    if (!Sm2()) {
        EXPECT_EQ(op.GetZValue("z", z), KV_ERR_ALG_ID);
        return;
    }
    ASSERT_EQ(op.GetZValue("z", z), KV_ERR_OK);
    BYTE alg = 0;
    KV_SM2_KEYPAIR pub = {};
    ULONG size = sizeof pub;
    ASSERT_EQ(op.ExportPublicKey("z", KV_KEY_EXCHANGE, &alg, reinterpret_cast<BYTE*>(&pub), &size),
              KV_ERR_OK);
    BYTE expected[32] = {};
    ASSERT_EQ(SM2_GetZVal(&pub.Public, expected), KV_ERR_OK);
    EXPECT_EQ(Bytes(z, z + 32), Bytes(expected, expected + 32));
}

}  // namespace
}  // namespace yent::test

namespace yent::test {
namespace {

// The SM2 public point of a private scalar, as the host's verifier takes it.
KV_SM2_PUBKEY Sm2PublicOf(const Bytes& scalar)
{
    KV_SM2_PUBKEY key = {};
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    EC_POINT* point = EC_POINT_new(group);
    BIGNUM* d = BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr);
    BIGNUM* x = BN_new();
    BIGNUM* y = BN_new();
    EXPECT_EQ(EC_POINT_mul(group, point, d, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(EC_POINT_get_affine_coordinates(group, point, x, y, nullptr), 1);
    BN_bn2binpad(x, key.X, 32);
    BN_bn2binpad(y, key.Y, 32);
    BN_free(y);
    BN_free(x);
    BN_clear_free(d);
    EC_POINT_free(point);
    EC_GROUP_free(group);
    return key;
}

TEST(Sm2Keys, AnImportedKeyPairSignsForItsOwnPublicKey)
{
    TokenRig rig(TokenConfig{});
    ASSERT_EQ(rig.Open(), KV_ERR_OK);
    ASSERT_EQ(rig.VerifyUser(), KV_ERR_OK);
    CDeviceOperator& op = *rig.op;
    ASSERT_EQ(op.CreateContainer("sm2"), KV_ERR_OK);
    ASSERT_EQ(op.GenerateKeyPair("sm2", KV_KEY_SIGNATURE, KV_ALG_SM2, nullptr), KV_ERR_OK);

    // The scalar travels as an SM2 ciphertext under the container's signature key.
    Bytes scalar(32);
    for (size_t i = 0; i < scalar.size(); ++i) scalar[i] = static_cast<uint8_t>(0x11 + i);
    BYTE alg = 0;
    KV_SM2_KEYPAIR signKey = {};
    ULONG size = sizeof signKey;
    ASSERT_EQ(op.ExportPublicKey("sm2", KV_KEY_SIGNATURE, &alg, reinterpret_cast<BYTE*>(&signKey), &size),
              KV_ERR_OK);
    BYTE blob[32 + 97] = {};
    uint32_t blobLength = 0;
    ASSERT_EQ(SM2_Encrypt(&signKey.Public, scalar.data(), 32, blob, &blobLength), KV_ERR_OK);

    CAsymKeyObject* made = nullptr;
    ASSERT_EQ(op.ImportKeyPair("sm2", KV_KEY_EXCHANGE, KV_ALG_SM2, blob, blobLength, nullptr, 0, &made),
              KV_ERR_OK);
    std::unique_ptr<CAsymKeyObject> key(made);
    EXPECT_EQ(key->GetKeyFileID(), 0x2F11);

    BYTE digest[32] = {};
    digest[31] = 0x42;
    BYTE signature[64] = {};
    ULONG signatureLength = sizeof signature;
    ASSERT_EQ(key->PrikeySign(digest, sizeof digest, signature, &signatureLength), KV_ERR_OK);
    const KV_SM2_PUBKEY expected = Sm2PublicOf(scalar);
    EXPECT_EQ(SM2_Verify(&expected, digest, signature, signatureLength), KV_ERR_OK);
}

}  // namespace
}  // namespace yent::test
