// Which of a container's two key pairs each operation takes, with one pair and with both, for RSA
// keys of both sizes on the RSA token and SM2 keys on the button token: a signature is the signature key's
// (the exchange key's when there is no signature key), a wrapped session key is unwrapped with the exchange
// key (the signature key's when there is no exchange key), each public key is exported under its own flag,
// and each certificate lands in the file of its key. OpenSSL makes the imported pairs, wraps the session keys
// and checks the signatures, up to the longest data an RSA signature carries.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "TokenRig.h"
#include "Witness.h"

namespace yent::test {
namespace {

struct KeyCase {
    const char* name;
    sim::TokenConfig config;
    ULONG rsaBits;  // 0: SM2 keys
};

std::string KeyCaseName(const ::testing::TestParamInfo<KeyCase>& info) { return info.param.name; }

const Bytes kMessage = {'w', 'h', 'i', 'c', 'h', ' ', 'k', 'e', 'y'};
const Bytes kSessionKey = {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78,
                           0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};

template <typename Blob>
Bytes BlobBytes(const Blob& blob)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&blob);
    return Bytes(bytes, bytes + sizeof blob);
}

// A certificate of that size whose DER header announces it, filled with one byte.
Bytes FakeCertificate(uint8_t fill)
{
    Bytes certificate(300, fill);
    certificate[0] = 0x30;
    certificate[1] = 0x82;
    certificate[2] = (300 - 4) >> 8;
    certificate[3] = (300 - 4) & 0xFF;
    return certificate;
}

class KeyChoice : public ::testing::TestWithParam<KeyCase> {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(rig.Login()); }
    void TearDown() override { EXPECT_EQ(dll.DisConnectDev(rig.hDev), SAR_OK); }

    bool Sm2() const { return GetParam().rsaBits == 0; }
    ULONG Bits() const { return GetParam().rsaBits; }
    ULONG ModulusLength() const { return Bits() / 8; }

    // A key pair made on the token, as the public blob the generation returned.
    Bytes Generate(HCONTAINER container)
    {
        if (Sm2()) {
            ECCPUBLICKEYBLOB key = {};
            EXPECT_EQ(dll.GenECCKeyPair(container, SGD_SM2_1, &key), SAR_OK);
            return BlobBytes(key);
        }
        RSAPUBLICKEYBLOB key = {};
        EXPECT_EQ(dll.GenRSAKeyPair(container, Bits(), &key), SAR_OK);
        EXPECT_EQ(key.BitLen, Bits());
        return BlobBytes(key);
    }

    // A key pair made by OpenSSL and imported as the exchange pair, wrapped under the signature
    // key where the import wraps; its public blob as the export fills one.
    Bytes ImportExchange(HCONTAINER container, const Bytes& signer)
    {
        if (Sm2()) {
            const Sm2Pair pair = NewSm2Pair();
            const Bytes wrapped = Sm2Wrap(*reinterpret_cast<const ECCPUBLICKEYBLOB*>(signer.data()), pair.d);
            EXPECT_FALSE(wrapped.empty());
            std::vector<BYTE> room(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + wrapped.size());
            auto* blob = reinterpret_cast<ENVELOPEDKEYBLOB*>(room.data());
            blob->Version = 0x00007E51;  // the private scalar wrapped whole
            blob->ulSymmAlgID = SGD_SMS4_ECB;
            blob->ulBits = 256;
            blob->PubKey = pair.pub;
            std::copy(wrapped.begin(), wrapped.end(),
                      room.begin() + offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob));
            EXPECT_EQ(dll.ImportECCKeyPair(container, blob), SAR_OK);
            return BlobBytes(pair.pub);
        }
        std::unique_ptr<EVP_PKEY, PkeyFree> pair(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{Bits()}));
        // RSA-1024 comes as the plain record, RSA-2048 as the block enciphered under the wrapped key.
        Bytes record =
            Bits() == 1024 ? Rsa1024KeyRecord(pair.get()) : Rsa2048KeyBlock(pair.get(), kSessionKey);
        EXPECT_FALSE(record.empty());
        Bytes wrapped = RsaWrap(*reinterpret_cast<const RSAPUBLICKEYBLOB*>(signer.data()), kSessionKey);
        EXPECT_EQ(
            dll.ImportRSAKeyPair(container, SGD_SMS4_ECB, wrapped.data(), static_cast<ULONG>(wrapped.size()),
                                 record.data(), static_cast<ULONG>(record.size())),
            SAR_OK);
        RSAPUBLICKEYBLOB key = {};
        key.AlgID = SGD_RSA;
        key.BitLen = Bits();
        BIGNUM* n = nullptr;
        EXPECT_EQ(EVP_PKEY_get_bn_param(pair.get(), OSSL_PKEY_PARAM_RSA_N, &n), 1);
        BN_bn2binpad(n, key.Modulus, static_cast<int>(ModulusLength()));
        BN_free(n);
        const uint8_t e65537[] = {0x00, 0x01, 0x00, 0x01};
        std::copy_n(e65537, 4, key.PublicExponent);
        return BlobBytes(key);
    }

    // The container's signature, and whether OpenSSL takes it as made by that public key.
    struct Signed {
        Bytes data;
        Bytes signature;
        ECCSIGNATUREBLOB sm2 = {};
    };
    Signed Sign(HCONTAINER container)
    {
        Signed made;
        if (Sm2()) {
            made.data = Digest(EVP_sm3(), kMessage);
            EXPECT_EQ(dll.ECCSignData(container, made.data.data(), 32, &made.sm2), SAR_OK);
            return made;
        }
        made.data = kSha256DigestInfo;
        const Bytes digest = Digest(EVP_sha256(), kMessage);
        made.data.insert(made.data.end(), digest.begin(), digest.end());
        made.signature.resize(ModulusLength());
        ULONG length = ModulusLength();
        EXPECT_EQ(dll.RSASignData(container, made.data.data(), static_cast<ULONG>(made.data.size()),
                                  made.signature.data(), &length),
                  SAR_OK);
        EXPECT_EQ(length, ModulusLength());
        return made;
    }
    bool MadeBy(const Signed& made, const Bytes& key) const
    {
        if (Sm2())
            return Sm2DigestSignatureValid(*reinterpret_cast<const ECCPUBLICKEYBLOB*>(key.data()), made.data,
                                           made.sm2);
        return RsaSha256SignatureValid(*reinterpret_cast<const RSAPUBLICKEYBLOB*>(key.data()), kMessage,
                                       made.signature);
    }

    Bytes Wrap(const Bytes& key) const
    {
        if (Sm2()) return Sm2Wrap(*reinterpret_cast<const ECCPUBLICKEYBLOB*>(key.data()), kSessionKey);
        return RsaWrap(*reinterpret_cast<const RSAPUBLICKEYBLOB*>(key.data()), kSessionKey);
    }

    // The public key exported under the flag, or the failure.
    using Exported = std::pair<ULONG, Bytes>;
    Exported Export(HCONTAINER container, BOOL signFlag)
    {
        Bytes blob(Sm2() ? sizeof(ECCPUBLICKEYBLOB) : sizeof(RSAPUBLICKEYBLOB), 0);
        ULONG length = static_cast<ULONG>(blob.size());
        const ULONG result = dll.ExportPublicKey(container, signFlag, blob.data(), &length);
        return {result, result == SAR_OK ? blob : Bytes{}};
    }

    TokenRig rig{GetParam().config};
    SkfDll& dll = rig.dll;
};

