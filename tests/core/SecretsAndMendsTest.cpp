// What must never show (PINs, their digests, session keys, imported keys) and how the core
// stands up to a lying token or a careless caller.
#include "CoreRig.h"

#include <functional>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "apdu/APDUChipYent.h"
#include "apdu/APDUContainer.h"
#include "apdu/APDUCrypto.h"
#include "apdu/APDUFile.h"
#include "apdu/APDUKey.h"
#include "apdu/APDUPinYent.h"
#include "core/AsymKeyObject.h"
#include "core/GMSymKeyHandle.h"
#include "core/YentOperator.h"
#include "softcrypto/SoftCrypto.h"
#include "softcrypto/SymKeyHandle.h"
#include "tests/common/FailureLines.h"

namespace yent::test {
namespace {

// Runs the device core against a simulated token that answers truthfully, lies or refuses. It
// checks that PINs, their digests and keys show in neither the frames nor the trace, that data
// which does not hold ends in a fixed error code, and that failures are traced under the right
// function and step. Tests open a TokenRig first and verify the user PIN where containers or keys
// need it. AlterReply counts replies from 0 after it is called, so it stands right before the call
// it is meant for, and marks show which commands a call sent.
Bytes Md5Of(const char* text)
{
    Bytes digest(16);
    uint32_t length = 0;
    EXPECT_EQ(Hash_Digest(reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(strlen(text)),
                          digest.data(), &length),
              KV_ERR_OK);
    return digest;
}

// Gives the UTF-16 little-endian form of ASCII text, without a terminator so that it is also found
// in the middle of longer text.
Bytes Wide(const char* text)
{
    Bytes wide;
    for (const char* p = text; *p; ++p) {
        wide.push_back(static_cast<uint8_t>(*p));
        wide.push_back(0);
    }
    return wide;
}

// The parameter is the kind of token, so the same scan covers both cipher families.
class Secrets : public ::testing::TestWithParam<TokenKind> {};

TEST_P(Secrets, NoPinDigestSessionKeyOrImportedKeyReachesTheWireOrTheTrace)
{
    TokenRig rig(TokenConfig{.kind = GetParam()});
    const TraceProvider provider;
    // Tracing starts before Open, so what the session set-up writes is scanned too.
    ASSERT_EQ(rig.bus.Trace().Enable(
                  TRACE_FLAG_TRANSLATE | TRACE_FLAG_ERROR | TRACE_FLAG_INFO | TRACE_FLAG_ENTER_LEAVE, 0),
              ERROR_SUCCESS);
    ASSERT_EQ(rig.Open(), KV_ERR_OK);
    ASSERT_EQ(rig.VerifyUser(), KV_ERR_OK);
    // The wrong PIN is one of the secrets looked for below, and this call also takes the failing
    // path through the trace. The error code carries 5 in its low bits here.
    EXPECT_EQ(rig.op->VerifyPIN(kUserPinType, "wrong-pin", 9), KV_ERR_PIN_INCORRECT | 5);
    ASSERT_EQ(rig.op->ChangePIN(kUserPinType, kUserPin, 8, "87654321", 8), KV_ERR_OK);
    // Verifying again with the new PIN sends it through both the change and the verification.
    ASSERT_EQ(rig.op->VerifyPIN(kUserPinType, "87654321", 8), KV_ERR_OK);

    const BYTE key[16] = {0xC3, 0x5A, 0x11, 0x99, 0x42, 0x7E, 0x08, 0xD1,
                          0x6B, 0x2F, 0xE4, 0x90, 0x37, 0xAC, 0x55, 0x1D};
    CGMSymKeyHandle handle(rig.context.get());
    // Setting the key on the handle brings it to the token, so this is the step in which a key in
    // the clear could show on the wire.
    ASSERT_EQ(handle.SetKey((KV_ALG_SM4 << 8) | KV_MODE_ECB, key, sizeof key), KV_ERR_OK);
    // The record hands out pointers into its keys. The copies are taken after the last operation,
    // so they hold the keys of the session as it stands.
    const Bytes sessionKey(rig.Record()->GetTransKey(), rig.Record()->GetTransKey() + 16);
    const Bytes authKey(rig.Record()->GetAuthKey(), rig.Record()->GetAuthKey() + 16);

    // Each PIN is listed in the forms it could leak in: its plain bytes, its wide text for the
    // trace and, for the two PINs that are valid, its MD5 digest.
    std::vector<std::pair<std::string, Bytes>> secrets = {
        {"user PIN", Bytes(AsBytes(kUserPin).begin(), AsBytes(kUserPin).end())},
        {"new PIN", Bytes(AsBytes("87654321").begin(), AsBytes("87654321").end())},
        {"wrong PIN", Bytes(AsBytes("wrong-pin").begin(), AsBytes("wrong-pin").end())},
        {"user PIN, wide", Wide(kUserPin)},
        {"new PIN, wide", Wide("87654321")},
        {"MD5 of the user PIN", Md5Of(kUserPin)},
        {"MD5 of the new PIN", Md5Of("87654321")},
        {"session key", sessionKey},
        {"external-authentication key", authKey},
        {"imported key", Bytes(key, key + 16)},
    };

    // Commands and replies go into one buffer, so a secret that the token echoed would be found as
    // well as one that the host sent.
    Bytes wire;
    for (const sim::FrameRecord& frame : rig.device->Frames()) {
        wire.insert(wire.end(), frame.command.begin(), frame.command.end());
        wire.insert(wire.end(), frame.reply.begin(), frame.reply.end());
    }
    Bytes trace;
    // Gathers the arguments of every trace record whatever their type, as raw bytes.
    for (const sim::TraceRecord& record : rig.bus.Trace().Records()) {
        for (const auto& arg : record.args) trace.insert(trace.end(), arg.begin(), arg.end());
    }
    // The scans see what does travel: the maker's name in the device information, step names.
    ASSERT_TRUE(Contains(wire, AsBytes("Kurv")));
    // A scan over an empty or wrongly gathered buffer would find no secret and pass. These two
    // finds show that the buffers hold real traffic.
    ASSERT_TRUE(Contains(trace, Wide("VerifyPIN_Response")));
    for (const auto& [name, bytes] : secrets) {
        EXPECT_FALSE(Contains(wire, bytes)) << name << " on the wire";
        EXPECT_FALSE(Contains(trace, bytes)) << name << " in the trace";
    }
}

// Names the runs after the token kind, since GoogleTest takes only letters, digits and underscores
// there.
INSTANTIATE_TEST_SUITE_P(BothTokens, Secrets, ::testing::Values(TokenKind::Sm2Sm4, TokenKind::RsaDes),
                         [](const auto& info) { return std::string(KindName(info.param)); });

// ---- A lying token ----

TEST(LyingToken, AContainerNameLengthIsNeverTakenBeyondItsField)
{
    TokenRig rig(TokenConfig{});
    ASSERT_EQ(rig.Open(), KV_ERR_OK);
    ASSERT_EQ(rig.VerifyUser(), KV_ERR_OK);
    ASSERT_EQ(rig.op->CreateContainer("A1"), KV_ERR_OK);
    // The listing's record claims a name of 200 bytes.
    rig.token->AlterReply(0, [](Bytes& reply) { reply[4 + 9] = 200; });
    ULONG size = 0;
    ASSERT_EQ(rig.op->EnumContainer(nullptr, &size, 0), KV_ERR_OK);
    // The name is cut to its field of 40 bytes. One byte ends the name and one ends the list,
    // which makes 42, not 202.
    EXPECT_EQ(size, 40u + 1 + 1);
    // Eight more bytes than the list needs, filled with a mark that shows any write past its end.
    std::vector<char> names(size + 8, '#');
    EXPECT_EQ(rig.op->EnumContainer(names.data(), &size, 0), KV_ERR_OK);
    EXPECT_EQ(std::string(names.data()), "A1");
    // Checked from the size the call reported, so the guard follows the list's real end.
    EXPECT_EQ(std::string(names.data() + size, 8), "########");
    // A caller's buffer shorter than the list is refused, with the size needed.
    ULONG shortSize = size - 1;
    EXPECT_EQ(rig.op->EnumContainer(names.data(), &shortSize, 0), KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(shortSize, size);
}

// A token may send fewer than the 8 header bytes: those it sent are taken, the rest read as 0,
// and the record is cached as it was read.
TEST(LyingToken, AContainerHeaderCutShortIsTakenAsFarAsItCame)
{
    TokenRig rig(TokenConfig{});
    ASSERT_EQ(rig.Open(), KV_ERR_OK);
    ASSERT_EQ(rig.VerifyUser(), KV_ERR_OK);
    ASSERT_EQ(rig.op->CreateContainer("c"), KV_ERR_OK);
    ASSERT_EQ(rig.token->Contents().containers.size(), 1u);
    // The file id as the token itself keeps it, to compare with the one read through the shortened
    // header.
    const uint16_t base = rig.token->Contents().containers[0].second;
    // The open-container reply brings 4 of its 8 header bytes, the file id the last of them, with
    // type 2 first; an exchange-key type past the cut must not show.
    rig.token->AlterReply(0, [](Bytes& reply) {
        reply[4] = 0x02;
        reply[8] = 0x11;
        reply.resize(4 + 4);
        reply[3] = 4;
    });
    // The caller names the container in the record itself, and ReadContainer fills in the rest.
    KV_CONTAINER record = {};
    record.Name[0] = 'c';
    // FALSE makes the call go to the token, where the altered reply is waiting. TRUE further down
    // allows the cached record.
    ASSERT_EQ(rig.op->ReadContainer(&record, FALSE), KV_ERR_OK);
    EXPECT_EQ(record.Header.ContainerType, 0x02);
    // The file id is put together from its two bytes and ends with the last header byte that still
    // arrived, so it must be whole.
    EXPECT_EQ(record.Header.FileIdHigh << 8 | record.Header.FileIdLow, base);
    // The token had set 0x11 in the fifth header byte, just past the cut. Reading 0 shows that
    // nothing beyond the reply's stated length was used.
    EXPECT_EQ(record.Header.ExKeyType, 0);
    EXPECT_EQ(record.Header.SignKeyType, 0);
    EXPECT_EQ(record.Header.NameLen, 1);
    const size_t exchanges = rig.token->ExchangeCount();
    KV_CONTAINER cached = {};
    cached.Name[0] = 'c';
    ASSERT_EQ(rig.op->ReadContainer(&cached, TRUE), KV_ERR_OK);
    // The whole structure is compared, so the zeros of the part that did not arrive must be cached
    // as well.
    EXPECT_EQ(std::memcmp(&cached, &record, sizeof record), 0);
    // An unchanged exchange count proves that the second read came from the cache.
    EXPECT_EQ(rig.token->ExchangeCount(), exchanges);
}

TEST(LyingToken, ACertificateReadThatBringsNothingFails)
{
    TokenRig rig(TokenConfig{});
    ASSERT_EQ(rig.Open(), KV_ERR_OK);
    ASSERT_EQ(rig.VerifyUser(), KV_ERR_OK);
    ASSERT_EQ(rig.op->CreateContainer("c"), KV_ERR_OK);
    ULONG size = 0;
    ASSERT_EQ(rig.op->EnumContainer(nullptr, &size, 0), KV_ERR_OK);
    // The first four bytes form a DER sequence header with a two-byte length: 0x0128 is 296, and
    // with the header itself that makes the 300 bytes imported.
    Bytes cert(300, 0x11);
    cert[0] = 0x30;
    cert[1] = 0x82;
    cert[2] = 0x01;
    cert[3] = 0x28;
    ASSERT_EQ(rig.op->ImportCert("c", KV_KEY_EXCHANGE, cert.data(), 300), KV_ERR_OK);

    // The header read, then a first piece answered 9000 without data.
    rig.token->AlterReply(1, [](Bytes& reply) { reply = {0x90, 0x00, 0x00, 0x00}; });
    Bytes back(300);
    ULONG length = 300;
    // A piece without data would never bring the read nearer its end, so it has to fail instead of
    // being asked for again.
    EXPECT_EQ(rig.op->ExportCert("c", KV_KEY_EXCHANGE, back.data(), &length), KV_ERR_CERT_FORMAT);
    // A header shorter than asked for is no header.
    rig.token->AlterReply(0, [](Bytes& reply) {
        // The data is cut to 8 bytes and the reply's length byte is set to match, so the reply is
        // well formed and only shorter than the request.
        reply.resize(4 + 8);
        reply[3] = 8;
    });
    // Even a size query reads the header first, so it fails too and reports 0 rather than a length
    // taken from half a header.
    EXPECT_EQ(rig.op->ExportCert("c", KV_KEY_EXCHANGE, nullptr, &length), KV_ERR_CERT_FORMAT);
    EXPECT_EQ(length, 0u);
}

// ---- A careless caller ----

TEST(CarelessCaller, FileRangesThatWrapTheOffsetAreRefusedUnsent)
{
    TokenRig rig(TokenConfig{});
    ASSERT_EQ(rig.Open(), KV_ERR_OK);
    const size_t mark = rig.Mark();
    Bytes data(32);
    ULONG length = 32;
    // 0xFFF0 + 32 is 0x10010, past the 16-bit offsets of a file, and would wrap to the file's
    // start.
    EXPECT_EQ(rig.op->WriteCosFile(0xFFF0, 0x1234, data.data(), 32), KV_ERR_DATA_LENGTH);
    // This offset alone is beyond 16 bits, and cut down it would read from 0.
    EXPECT_EQ(rig.op->ReadCosFile(0x10000, 0x1234, data.data(), &length), KV_ERR_DATA_LENGTH);
    // The tightest case: 0xFFE0 + 0x20 would end exactly at 0x10000, and 0x21 goes one byte over.
    EXPECT_EQ(rig.op->WriteCosFile(0xFFE0, 0x1234, data.data(), 0x21), KV_ERR_DATA_LENGTH);
    // The file 0x1234 was never created, but no command goes out that could find that out.
    EXPECT_EQ(rig.Mark(), mark);
}

TEST(CarelessCaller, CertificateLengthsAreCheckedBeforeTheHeaderIsRead)
{
    TokenRig rig(TokenConfig{});
    ASSERT_EQ(rig.Open(), KV_ERR_OK);
    const size_t mark = rig.Mark();
    // The length field ends at the fourth byte, so a three-byte buffer must be refused before that
    // byte is read.
    const BYTE shortCert[3] = {0x30, 0x82, 0x00};
    EXPECT_EQ(rig.op->WriteCertFile(0x2F11, shortCert, 3), KV_ERR_CERT_FORMAT);
    Bytes big(2561, 0);
    big[2] = 0x09;
    big[3] = 0xFD;  // 2557 + 4 > 2560
    // The length passed agrees with the 2561 bytes the header claims, so the buffer is not too
    // short for its own header.
    EXPECT_EQ(rig.op->WriteCertFile(0x2F11, big.data(), 2561), KV_ERR_CERT_FORMAT);
    EXPECT_EQ(rig.Mark(), mark);
}

// An RSA-1024 key pair in the token's import format: n, then d, p and q as the private part,
// then e.
KV_RSA_KEYPAIR MakeRsa1024KeyPair()
{
    // Zeroed first, because an RSA-1024 key fills only the front part of fields that are sized for
    // longer keys.
    KV_RSA_KEYPAIR pair = {};
    EVP_PKEY* key = EVP_RSA_gen(1024);
    EXPECT_NE(key, nullptr);
    // Copies one key number into a field of fixed width. BN_bn2binpad pads with zeros on the left,
    // so a number that happens to be short still lines up. OpenSSL allocates the number, and it is
    // wiped when freed.
    auto put = [&](const char* name, uint8_t* out, int length) {
        BIGNUM* bn = nullptr;
        EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1);
        EXPECT_EQ(BN_bn2binpad(bn, out, length), length);
        BN_clear_free(bn);
    };
    put(OSSL_PKEY_PARAM_RSA_N, pair.Public.Modulus, 128);
    // The exponent 65537 becomes 00 01 00 01.
    put(OSSL_PKEY_PARAM_RSA_E, pair.Public.Exponent, 4);
    // The private part is packed without gaps: d in bytes 0 to 127, p from 128 and q from 192,
    // which gives the PrivateLen of 256.
    put(OSSL_PKEY_PARAM_RSA_D, pair.Private, 128);
    put(OSSL_PKEY_PARAM_RSA_FACTOR1, pair.Private + 128, 64);
    put(OSSL_PKEY_PARAM_RSA_FACTOR2, pair.Private + 192, 64);
    pair.Public.nLen = 128;
    pair.Public.eLen = 4;
    pair.PrivateLen = 256;
    EVP_PKEY_free(key);
    return pair;
}

// Gives each test an RSA token with a verified user and an empty container named rsa, which the
// imports and key generations refer to.
class RsaKeys : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(rig.Open(), KV_ERR_OK);
        ASSERT_EQ(rig.VerifyUser(), KV_ERR_OK);
        ASSERT_EQ(rig.op->CreateContainer("rsa"), KV_ERR_OK);
    }
    TokenRig rig{TokenConfig{.kind = TokenKind::RsaDes}};
};

TEST_F(RsaKeys, AnImportedKeyPairDecryptsWhatItsPublicKeyEncrypts)
{
    const KV_RSA_KEYPAIR pair = MakeRsa1024KeyPair();
    CAsymKeyObject* made = nullptr;
    // The import takes the record as plain bytes with a length, so the structure's memory layout
    // is the format.
    const auto* bytes = reinterpret_cast<const BYTE*>(&pair);
    ASSERT_EQ(
        rig.op->ImportKeyPair("rsa", KV_KEY_EXCHANGE, KV_ALG_RSA1024, bytes, sizeof pair, nullptr, 0, &made),
        KV_ERR_OK);
    // The key object belongs to the caller, and the unique_ptr frees it also when a later check
    // ends the test.
    std::unique_ptr<CAsymKeyObject> key(made);
    const BYTE secret[20] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    BYTE cipher[128];
    ULONG cipherLength = sizeof cipher;
    ASSERT_EQ(key->Encrypt(secret, sizeof secret, cipher, &cipherLength), KV_ERR_OK);
    BYTE plain[128];
    ULONG plainLength = sizeof plain;
    ASSERT_EQ(key->Decrypt(cipher, cipherLength, plain, &plainLength), KV_ERR_OK);
    // Decrypt returns the whole 128-byte block with its padding, so the 20 secret bytes are the
    // last ones, from 108 on.
    EXPECT_EQ(Bytes(plain + 108, plain + 128), Bytes(secret, secret + 20));
}