TEST_P(KeyChoice, EachOperationTakesItsKeyWithOnePairAndWithBoth)
{
    struct Holding {
        const char* what;
        const char* container;
        const char* stored;  // the container's name on the token
        bool signature;
        bool exchange;
    };
    // A name ending in "#2" makes a container of one certificate, whose generated pair is the
    // exchange pair; the token keeps the name without the ending.
    const Holding holdings[] = {
        {"a signature pair only", "signer", "signer", true, false},
        {"an exchange pair only", "exchanger#2", "exchanger", false, true},
        {"both pairs", "both", "both", true, true},
    };
    for (const Holding& holding : holdings) {
        SCOPED_TRACE(holding.what);
        HCONTAINER container = rig.NewContainer(holding.container);
        ASSERT_NE(container, nullptr);
        const Bytes generated = Generate(container);
        const Bytes signer = holding.signature ? generated : Bytes{};
        const Bytes exchanger = !holding.signature ? generated
                                : holding.exchange ? ImportExchange(container, generated)
                                                   : Bytes{};
        ASSERT_FALSE(HasFailure());

        // Public keys: TRUE the signature key, else the exchange key; FALSE the exchange key only.
        EXPECT_EQ(Export(container, TRUE), Exported(SAR_OK, holding.signature ? signer : exchanger));
        EXPECT_EQ(Export(container, FALSE),
                  holding.exchange ? Exported(SAR_OK, exchanger) : Exported(SAR_KEYNOTFOUNTERR, Bytes{}));

        // Signatures: the signature key's, else the exchange key's; never the other one's.
        const Signed made = Sign(container);
        const Bytes& expectedSigner = holding.signature ? signer : exchanger;
        EXPECT_TRUE(MadeBy(made, expectedSigner)) << "not made by the key that must sign";
        if (holding.signature && holding.exchange) {
            EXPECT_FALSE(MadeBy(made, exchanger)) << "made by the exchange key";
        }
        // The longest data a PKCS #1 v1.5 signature carries, the modulus less 11 bytes, is signed
        // whole; one byte more is refused.
        if (!Sm2()) {
            const ULONG longest = ModulusLength() - 11;
            Bytes data(longest + 1), signature(ModulusLength() + 1, 0xEE);
            for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
            ULONG length = static_cast<ULONG>(signature.size());
            EXPECT_EQ(dll.RSASignData(container, data.data(), longest + 1, signature.data(), &length),
                      SAR_INDATALENERR);
            length = static_cast<ULONG>(signature.size());
            ASSERT_EQ(dll.RSASignData(container, data.data(), longest, signature.data(), &length), SAR_OK);
            EXPECT_EQ(length, ModulusLength());
            EXPECT_EQ(signature.back(), 0xEE) << "the signature runs past the modulus";
            signature.pop_back();
            EXPECT_EQ(
                RsaSignedData(*reinterpret_cast<const RSAPUBLICKEYBLOB*>(expectedSigner.data()), signature),
                Bytes(data.begin(), data.begin() + longest));
        }

        // Session keys: unwrapped by the exchange key, else by the signature key.
        const Bytes& unwrapper = holding.exchange ? exchanger : signer;
        for (const Bytes* under : {&signer, &exchanger}) {
            if (under->empty()) continue;
            const bool right = *under == unwrapper;
            SCOPED_TRACE(under == &signer ? "wrapped under the signature key"
                                          : "wrapped under the exchange key");
            Bytes wrapped = Wrap(*under);
            ASSERT_FALSE(wrapped.empty());
            HANDLE hKey = nullptr;
            const ULONG result = dll.ImportSessionKey(container, SGD_SMS4_ECB, wrapped.data(),
                                                      static_cast<ULONG>(wrapped.size()), &hKey);
            if (!right) {
                EXPECT_NE(result, SAR_OK) << "unwrapped with the wrong key";
                EXPECT_EQ(hKey, nullptr);
                continue;
            }
            ASSERT_EQ(result, SAR_OK);
            ASSERT_EQ(dll.EncryptInit(hKey, BLOCKCIPHERPARAM{}), SAR_OK);
            Bytes plain(16, 0x3C), out(16);
            ULONG length = 16;
            ASSERT_EQ(dll.Encrypt(hKey, plain.data(), 16, out.data(), &length), SAR_OK);
            EXPECT_EQ(out, Sm4(false, true, kSessionKey, {}, plain));
            EXPECT_EQ(dll.CloseHandle(hKey), SAR_OK);
        }

        // Certificates: each in the file of its key, the signature's falling back to the exchange
        // key's; what lies on the token and what the export reads.
        const std::optional<uint16_t> base = rig.token->ContainerBase(holding.stored);
        ASSERT_TRUE(base.has_value());
        const auto onToken = [&](uint16_t spec) { return rig.token->Certificate(*base | spec); };
        Bytes signatureCert = FakeCertificate(0x51), exchangeCert = FakeCertificate(0xE5);
        ASSERT_EQ(dll.ImportCertificate(container, TRUE, signatureCert.data(), 300), SAR_OK);
        EXPECT_EQ(onToken(holding.signature ? 2 : 1), signatureCert);
        EXPECT_EQ(onToken(holding.signature ? 1 : 2), std::nullopt);
        EXPECT_EQ(dll.ImportCertificate(container, FALSE, exchangeCert.data(), 300),
                  holding.exchange ? SAR_OK : SAR_KEYNOTFOUNTERR);
        EXPECT_EQ(onToken(1), holding.exchange ? std::optional<Bytes>(exchangeCert) : std::nullopt);
        EXPECT_EQ(onToken(2), holding.signature ? std::optional<Bytes>(signatureCert) : std::nullopt);

        for (const BOOL signFlag : {TRUE, FALSE}) {
            SCOPED_TRACE(signFlag ? "export TRUE" : "export FALSE");
            const bool found = signFlag || holding.exchange;
            const Bytes& expected = signFlag && holding.signature ? signatureCert : exchangeCert;
            Bytes read(301, 0xEE);
            ULONG length = static_cast<ULONG>(read.size());
            ASSERT_EQ(dll.ExportCertificate(container, signFlag, read.data(), &length),
                      found ? SAR_OK : SAR_CERTNOTFOUNTERR);
            if (!found) continue;
            EXPECT_EQ(length, 300u);
            EXPECT_EQ(Bytes(read.begin(), read.begin() + 300), expected);
        }
        EXPECT_EQ(dll.CloseContainer(container), SAR_OK);
    }
}

INSTANTIATE_TEST_SUITE_P(
    BothKinds, KeyChoice,
    ::testing::Values(
        KeyCase{"Sm2KeysOnTheButtonToken", {.kind = sim::TokenKind::Sm2Sm4, .button = true}, 0},
        KeyCase{"Rsa1024KeysOnTheRsaToken", {.kind = sim::TokenKind::RsaDes, .button = false}, 1024},
        KeyCase{"Rsa2048KeysOnTheRsaToken", {.kind = sim::TokenKind::RsaDes, .button = false}, 2048}),
    KeyCaseName);

}  // namespace
}  // namespace yent::test