TEST_F(RsaKeys, ImportBuffersAndLengthsThatDoNotHoldAreRefusedUnsent)
{
    KV_RSA_KEYPAIR pair = MakeRsa1024KeyPair();
    auto* bytes = reinterpret_cast<BYTE*>(&pair);
    // Taken before the first import, so the last check covers all five calls.
    const size_t mark = rig.Mark();
    // The exchange-key file id is read from the token once, then from the cache.
    EXPECT_EQ(rig.op->ImportKeyPair("rsa", KV_KEY_EXCHANGE, KV_ALG_RSA1024, bytes, sizeof pair - 1, nullptr,
                                    0, nullptr),
              KV_ERR_DATA_LENGTH);
    // Taken after the first call, which looked up the key file id. Later calls have it cached and
    // may send only their session check.
    const size_t afterFirst = rig.Mark();
    // The modulus field has 256 bytes, so a length of 257 would read past it.
    pair.Public.nLen = 257;
    EXPECT_EQ(rig.op->ImportKeyPair("rsa", KV_KEY_EXCHANGE, KV_ALG_RSA1024, bytes, sizeof pair, nullptr, 0,
                                    nullptr),
              KV_ERR_DATA_LENGTH);
    pair.Public.nLen = 256;  // 256 + 256 + 4 passes the 512-byte block
    EXPECT_EQ(rig.op->ImportKeyPair("rsa", KV_KEY_EXCHANGE, KV_ALG_RSA1024, bytes, sizeof pair, nullptr, 0,
                                    nullptr),
              KV_ERR_DATA_LENGTH);
    // For RSA-2048 the buffer is just as long as the length stated, and it is that length the
    // import must refuse.
    Bytes short2048(767);
    EXPECT_EQ(rig.op->ImportKeyPair("rsa", KV_KEY_EXCHANGE, KV_ALG_RSA2048, short2048.data(), 767, nullptr, 0,
                                    nullptr),
              KV_ERR_DATA_LENGTH);
    // The record itself is good here. Only the key's use is refused, with an error of its own.
    EXPECT_EQ(rig.op->ImportKeyPair("rsa", KV_KEY_SIGNATURE, KV_ALG_RSA1024, bytes, sizeof pair, nullptr, 0,
                                    nullptr),
              KV_ERR_KEY_TYPE);
    // Only session checks went to the token after the first lookup: no import command.
    for (const DecodedCommand& c : rig.CommandsSince(afterFirst)) EXPECT_EQ(c.ins, 0x14);
    // 0x56 is the import instruction. This range starts earlier than the one above and so takes in
    // the first call too.
    for (const DecodedCommand& c : rig.CommandsSince(mark)) EXPECT_NE(c.ins, 0x56);
}

// The import block's checks are the import's own: their lines name it.
TEST_F(RsaKeys, ImportLengthFailuresNameTheImport)
{
    KV_RSA_KEYPAIR pair = MakeRsa1024KeyPair();
    auto* bytes = reinterpret_cast<BYTE*>(&pair);
    // Must outlive the calls whose lines are collected.
    const TraceProvider provider;
    ASSERT_EQ(rig.bus.Trace().Enable(TRACE_FLAG_ERROR | TRACE_FLAG_INFO, 0), ERROR_SUCCESS);
    // Reads the shared pair when it is called, so a change made by a case's set-up is what the
    // import sees.
    const auto import = [&](ULONG length) {
        return rig.op->ImportKeyPair("rsa", KV_KEY_EXCHANGE, KV_ALG_RSA1024, bytes, length, nullptr, 0,
                                     nullptr);
    };
    // Each case gives a description, an optional set-up, the failing call and the lines expected
    // from it. The second set-up leaves the bad length in the pair, so a case that needs a good
    // pair has to come before it.
    const FailureCase cases[] = {
        {"a record one byte short",
         nullptr,
         [&] { return import(sizeof pair - 1); },
         {{"CDeviceOperator::ImportKeyPair", "CHECK ulKeyLen", "core/DeviceOperatorKeys.cpp",
           "ulKeyLen < sizeof(KV_RSA_KEYPAIR)"}}},
        {"a modulus longer than its field",
         [&] { pair.Public.nLen = 257; },
         [&] { return import(sizeof pair); },
         {{"CDeviceOperator::ImportKeyPair", "CHECK key pair lengths", "core/DeviceOperatorKeys.cpp"}}},
    };
    // The pick leaves out lines written by the CAPDU classes, so only the operator's own lines are
    // compared.
    ExpectFailureLines(rig.bus, cases, Pick{"CAPDU", false});
}

TEST_F(RsaKeys, ShortDigestsArePaddedWhateverTheirFirstBytes)
{
    CAsymKeyObject* made = nullptr;
    // The private key stays on the token, so the signatures below can only be checked with the
    // exported public key.
    ASSERT_EQ(rig.op->GenerateKeyPair("rsa", KV_KEY_SIGNATURE, KV_ALG_RSA1024, &made), KV_ERR_OK);
    std::unique_ptr<CAsymKeyObject> key(made);
    BYTE alg = 0;
    KV_RSA_KEYPAIR pub = {};
    // The size goes in as the room in the record.
    ULONG size = sizeof pub;
    ASSERT_EQ(rig.op->ExportPublicKey("rsa", KV_KEY_SIGNATURE, &alg, reinterpret_cast<BYTE*>(&pub), &size),
              KV_ERR_OK);
    // Applies the public key to a signature, which brings back the block that was signed, padding
    // included.
    auto openedBlock = [&](const BYTE* signature) {
        Bytes block(128);
        uint32_t length = 128;
        EXPECT_EQ(RSA_PublicEncrypt(block.data(), &length, signature, 128, &pub.Public), KV_ERR_OK);
        return block;
    };

    // 35 bytes that happen to begin 00 01: padded like any other digest.
    Bytes digest(35, 0x77);
    digest[0] = 0x00;
    digest[1] = 0x01;
    BYTE signature[128];
    ULONG length = sizeof signature;
    ASSERT_EQ(key->PrikeySign(digest.data(), 35, signature, &length), KV_ERR_OK);
    // The block is 00 01, then FF bytes, a zero and the digest. With 35 bytes the digest starts at
    // 93 and the zero is at 92, leaving 90 bytes of FF.
    Bytes expected(128, 0xFF);
    expected[0] = 0x00;
    expected[1] = 0x01;
    expected[128 - 36] = 0x00;
    std::copy(digest.begin(), digest.end(), expected.end() - 35);
    // A digest taken for a ready block because of its first two bytes would have lost its padding
    // here.
    EXPECT_EQ(openedBlock(signature), expected);

    // A whole block of the modulus length is signed as it is.
    length = sizeof signature;
    // The same block passed in whole must give the same result, so it was not padded a second
    // time.
    ASSERT_EQ(key->PrikeySign(expected.data(), 128, signature, &length), KV_ERR_OK);
    EXPECT_EQ(openedBlock(signature), expected);

    // The length is both room and result, so it is set back before each call.
    length = sizeof signature;
    // 127 bytes are neither a whole block nor short enough to pad, since padding takes at least 11
    // of the 128.
    EXPECT_EQ(key->PrikeySign(expected.data(), 127, signature, &length), KV_ERR_DATA_LENGTH);

    // A whole block that is not a signature block never reaches the raw private operation, which
    // would decrypt it.
    Bytes cipherBlock(expected);
    // Type 02 marks an encryption block, where a signature block has 01.
    cipherBlock[1] = 0x02;
    const size_t mark = rig.Mark();
    length = sizeof signature;
    EXPECT_EQ(key->PrikeySign(cipherBlock.data(), 128, signature, &length), KV_ERR_DATA_LENGTH);
    // 0x57 is the instruction of the private operation. Other commands, such as a session check,
    // may still go out.
    for (const DecodedCommand& c : rig.CommandsSince(mark)) EXPECT_NE(c.ins, 0x57);
}

TEST_F(RsaKeys, ShortDataIsEncryptedWithPaddingWhateverItsFirstBytes)
{
    CAsymKeyObject* made = nullptr;
    ASSERT_EQ(rig.op->GenerateKeyPair("rsa", KV_KEY_EXCHANGE, KV_ALG_RSA1024, &made), KV_ERR_OK);
    std::unique_ptr<CAsymKeyObject> key(made);
    Bytes data(20, 0x33);
    // The data starts like an encryption block. Only its length of 20 tells that it is not one.
    data[0] = 0x00;
    data[1] = 0x02;
    BYTE cipher[128];
    ULONG cipherLength = sizeof cipher;
    ASSERT_EQ(key->Encrypt(data.data(), 20, cipher, &cipherLength), KV_ERR_OK);
    BYTE plain[128];
    ULONG plainLength = sizeof plain;
    ASSERT_EQ(key->Decrypt(cipher, cipherLength, plain, &plainLength), KV_ERR_OK);
    EXPECT_EQ(plain[1], 0x02);
    // The zero before the data sits at 107, so the 20 bytes follow from 108 and the random padding
    // lies in front.
    EXPECT_EQ(plain[128 - 21], 0x00);
    EXPECT_EQ(Bytes(plain + 108, plain + 128), data);

    // A whole block of the modulus length gets the raw operation and comes back as it was.
    Bytes block(plain, plain + 128);
    cipherLength = sizeof cipher;
    ASSERT_EQ(key->Encrypt(block.data(), 128, cipher, &cipherLength), KV_ERR_OK);
    plainLength = sizeof plain;
    ASSERT_EQ(key->Decrypt(cipher, cipherLength, plain, &plainLength), KV_ERR_OK);
    // A second layer of padding would not fit in 128 bytes, so equality shows that the block went
    // through unpadded.
    EXPECT_EQ(Bytes(plain, plain + 128), block);
    cipherLength = sizeof cipher;
    // 128 - 11 leaves 117 bytes for data, so 118 is the first length that is too long.
    EXPECT_EQ(key->Encrypt(block.data(), 118, cipher, &cipherLength), KV_ERR_DATA_LENGTH);
    // A whole block of another type is data, too long to be padded.
    block[1] = 0x01;
    cipherLength = sizeof cipher;
    EXPECT_EQ(key->Encrypt(block.data(), 128, cipher, &cipherLength), KV_ERR_DATA_LENGTH);
}

// ---- Device names ----

TEST(DeviceName, TakenFromThePathByDriverType)
{
    // A null name means that the name itself is not compared. An empty one only fills the field of
    // a refused path.
    struct Case {
        const char* path;
        DRV_TYPE type;
        HRESULT result;  // of the name step; success cases fail later at the link, which is absent
        const char* name;
    };
    // Kept in variables because the table below stores only their character pointers. "Global\" is
    // 7 characters, so with the terminator 120 more make 128 and 121 make 129.
    const std::string tooLong = sim::IssuedHidPath(std::string(121, 'n'));
    const std::string longest = sim::IssuedHidPath(std::string(120, 'n'));
    // The pairs show the markers each driver type needs. For HID the text between the lower-case
    // pid part and the ending &0000 is the name, so PID_ or &0001 is refused. Mass storage needs
    // the closing GUID mark. A CCID reader name is taken whole.
    const Case cases[] = {
        {"\\\\?\\hid#vid_aaaa&pid_bbbb#7&2f1e3d4c&0&0000#{guid}", DRV_TYPE_HID, KV_ERR_OK, "7&2f1e3d4c&0"},
        {"\\\\?\\hid#vid_aaaa&PID_bbbb#7&2f1e3d4c&0&0000#{guid}", DRV_TYPE_HID, KV_ERR_DEVICE_NAME, ""},
        {"\\\\?\\hid#vid_aaaa&pid_bbbb#7&2f1e3d4c&0&0001#{guid}", DRV_TYPE_HID, KV_ERR_DEVICE_NAME, ""},
        {"\\\\?\\usbstor#disk&ven_k&prod_t&rev_1.00#8&1a2b&0#{guid}", DRV_TYPE_MASS_STORAGE, KV_ERR_OK,
         "8&1a2b&0"},
        {"\\\\?\\usbstor#disk&ven_k&prod_t&rev_1.00#8&1a2b&0", DRV_TYPE_MASS_STORAGE, KV_ERR_DEVICE_NAME, ""},
        {"\\\\?\\usb#vid_aaaa&pid_bbbb#SN123#{guid}", DRV_TYPE_WINUSB, KV_ERR_OK, "SN123"},
        {"Kurv Reader 0", DRV_TYPE_CCID, KV_ERR_OK, "Kurv Reader 0"},
        {"\\\\?\\hid#vid_aaaa&pid_bbbb#7&2f1e3d4c&0&0000#{guid}", 4, KV_ERR_DEVICE_FAIL, ""},
        {longest.c_str(), DRV_TYPE_HID, KV_ERR_OK, nullptr},
        // "Global\" and 121 characters do not fit the mutex name.
        {tooLong.c_str(), DRV_TYPE_HID, KV_ERR_DEVICE_NAME, nullptr},
    };
    sim::Bus bus;  // no device plugged: every open that gets as far as the link fails there
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // A new context for each case, so no name is left over from the one before.
        CYentContext context;
        const HRESULT result = context.Open(c.path, c.type);
        if (c.result == KV_ERR_OK) {
            // The open still fails at the link, so success of the name step can only be seen from
            // the code not being one of its two.
            EXPECT_NE(result, KV_ERR_DEVICE_NAME);
            EXPECT_NE(result, KV_ERR_DEVICE_FAIL);
            if (c.name) {
                // The name must be kept although the open as a whole failed.
                EXPECT_STREQ(context.GetDeviceName(), c.name);
            }
        } else {
            EXPECT_EQ(result, c.result);
        }
    }
}

// ---- Failure lines ----

// A failure writes one line in each function the failure passes through, under the function's
// own name, never under a helper's; the helpers of two operations that share a body included.
TEST(FailureLines, NameTheOperationAndItsStepOncePerFailure)
{
    TokenRig rig(TokenConfig{});
    ASSERT_EQ(rig.Open(), KV_ERR_OK);
    ASSERT_EQ(rig.VerifyUser(), KV_ERR_OK);  // a session stands: its check sends one command
    const TraceProvider provider;
    // Enabled after the set-up, so the records start with the first failing case.
    ASSERT_EQ(rig.bus.Trace().Enable(TRACE_FLAG_ERROR | TRACE_FLAG_INFO, 0), ERROR_SUCCESS);

    const uint8_t key[24] = {};
    const uint8_t data[32] = {};
    uint8_t out[64];
    uint32_t outLength = 0;
    SYMKEY_CTX* ctx = nullptr;
    BYTE buffer[64] = {};
    ULONG length = 0;
    // A second operator on the same context. It shares the session that the rig's own operator set
    // up.
    CYentOperator yent(rig.context.get());
    const BYTE iv[16] = {};
    // Declared outside the cases because a set-up creates the handle and the call that follows
    // uses it.
    std::unique_ptr<CGMSymKeyHandle> onToken;
    // An on-token decryption that holds five bytes of a block.
    const auto holdFiveBytes = [&] {
        CGMSymKeyHandle* handle = nullptr;
        ASSERT_EQ(
            CGMSymKeyHandle::Initialize(&handle, rig.context.get(), key, KV_CRYPT_DECRYPT, KV_MODE_CBC, iv),
            KV_ERR_OK);
        // Replaces the handle of an earlier case, so each set-up starts with exactly five held
        // bytes.
        onToken.reset(handle);
        uint32_t held = sizeof out;
        // Five bytes are less than a block, so they are held and nothing is decrypted yet.
        ASSERT_EQ(onToken->Update(data, 5, out, &held), KV_ERR_OK);
    };
    const auto refuseNextCommand = [&] {
        // A reply is two status bytes and two length bytes. This one is an error status with no
        // data.
        rig.token->AlterReply(0, [](Bytes& reply) { reply = {0x6A, 0x82, 0, 0}; });
    };
    // The token's authentication key no longer matches the maker's signature over it.
    const auto breakAuthKeySignature = [&] {
        // Byte 4 is the first data byte after the reply's header. One flipped bit there is enough
        // for the signature check to fail.
        rig.token->AlterReply(0, [](Bytes& reply) { reply[4] ^= 0x01; });
    };
    // Rows list the lines in the order they are written, from the innermost function outwards. The
    // optional fourth field quotes the source line meant. The fifth names the shared body in which
    // the step stands when the line carries the name of the public method. All cases run on one
    // token and one session, so a set-up must arm only what its own call uses up.
    const FailureCase cases[] = {
        {"encrypting init with an identifier of no host cipher",
         nullptr,
         [&] { return SymEncryptInit(nullptr, key, &ctx, KV_ALG_SM1, KV_MODE_CBC); },
         {{"SymEncryptInit", "CHECK algId", "softcrypto/SymCipher.cpp"}}},
        {"decrypting init without a key",
         nullptr,
         [&] { return SymDecryptInit(nullptr, nullptr, &ctx, KV_ALG_SM4, KV_MODE_CBC); },
         {{"SymDecryptInit", "CHECK key", "softcrypto/SymCipher.cpp"}}},
        {"one-shot encryption under SM1",
         nullptr,
         [&] { return CSymKeyHandle::Encrypt(KV_ALG_SM1, key, data, 16, out, &outLength); },
         {{"SymEncryptInit", "CHECK algId", "softcrypto/SymCipher.cpp"},
          {"CSymKeyHandle::Encrypt", "StartCipher", "softcrypto/SymKeyHandle.cpp", {}, "HRESULT OneShot("}}},
        {"one-shot decryption of a broken block",
         nullptr,
         [&] { return CSymKeyHandle::Decrypt(KV_ALG_SM4, key, data, 31, out, &outLength); },
         {{"SymKeyFinal", "final", "softcrypto/SymCipher.cpp"},
          {"CSymKeyHandle::Decrypt", "SymKeyFinal", "softcrypto/SymKeyHandle.cpp",
           "KV_STEP(\"SymKeyFinal\", SymKeyFinal(ctx, work.data() + leading, &closing));"}}},
        {"one-shot decryption without input",
         nullptr,
         [&] { return CSymKeyHandle::Decrypt(KV_ALG_SM4, key, nullptr, 16, out, &outLength); },
         {{"CSymKeyHandle::Decrypt", "CHECK in", "softcrypto/SymKeyHandle.cpp"}}},
        {"unblocking with an unknown flag",
         nullptr,
         [&] { return rig.op->UnlockPIN(4, buffer, &length); },
         {{"CDeviceOperator::UnlockPIN", "CHECK byUnlockFlag", "core/DeviceOperatorPin.cpp"}}},
        {"reset without a buffer",
         nullptr,
         [&] { return rig.op->InitTokenUser(KV_PIN_FLAG_ANSWER, nullptr, &length); },
         {{"CDeviceOperator::InitTokenUser", "CHECK pbyResetBuf", "core/DeviceOperatorPin.cpp"}}},
        {"reset with an unknown flag",
         nullptr,
         [&] { return rig.op->InitTokenUser(0, buffer, &length); },
         {{"CDeviceOperator::InitTokenUser", "CHECK byResetFlag", "core/DeviceOperatorPin.cpp"}}},
        {"label refused by the token",
         refuseNextCommand,
         [&] {
             // Set inside the call, because the cases share this variable and leave their own
             // result in it.
             length = sizeof buffer;
             return rig.op->GetTokenLabel(reinterpret_cast<char*>(buffer), &length);
         },
         {{"CDeviceOperator::GetTokenLabel", "GetAPDUChip()->GetTokenLabel",
           "core/DeviceOperatorToken.cpp"}}},
        {"serial number into too little room",
         nullptr,
         [&] {
             // Room for one byte is too little for the serial number, and the refusal is the
             // operator's own check, not the token's.
             length = 1;
             return rig.op->GetTokenSN(reinterpret_cast<char*>(buffer), &length);
         },
         {{"CDeviceOperator::GetTokenSN", "CHECK *pnSNLen", "core/DeviceOperatorToken.cpp"}}},
        {"session set-up with a forged authentication key",
         breakAuthKeySignature,
         [&] { return rig.context->SetSessionKey(TRUE); },
         {{"SM2_Verify", "_SM2_verify_ex", "softcrypto/PublicKey.cpp"},
          {"CDeviceContext::SetSessionKey", "SM2_Verify", "core/DeviceContextSession.cpp"}}},
        {"session set-up with the token's key cut short",
         [&] {
             // Cuts the reply to 10 data bytes with a matching length, so the status is good and
             // only the key is too short.
             rig.token->AlterReply(0, [](Bytes& reply) {
                 reply.resize(4 + 10);
                 reply[3] = 10;
             });
         },
         [&] { return rig.context->SetSessionKey(TRUE); },
         {{"CDeviceContext::SetSessionKey", "ExportAuthKey", "core/DeviceContextSession.cpp",
           "KV_STEP(\"ExportAuthKey\", m_pApduChip->ExportAuthKey(KV_ALG_SM4, authKey, signature));"}}},
        {"device information refused at the first use",
         refuseNextCommand,
         [&] { return rig.op->Initialize(KV_INIT_SKIP_EXTERNAL_AUTH); },
         {{"CDeviceOperator::GetDeviceInfo", "GetAPDUChip()->GetDevInfo", "core/DeviceOperator.cpp"},
          {"CDeviceOperator::Initialize", "GetDeviceInfo", "core/DeviceOperatorAuth.cpp"}}},
        {"public key of a key object's encryption refused",
         refuseNextCommand,
         [&] {
             CAsymKeyObject* made = nullptr;
             // Making the key object must send nothing, or it would use up the refusal that is
             // meant for the export inside Encrypt.
             EXPECT_EQ(rig.op->NewAsymKey(KV_ALG_SM2, 0x0101, &made), KV_ERR_OK);
             const std::unique_ptr<CAsymKeyObject> sm2(made);
             BYTE cipher[16 + SM2_CIPHER_OVERHEAD];
             ULONG cipherLength = sizeof cipher;
             // If no object was made, E_POINTER is returned and the case fails on its lines
             // instead of crashing.
             return sm2 ? sm2->Encrypt(data, 16, cipher, &cipherLength) : E_POINTER;
         },
         {{"CSM2DevObj::Encrypt", "GetAPDUKey()->ExportPublicKey", "core/AsymKeyObject.cpp"}}},
        {"button-token challenge refused",
         refuseNextCommand,
         [&] { return yent.VerifyPIN(kUserPinType, kUserPin, BYTE{sizeof kUserPin - 1}); },
         {{"CYentOperator::VerifyPIN", "GetChallengeCode", "core/YentOperator.cpp"}}},
        {"on-token decryption ended inside a block",
         holdFiveBytes,
         [&] {
             outLength = sizeof out;
             // Five held bytes are neither an empty stream nor a whole block, so Final refuses
             // them on the host.
             return onToken->Final(out, &outLength);
         },
         {{"CGMSymKeyHandle::Final", "CHECK m_nFinalLen", "core/GMSymKeyHandle.cpp",
           "KV_FAIL_IF(held != 0 && held != kBlock, \"CHECK m_nFinalLen\", KV_ERR_DATA_LENGTH);"}}},
        {"on-token decryption piece refused",
         [&] {
             // The order matters: starting the handle sends commands of its own, and a refusal
             // armed before them would hit the wrong one.
             holdFiveBytes();
             refuseNextCommand();
         },
         [&] {
             outLength = sizeof out;
             // 5 held bytes and 27 new ones make two whole blocks, so at least one piece is sent
             // and meets the refusal.
             return onToken->Update(data, 27, out, &outLength);
         },
         {{"CGMSymKeyHandle::Update", "SymDecryptUpdate", "core/GMSymKeyHandle.cpp"}}},
        {"PIN answer under a challenge key of zeros",
         [&] {
             // The session check goes first; the challenge's key closes the second reply.
             rig.token->AlterSecureReply(1, [](Bytes& body) {
                 // The key takes the last bytes of the body, and the size check keeps the fill
                 // within a reply that is shorter. A modulus of zero then makes the RSA operation
                 // fail on the host.
                 if (body.size() >= APDU_CHALLENGE_KEY_LEN) {
                     std::fill(body.end() - APDU_CHALLENGE_KEY_LEN, body.end(), 0);
                 }
             });
         },
         [&] { return rig.op->VerifyPIN(kUserPinType, kUserPin, sizeof kUserPin - 1); },
         {{"RSA_PublicEncrypt", "RSA_eay_public_decrypt", "softcrypto/PublicKey.cpp"},
          {"RSA_Encrypt", "RSA_PublicEncrypt", "softcrypto/PublicKey.cpp",
           "KV_FAIL_IF(hr != KV_ERR_OK, \"RSA_PublicEncrypt\", SOFT_ERR_OPERATION);"},
          {"CDeviceOperator::VerifyPIN", "RSA_Encrypt", "core/PinAnswer.cpp"}}},
        {"PIN operation refused by the token",
         nullptr,
         [&] { return yent.VerifyPIN(kUserPinType, "wrong-pin", size_t{9}, nullptr); },
         {{"CDeviceOperator::VerifyPIN", "VerifyPIN_Response", "core/DeviceOperatorPin.cpp"},
          {"CYentOperator::VerifyPIN", "PIN operation", "core/YentOperator.cpp"}}},
        {"opening with a driver type of no name rule",
         nullptr,
         [&] {
             // A context of its own, so the failing open leaves the rig's session alone for the
             // cases after it.
             CYentContext context;
             return context.Open(rig.path.c_str(), static_cast<DRV_TYPE>(4));
         },
         {{"CDeviceContext::Open", "CHECK enumDrvType", "core/DeviceContext.cpp"}}},
        {"opening a path without the name's end marker",
         nullptr,
         [&] {
             CYentContext context;
             return context.Open("\\\\?\\hid#vid_aaaa&pid_bbbb#7&2f1e3d4c&0&0001#{guid}", DRV_TYPE_HID);
         },
         {{"CDeviceContext::Open", "CHECK device name markers", "core/DeviceContext.cpp"}}},
    };
    ExpectFailureLines(rig.bus, cases, Pick{"CAPDU", false});

    // Closing twice: the second close finds no link, under the close's own name.
    CYentContext closing;
    ASSERT_EQ(closing.Open(rig.path.c_str(), DRV_TYPE_HID), KV_ERR_OK);
    ASSERT_EQ(closing.Close(), KV_ERR_OK);
    ASSERT_EQ(closing.CreateDevMutex(), KV_ERR_OK);
    // Drops the lines of the cases above, so that only the second close is compared.
    rig.bus.Trace().ClearRecords();
    EXPECT_EQ(closing.Close(), KV_ERR_NO_CONTEXT);
    ExpectFailureLines(rig.bus, Pick{"CAPDU", false},
                       {{"CDeviceContext::Close", "CHECK link", "core/DeviceContext.cpp"}});
}

// A token command writes its failure line under the command method's own name and the step of
// the command's shape, once, also when the steps are those of a body several commands share;
// a command that another given command carries out names that one as its step.
TEST(FailureLines, NameTheTokenCommandAndItsStepOncePerFailure)
{
    TokenRig rig(TokenConfig{});
    ASSERT_EQ(rig.Open(), KV_ERR_OK);
    ASSERT_EQ(rig.VerifyUser(), KV_ERR_OK);
    const TraceProvider provider;
    ASSERT_EQ(rig.bus.Trace().Enable(TRACE_FLAG_ERROR | TRACE_FLAG_INFO, 0), ERROR_SUCCESS);

    CAPDUChip& chip = *rig.context->GetAPDUChip();
    CAPDUPin& pin = *rig.context->GetAPDUPin();
    // The button token's PIN commands have forms that the base class lacks, so the cast must
    // succeed for the cases that use them.
    auto* const pinYent = dynamic_cast<CAPDUPinYent*>(&pin);
    ASSERT_NE(pinYent, nullptr);
    CAPDUContainer& container = *rig.context->GetAPDUContainer();
    CAPDUFile& file = *rig.context->GetAPDUFile();
    CAPDUKey& key = *rig.context->GetAPDUKey();
    CAPDUCrypto& crypto = *rig.context->GetAPDUCrypto();
    // A real code, so that calls which should fail at a later check get past the one for the code.
    const BYTE* const code = rig.Record()->GetAuthCode();

    BYTE buffer[512] = {};
    BYTE second[256] = {};
    ULONG length = 0;
    KV_SM2_PUBKEY sm2Key{};
    // One character more than a record can hold.
    const std::string longName(APDU_CONTAINER_NAME_MAX + 1, 'n');
    constexpr uint8_t kDecrypting = 0;  // any direction but encryption
    constexpr uint16_t kSm4Cbc = KV_ALG_SM4 << 8 | KV_MODE_CBC;
    const auto refuseNextCommand = [&] {
        rig.token->AlterReply(0, [](Bytes& reply) { reply = {0x6A, 0x82, 0, 0}; });
    };
    // The next reply is a success that brings one data byte, whatever was asked for.
    const auto cutNextReply = [&] {
        rig.token->AlterReply(0, [](Bytes& reply) { reply = {0x90, 0x00, 0, 1, 0x5A}; });
    };
    // The next reply is a success that brings n data bytes, whatever was asked for.
    const auto answerWith = [&](uint16_t n) {
        // Returns the set-up instead of running it. n is captured by value because the set-up runs
        // after answerWith has returned.
        return [&rig, n] {
            rig.token->AlterReply(0, [n](Bytes& reply) {
                // The length is written high byte first. For 17 bytes the header is 90 00 00 11.
                reply = {0x90, 0x00, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
                // The reply is grown to match the stated length, so only the amount of data is
                // wrong for the command.
                reply.resize(APDU_RECV_HEADER_LEN + n, 0x5A);
            });
        };
    };
    // The two lines that any refused command leaves: the status check in the common send, then the
    // command method that called it.
    const auto refused = [&](const char* method) {
        return std::vector<Row>{{"CAPDU::SendAPDUCmd", "CheckSW1SW2", "apdu/APDU.cpp"},
                                {method, "SendAPDUCmd", "apdu/APDU.cpp"}};
    };
    // Unlike the operator's cases, these look at the CAPDU lines themselves. Cases without a
    // set-up must fail on a check of the arguments, before anything is sent.
    const FailureCase cases[] = {
        {"label refused by the token", refuseNextCommand,
         [&] {
             length = sizeof buffer;
             return chip.GetTokenLabel(buffer, &length);
         },
         refused("CAPDUChip::GetTokenLabel")},
        {"file size cut short",
         cutNextReply,
         [&] {
             // The room is ample, so the failure comes from the single byte the token answers
             // with.
             length = sizeof buffer;
             return file.GetFileInfo(1, APDU_FILE_INFO_SIZE, buffer, &length);
         },
         {{"CAPDUFile::GetFileInfo", "CHECK reply shortest", "apdu/APDU.cpp"}}},
        {"serial number without a length",
         nullptr,
         [&] { return chip.GetTokenSN(buffer, nullptr); },
         {{"CAPDUChip::GetTokenSN", "CHECK pulLength", "apdu/APDUChip.cpp"}}},
        {"flash read without a buffer",
         nullptr,
         [&] { return chip.ReadFlash(0, nullptr); },
         {{"CAPDUChipYent::ReadFlash",
           "CHECK pbyOut",
           "apdu/APDUChip.cpp",
           {},
           "HRESULT CAPDUChip::ReadFlashWith("}}},
        {"flash write refused", refuseNextCommand, [&] { return chip.WriteFlash(0, buffer); },
         refused("CAPDUChipYent::WriteFlash")},
        {"challenge refused: the request names the challenge command it is",
         refuseNextCommand,
         [&] { return pin.VerifyPIN_Request(buffer, second); },
         {{"CAPDU::SendAPDUCmd", "CheckSW1SW2", "apdu/APDU.cpp"},
          {"CAPDUPin::GetChallengeCode", "SendAPDUCmd", "apdu/APDU.cpp"},
          {"CAPDUPin::VerifyPIN_Request", "GetChallengeCode", "apdu/APDUPin.cpp",
           "KV_STEP(\"GetChallengeCode\", GetChallengeCode(APDU_INS_VERIFY_PIN, pbyChallenge, pbyKey));"}}},
        {"button-token challenge without a challenge buffer",
         nullptr,
         [&] { return pinYent->GetChallengeCode(APDU_INS_VERIFY_PIN, kUserPinType, nullptr, second); },
         {{"CAPDUPinYent::GetChallengeCode",
           "CHECK pbyChallenge",
           "apdu/APDUPin.cpp",
           {},
           "HRESULT CAPDUPin::ChallengeWith("}}},
        {"button-token answer without an answer",
         nullptr,
         [&] { return pinYent->ChangePIN_Response(nullptr, 16); },
         {{"CAPDUPinYent::ChangePIN_Response", "CHECK pbyAnswer", "apdu/APDUPin.cpp"}}},
        {"unblocking answer without an answer",
         nullptr,
         [&] { return pin.UnlockPIN_Response(0, nullptr, 16); },
         {{"CAPDUPin::ResetResponse", "CHECK pbyAnswer", "apdu/APDUPin.cpp"},
          {"CAPDUPin::UnlockPIN_Response", "ResetResponse", "apdu/APDUPin.cpp",
           "KV_STEP(\"ResetResponse\", ResetResponse(APDU_INS_UNLOCK_PIN, byP2, pbyAnswer, ulLength));"}}},
        {"container name longer than a record",
         nullptr,
         [&] { return container.CreateContainer(code, longName.c_str()); },
         {{"CAPDUContainer::CreateContainer", "CHECK szName length", "apdu/APDUContainer.cpp"}}},
        {"container opening refused", refuseNextCommand,
         [&] {
             length = sizeof buffer;
             return container.OpenContainer("c", buffer, &length);
         },
         refused("CAPDUContainer::OpenContainer")},
        {"file information refused", refuseNextCommand,
         [&] {
             length = sizeof buffer;
             return file.GetFileInfo(1, APDU_FILE_INFO_SIZE, buffer, &length);
         },
         refused("CAPDUFile::GetFileInfo")},
        {"key-pair blob longer than its command",
         nullptr,
         [&] { return key.ImportSm2KeyPair(code, 1, buffer, sizeof buffer); },
         {{"CAPDUKey::ImportSm2KeyPair", "CHECK data length", "apdu/APDU.cpp",
           "KV_FAIL_IF(!data.Ok(), \"CHECK data length\", KV_ERR_DATA_LENGTH);"}}},
        {"public key cut short",
         cutNextReply,
         [&] { return key.ExportPublicKey(1, KV_ALG_SM2, &sm2Key); },
         {{"CAPDUKey::ExportPublicKey", "CHECK reply shortest", "apdu/APDU.cpp"}}},
        {"key generation without a code",
         nullptr,
         [&] { return key.GenSm2KeyPair(nullptr, 1); },
         {{"CAPDUKey::GenSm2KeyPair",
           "CHECK pbyAuthCode",
           "apdu/APDUKey.cpp",
           {},
           "HRESULT CAPDUKey::Authorised("}}},
        {"decrypting start without a vector",
         nullptr,
         [&] { return crypto.SymDecryptInit(kDecrypting, kSm4Cbc, nullptr); },
         {{"CAPDUCrypto::SymDecryptInit", "CHECK pbyIV", "apdu/APDUCrypto.cpp"}}},
        {"encrypting start refused", refuseNextCommand,
         [&] { return crypto.SymEncryptInit(APDU_SYM_ENCRYPT, kSm4Cbc, second); },
         refused("CAPDUCrypto::SymEncryptInit")},
        {"cipher step longer than the token answers",
         nullptr,
         [&] {
             // One byte over the most that a step may carry. The check looks at the length alone,
             // whatever the room.
             length = sizeof buffer;
             return crypto.SymEncryptUpdate(APDU_SYM_ENCRYPT, buffer, APDU_SYM_DATA_MAX + 1, second, &length);
         },
         {{"CAPDUCrypto::SymEncryptUpdate", "CHECK input length", "apdu/APDUCrypto.cpp"}}},
        {"cipher step answered with more bytes than it was sent",
         answerWith(17),
         [&] {
             // 16 bytes in can give at most 16 out, so a 17-byte answer is refused although the
             // buffer could take it.
             length = sizeof buffer;
             return crypto.SymEncryptUpdate(APDU_SYM_ENCRYPT, buffer, 16, second, &length);
         },
         {{"CAPDUCrypto::SymEncryptUpdate", "CHECK reply longest", "apdu/APDU.cpp"}}},
        {"cipher step into less room than its input",
         nullptr,
         [&] {
             // The answer to 16 bytes would need 16, so the lack of room is known before the
             // command is sent.
             length = 15;
             return crypto.SymEncryptUpdate(APDU_SYM_ENCRYPT, buffer, 16, second, &length);
         },
         {{"CAPDUCrypto::SymEncryptUpdate", "CHECK room for the shortest reply", "apdu/APDU.cpp"}}},
        {"label longer than the caller's room",
         answerWith(8),
         [&] {
             // A label's length is known only from the reply, so this check comes after the
             // exchange and not before it.
             length = 4;
             return chip.GetTokenLabel(buffer, &length);
         },
         {{"CAPDUChip::GetTokenLabel", "CHECK reply room", "apdu/APDU.cpp"}}},
        {"signature without a code",
         nullptr,
         [&] {
             // The digest and its length are good, so only the null code can be the reason for the
             // refusal.
             length = sizeof buffer;
             return crypto.SM2SignDigest(nullptr, 1, second, 32, buffer, &length);
         },
         {{"CAPDUCrypto::SM2SignDigest",
           "CHECK pbyAuthCode",
           "apdu/APDUCrypto.cpp",
           {},
           "HRESULT CAPDUCrypto::PrivateKeyCommand("}}},
        {"digest refused", refuseNextCommand,
         [&] {
             length = sizeof buffer;
             return crypto.HashFinal(buffer, &length);
         },
         refused("CAPDUCrypto::HashFinal")},
    };
    // No pick is given here, so all lines of a failure count, including those of the common send.
    ExpectFailureLines(rig.bus, cases);

    // A secure command without a session key: the data field's own check, under the exchange's
    // name; then each given command once.
    CDeviceInfo record;
    CAPDUPin unkeyed(&record);
    rig.bus.Trace().ClearRecords();
    EXPECT_EQ(unkeyed.CheckSessionKey(), KV_ERR_SECURITY_MODE);
    // An empty list of cases compares what is already recorded: the failed send, the status
    // command built on it and the session check that called that.
    ExpectFailureLines(rig.bus, {},
                       {{"CAPDU::SendAPDUCmd", "CHECK security mode", "apdu/APDU.cpp"},
                        {"CAPDUPin::GetPINStatus", "SendAPDUCmd", "apdu/APDU.cpp"},
                        {"CAPDUPin::CheckSessionKey", "GetPINStatus", "apdu/APDUPin.cpp"}});
}

}  // namespace
}  // namespace yent::test
