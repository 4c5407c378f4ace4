// Drives the simulated token frame by frame through a small host written with OpenSSL.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "TestHost.h"
#include "TokenBytes.h"
#include "common/IssuerValues.h"

namespace yent::sim::test {
namespace {

constexpr uint16_t kOk = 0x9000;
constexpr uint16_t kSignKey = 0x2F12;
constexpr uint16_t kExchangeKey = 0x2F11;
const std::string kUser = "12345678";
const std::string kAdmin = "admin1234";

std::vector<uint8_t> Concat(std::span<const uint8_t> a, std::span<const uint8_t> b)
{
    std::vector<uint8_t> out(a.begin(), a.end());
    Append(out, b);
    return out;
}

std::vector<uint8_t> RandomBytes(size_t count)
{
    std::vector<uint8_t> out(count);
    RAND_bytes(out.data(), static_cast<int>(count));
    return out;
}

std::vector<uint8_t> Evp(const EVP_CIPHER* cipher, bool encrypt, std::span<const uint8_t> key,
                         std::span<const uint8_t> iv, std::span<const uint8_t> data)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> out(data.size() + 32);
    int written = 0;
    int tail = 0;
    EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &written, data.data(), static_cast<int>(data.size()));
    EVP_CipherFinal_ex(ctx, out.data() + written, &tail);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(written + tail));
    return out;
}

std::vector<uint8_t> BnParam(EVP_PKEY* key, const char* name, size_t size)
{
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    std::vector<uint8_t> out(size);
    BN_bn2binpad(bn, out.data(), static_cast<int>(size));
    BN_clear_free(bn);
    return out;
}

// A 16-byte key wrapped under an SM2 key in the order of key imports: 04 || C1 || C3 || C2.
std::vector<uint8_t> WrapC1C3C2(EVP_PKEY* key, std::span<const uint8_t> plain)
{
    const auto wrapped = Sm2Encrypt(key, plain);  // 04 || C1 || C2 || C3
    std::vector<uint8_t> reordered(wrapped.begin(), wrapped.begin() + 65);
    Append(reordered, std::span(wrapped).last(32));
    Append(reordered, std::span(wrapped).subspan(65, plain.size()));
    return reordered;
}

// A token opened and authenticated, with a session, the user PIN verified and one container.
struct Ready {
    explicit Ready(TokenConfig config = {}) : token(std::move(config)), host(token)
    {
        EXPECT_EQ(host.Open(), kOk);
        EXPECT_EQ(host.StartSession(), kOk);
        EXPECT_EQ(host.VerifyPin(kUserPin, kUser), kOk);
        EXPECT_EQ(host.Secure(0x40, 0, 0,
                              Concat(host.CodeOnly(), Concat(std::vector<uint8_t>{0, 0}, Bytes("c1"))), 0)
                      .sw,
                  kOk);
    }
    Reply GenerateSm2(uint16_t keyId) { return host.Secure(0x70, 0, 0, host.Authorised(keyId), 0); }
    Reply Sign(uint16_t keyId, std::span<const uint8_t> digest)
    {
        return host.Secure(0x73, 0, 0, Concat(host.Authorised(keyId), digest), 64);
    }
    std::vector<uint8_t> Public(uint16_t keyId, uint16_t le)
    {
        std::vector<uint8_t> data{0, 0};
        AppendBE16(data, keyId);
        return host.Plain(0x88, 0, 0, data, le).data;
    }

    KurvToken token;
    TestHost host;
};

TEST(TokenCipherTest, Sm4MatchesTheStandardVectorAndPaddingAddsABlock)
{
    const auto key = Hex("0123456789abcdeffedcba9876543210");
    const auto cipher = TokenCipher::CbcEncrypt(kAlgSm4, key, key);
    ASSERT_TRUE(cipher);
    ASSERT_EQ(cipher->size(), 32u);
    EXPECT_EQ(std::vector<uint8_t>(cipher->begin(), cipher->begin() + 16),
              Hex("681edf34d206965e86b3e94f536e4246"));
    EXPECT_EQ(TokenCipher::CbcEncrypt(kAlg3Des2Key, key, RandomBytes(12))->size(), 16u);
    EXPECT_EQ(TokenCipher::CbcDecrypt(kAlgSm4, key, *cipher), key);
}

class EachKind : public ::testing::TestWithParam<TokenKind> {};

TEST_P(EachKind, OpensAuthenticatesAndRunsASession)
{
    KurvToken token(TokenConfig{.kind = GetParam()});
    TestHost host(token);
    ASSERT_EQ(host.Open(), kOk);
    const bool sm2 = GetParam() == TokenKind::Sm2Sm4;

    const Reply info = host.Plain(0x04, 0, 0, {}, 288);
    ASSERT_EQ(info.data.size(), 288u);
    EXPECT_EQ(std::vector<uint8_t>(info.data.begin() + 212, info.data.begin() + 216),
              (std::vector<uint8_t>{0, 0, static_cast<uint8_t>(sm2 ? 19 : 3), 0}));
    EXPECT_EQ(info.data[234], 0x7F);
    EXPECT_EQ(info.data[235], 0x00);

    // The external-authentication key is the CBC encipherment of MD5(chip serial number) under
    // the master key, cut to 16 bytes: worked out here without padding, apart from the token.
    const auto digest = TokenDigest::Md5(token.ChipSerial());
    const auto expected = Evp(sm2 ? EVP_sm4_cbc() : EVP_des_ede_cbc(), true, provisioned::kMasterKey,
                              std::vector<uint8_t>(16, 0), digest);
    const auto authKey = host.ExternalAuthKey();
    EXPECT_EQ(std::vector<uint8_t>(authKey.begin(), authKey.end()), expected);

    ASSERT_EQ(host.StartSession(), kOk);
    EXPECT_TRUE(host.MakerSignatureValid());
    const auto decoded = token.Decoded();
    ASSERT_EQ(decoded.back().ins, 0x0A);
    EXPECT_EQ(decoded.back().data.size(), sm2 ? 129u : 128u);

    const uint16_t first = static_cast<uint16_t>((host.SessionKey()[0] << 8) | host.SessionKey()[1]);
    EXPECT_EQ(host.Counter(), first);
    const Reply status = host.Secure(0x14, 0, kUserPin, std::vector<uint8_t>{0, 0}, 4);
    EXPECT_EQ(status.sw, kOk);
    EXPECT_EQ(status.data, (std::vector<uint8_t>{6, 6, 1, 0}));
    EXPECT_EQ(host.Counter(), static_cast<uint16_t>(first + 1));
    EXPECT_EQ(host.Secure(0x14, 0, kAdminPin, std::vector<uint8_t>{0, 0}, 4).sw, kOk);
}

TEST_P(EachKind, ABadMakerSignatureShowsAndNoSessionKeyIsSent)
{
    KurvToken token(TokenConfig{.kind = GetParam(), .badMakerSignature = true});
    TestHost host(token);
    ASSERT_EQ(host.Open(), kOk);
    EXPECT_NE(host.StartSession(), kOk);
    EXPECT_FALSE(host.MakerSignatureValid());
    for (const auto& command : token.Decoded()) EXPECT_NE(command.ins, 0x0A);
}

TEST_P(EachKind, ContainersKeysAndSignatures)
{
    Ready ready(TokenConfig{.kind = GetParam()});
    auto& host = ready.host;
    const auto name = Concat(std::vector<uint8_t>{0, 0}, Bytes("c1"));
    EXPECT_EQ(host.Secure(0x40, 0, 0, Concat(host.CodeOnly(), name), 0).sw, 0x6A89);
    EXPECT_EQ(host.Secure(0x40, 0, 0, Concat(std::vector<uint8_t>(16, 0), name), 0).sw, 0x6982);

    const Reply list = host.Plain(0x46, 1, 1, std::vector<uint8_t>{0, 0}, 256);
    ASSERT_EQ(list.data.size(), 50u);
    EXPECT_EQ(std::vector<uint8_t>(list.data.begin(), list.data.begin() + 12),
              Hex("00002f100000000000026331"));

    // SM2: generated on the token, signature checked by OpenSSL with the exported key.
    ASSERT_EQ(ready.GenerateSm2(kSignKey).sw, kOk);
    const auto xy = ready.Public(kSignKey, 64);
    ASSERT_EQ(xy.size(), 64u);
    Pkey sm2 = Sm2PublicKey(xy);
    auto digest = RandomBytes(32);
    const Reply signature = ready.Sign(kSignKey, digest);
    ASSERT_EQ(signature.sw, kOk);
    EXPECT_TRUE(Sm2VerifyDigest(sm2.get(), digest, signature.data));
    digest[0] ^= 1;
    EXPECT_FALSE(Sm2VerifyDigest(sm2.get(), digest, signature.data));

    // RSA-1024: the raw private operation undone by the public one.
    ASSERT_EQ(host.Secure(0x54, 1, 0, Concat(host.Authorised(kExchangeKey), Hex("00010001")), 0).sw, kOk);
    const auto rsaPublic = ready.Public(kExchangeKey, 132);
    ASSERT_EQ(rsaPublic.size(), 132u);
    Pkey rsa = RsaPublicKey(std::span(rsaPublic).first(128), std::span(rsaPublic).subspan(128));
    std::vector<uint8_t> block(128, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block[128 - 33] = 0x00;
    const Reply raw = host.Secure(0x57, 0, 0, Concat(host.Authorised(kExchangeKey), block), 128);
    ASSERT_EQ(raw.sw, kOk);
    EXPECT_EQ(RsaPublicRaw(rsa.get(), raw.data), block);

    const Reply header = host.Plain(0x4A, 0, 0, Bytes("c1"), 8);
    EXPECT_EQ(header.data, Hex("02002f1001001100"));
    EXPECT_EQ(ready.Sign(0x2F22, digest).sw, 0xF20D);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EachKind, ::testing::Values(TokenKind::Sm2Sm4, TokenKind::RsaDes));

TEST(KurvTokenTest, MalformedFramesAreRefusedWithAStatusOnly)
{
    struct Case {
        const char* frame;
        uint16_t sw;
    };
    const Case cases[] = {
        {"b00400", 0x6700},                // shorter than the header
        {"b004000000020120aa", 0x6700},    // length field says 2, one byte follows
        {"0004000000000120", 0x6E00},      // unknown class
        {"b099000000000000", 0x6D00},      // unknown instruction
        {"b004090000000120", 0x6A86},      // unknown P1
        {"b004000000000010", 0x6700},      // Le below the 288 bytes of device information
        {"b0400000000200000000", 0x6982},  // a protected command sent in the clear
        {"b4140000001000040102030405060708090a0b0c0d0e0f10", 0xF526},  // secure without a session
        {"b03ab100000a00000000a000000000020102", 0x6982},  // file write from an unauthenticated host
    };
    KurvToken token;
    TestHost host(token);
    for (const Case& c : cases) {
        const auto reply = host.Exchange(Hex(c.frame));
        ASSERT_EQ(reply.size(), 4u) << c.frame;
        EXPECT_EQ((reply[0] << 8) | reply[1], c.sw) << c.frame;
    }
}

TEST(KurvTokenTest, TestHooksAlterRepliesAndDropState)
{
    Ready ready;
    auto& token = ready.token;
    auto& host = ready.host;
    const auto status = [&] { return host.Secure(0x14, 0, kUserPin, std::vector<uint8_t>{0, 0}, 4); };
    token.AlterReply(1, [](std::vector<uint8_t>& reply) { reply.resize(2); });
    EXPECT_EQ(status().frameSize, 20u);  // status, length, one enciphered block of 8 + 8 bytes
    EXPECT_EQ(status().frameSize, 2u);   // the second exchange from now
    EXPECT_EQ(token.ExchangeCount(), token.Decoded().size());

    token.DropSession();
    EXPECT_EQ(status().sw, 0xF526);
    ASSERT_EQ(host.StartSession(), kOk);
    EXPECT_EQ(status().sw, kOk);
    // Without power the token forgets the host's authentication, the session and the PIN.
    token.PowerCycle();
    EXPECT_FALSE(token.HasSession());
    EXPECT_EQ(host.StartSession(), 0x6982);
    ASSERT_EQ(host.Open(), kOk);
    ASSERT_EQ(host.StartSession(), kOk);
    EXPECT_EQ(host.Secure(0x70, 0, 0, host.Authorised(kSignKey), 0).sw, 0x6982);
}

TEST(KurvTokenTest, AnAlteredEnvelopeStillDeciphersAndAPlainReplyDropsTheFault)
{
    Ready ready;
    auto& token = ready.token;
    auto& host = ready.host;
    const auto status = [&] { return host.Secure(0x14, 0, kUserPin, std::vector<uint8_t>{0, 0}, 4); };
    const Reply clean = status();
    ASSERT_EQ(clean.data.size(), 4u);
    token.AlterSecureReply(0, [](std::vector<uint8_t>& body) {
        body[3] = 9;  // the length claims more than the data
        body.push_back(0xEE);
    });
    const Reply altered = status();
    EXPECT_EQ(altered.sw, kOk);
    EXPECT_EQ(altered.data, Concat(clean.data, std::vector<uint8_t>{0xEE})) << "the envelope deciphers";
    // A fault for a plain exchange goes with it and does not wait for the next secure reply.
    token.AlterSecureReply(0, [](std::vector<uint8_t>& body) { body.clear(); });
    EXPECT_EQ(host.Plain(0x50, 0, 0, {}, 8).data.size(), 8u);
    EXPECT_EQ(status().data, clean.data);
}

TEST(KurvTokenTest, ARestoredStateUndoesChangesAndKeepsTheSession)
{
    Ready ready;
    auto& token = ready.token;
    auto& host = ready.host;
    ASSERT_EQ(ready.GenerateSm2(kSignKey).sw, kOk);
    const auto key = token.PublicKey(kSignKey);
    const auto saved = token.Save();
    const uint16_t counter = host.Counter();

    ASSERT_EQ(ready.GenerateSm2(kExchangeKey).sw, kOk);
    ASSERT_EQ(ready.GenerateSm2(kSignKey).sw, kOk);
    token.PowerCycle();  // forgets the authentication, the session and the PIN verification

    token.Restore(*saved);
    EXPECT_EQ(token.ContainerNames(), std::vector<std::string>{"c1"});
    EXPECT_EQ(token.PublicKey(kSignKey), key);
    EXPECT_TRUE(token.PublicKey(kExchangeKey).empty());
    EXPECT_TRUE(token.HasSession());
    // The session, its counter and the PIN verification are those of the saved moment.
    host.SetCounter(counter);
    const std::vector<uint8_t> digest(32, 0x5A);
    const Reply signature = ready.Sign(kSignKey, digest);
    ASSERT_EQ(signature.sw, kOk);
    EXPECT_TRUE(Sm2VerifyDigest(Sm2PublicKey(key).get(), digest, signature.data));
}

TEST(KurvTokenTest, AStaleCounterOrABadCryptogramEndsTheSession)
{
    Ready ready;
    auto& host = ready.host;
    const uint16_t used = host.Counter();
    ASSERT_EQ(host.Secure(0x14, 0, kUserPin, std::vector<uint8_t>{0, 0}, 4).sw, kOk);
    host.SetCounter(used);  // a replayed command
    const Reply replay = host.Secure(0x14, 0, kUserPin, std::vector<uint8_t>{0, 0}, 4);
    EXPECT_EQ(replay.sw, 0xF526);
    EXPECT_EQ(replay.frameSize, 4u);
    EXPECT_FALSE(ready.token.HasSession());

    ASSERT_EQ(host.StartSession(), kOk);
    auto frame = Hex("b414000100100004");
    Append(frame, RandomBytes(16));
    const auto reply = host.Exchange(frame);
    ASSERT_EQ(reply.size(), 4u);
    EXPECT_TRUE((reply[0] << 8 | reply[1]) == 0xF525 || (reply[0] << 8 | reply[1]) == 0xF526);
    EXPECT_FALSE(ready.token.HasSession());

    // A host that failed external authentication cannot install a session key.
    KurvToken other;
    TestHost stranger(other);
    ASSERT_EQ(stranger.Plain(0x10, 0, 0, {}, 16).sw, kOk);
    EXPECT_EQ(stranger.Plain(0x10, 1, 0, RandomBytes(32), 0).sw, 0x6300);
    EXPECT_EQ(stranger.Plain(0x0A, 0, 0, RandomBytes(129), 0).sw, 0x6982);
}

TEST(KurvTokenTest, WrongPinsCountDownLockAndTheAdministratorUnblocks)
{
    KurvToken token;
    TestHost host(token);
    ASSERT_EQ(host.Open(), kOk);
    ASSERT_EQ(host.StartSession(), kOk);
    EXPECT_EQ(host.VerifyPin(kUserPin, "wrong"), 0x63C5);
    EXPECT_EQ(host.VerifyPin(kUserPin, kUser), kOk);  // a right PIN restores the tries
    EXPECT_EQ(token.TriesLeft(kUserPin), 6);
    for (uint16_t left = 5; left != 0xFFFF; --left)
        EXPECT_EQ(host.VerifyPin(kUserPin, "wrong"), 0x63C0 | left);
    EXPECT_EQ(host.VerifyPin(kUserPin, kUser), 0x6983);
    EXPECT_EQ(host.Secure(0x14, 0, kUserPin, std::vector<uint8_t>{0, 0}, 4).data,
              (std::vector<uint8_t>{6, 0, 1, 0}));

    // Unblocking: MD5(MD5(administrator PIN) || challenge), bare (P2 1) or wrapped (P2 0).
    const auto answer = [&](const std::string& admin, uint8_t p2) {
        std::array<uint8_t, 16> challenge{};
        Pkey key;
        EXPECT_EQ(host.Challenge(0x1A, 0, challenge, key), kOk);
        auto digest = TokenDigest::Md5(Concat(TokenDigest::Md5(Bytes(admin)), challenge));
        if (p2 == 0) digest = RsaEncrypt(key.get(), digest);
        return host.Secure(0x1A, 1, p2, Concat(std::vector<uint8_t>{0, 0}, digest), 0).sw;
    };
    EXPECT_EQ(answer("not the admin", 1), 0x63C5);
    EXPECT_EQ(answer(kAdmin, 0), kOk);
    EXPECT_EQ(token.TriesLeft(kAdminPin), 6);
    EXPECT_EQ(token.TriesLeft(kUserPin), 6);
    EXPECT_EQ(host.VerifyPin(kUserPin, kUser), kOk);
    // An answer without a challenge before it is refused.
    EXPECT_EQ(host.Secure(0x1A, 1, 1, Concat(std::vector<uint8_t>{0, 0}, RandomBytes(16)), 0).sw, 0x6985);
}

TEST(KurvTokenTest, ChangingThePinEndsTheAuthorisation)
{
    Ready ready;
    auto& host = ready.host;
    const auto oldCode = host.CodeOnly();
    ASSERT_EQ(host.ChangePin(kUserPin, kUser, "n3w-pin"), kOk);
    const auto create = Concat(oldCode, Concat(std::vector<uint8_t>{0, 0}, Bytes("c2")));
    EXPECT_EQ(host.Secure(0x40, 0, 0, create, 0).sw, 0x6982);
    EXPECT_EQ(host.VerifyPin(kUserPin, kUser), 0x63C5);
    EXPECT_EQ(host.VerifyPin(kUserPin, "n3w-pin"), kOk);
    EXPECT_EQ(host.Secure(0x14, 0, kUserPin, std::vector<uint8_t>{0, 0}, 4).data,
              (std::vector<uint8_t>{6, 6, 0, 0}));
    EXPECT_EQ(host.ChangePin(kUserPin, "not it", "x1"), 0x63C5);
}

TEST(KurvTokenTest, AButtonTokenWaitsForItsTouch)
{
    Ready ready(TokenConfig{.button = true});
    auto& token = ready.token;
    ASSERT_EQ(ready.GenerateSm2(kSignKey).sw, kOk);
    Pkey key = Sm2PublicKey(ready.Public(kSignKey, 64));
    const auto digest = RandomBytes(32);

    EXPECT_EQ(ready.Sign(kSignKey, digest).sw, 0xF321);
    EXPECT_TRUE(token.WaitingForButton());
    EXPECT_EQ(ready.Sign(kSignKey, digest).sw, 0xF321);
    token.PressButton();
    const Reply signature = ready.Sign(kSignKey, digest);
    ASSERT_EQ(signature.sw, kOk);
    EXPECT_TRUE(Sm2VerifyDigest(key.get(), digest, signature.data));
    EXPECT_FALSE(token.WaitingForButton());

    // The host's user-PIN status query ends a wait; a touch then confirms nothing.
    EXPECT_EQ(ready.Sign(kSignKey, digest).sw, 0xF321);
    EXPECT_EQ(ready.host.Secure(0x14, 0, kUserPin, std::vector<uint8_t>{0, 0}, 4).sw, kOk);
    EXPECT_FALSE(token.WaitingForButton());
    token.PressButton();
    EXPECT_EQ(ready.Sign(kSignKey, digest).sw, 0xF321);

    const struct {
        ButtonMode mode;
        unsigned polls;
        std::vector<uint16_t> statuses;
    } modes[] = {
        {ButtonMode::AutoPress, 2, {0xF321, 0xF321, kOk}},
        {ButtonMode::Timeout, 1, {0xF321, 0xF323}},
        {ButtonMode::Cancel, 0, {0xF322}},
    };
    for (const auto& m : modes) {
        ready.host.Secure(0x14, 0, kUserPin, std::vector<uint8_t>{0, 0}, 4);
        token.SetButtonMode(m.mode, m.polls);
        for (uint16_t expected : m.statuses)
            EXPECT_EQ(ready.Sign(kSignKey, digest).sw, expected) << static_cast<int>(m.mode);
        EXPECT_FALSE(token.WaitingForButton());
    }

    // A user-PIN change on a button token needs the touch too; the PIN type travels in P2 of
    // the challenge request.
    token.SetButtonMode(ButtonMode::AutoPress, 1);
    EXPECT_EQ(ready.host.ChangePin(kUserPin, kUser, "n3w-pin"), 0xF321);
    EXPECT_EQ(ready.host.ChangePin(kUserPin, kUser, "n3w-pin"), kOk);
}

TEST(KurvTokenTest, FilesCertificatesAndFlash)
{
    Ready ready;
    auto& host = ready.host;
    EXPECT_EQ(ready.token.File(0xD000), std::vector<uint8_t>(592, 0));
    ASSERT_EQ(host.Plain(0x30, 0, 0, Hex("0000a0000400"), 0).sw, kOk);
    EXPECT_EQ(host.Plain(0x30, 0, 0, Hex("0000a0000400"), 0).sw, 0x6A89);
    EXPECT_EQ(host.Plain(0x36, 0, 0, Hex("0000a000"), 2).data, Hex("0400"));
    EXPECT_EQ(host.Plain(0x38, 0, 0, Hex("0000a0000000"), 16).data, std::vector<uint8_t>(16, 0xFF));

    const auto piece = [&](uint8_t flags, uint16_t offset, std::span<const uint8_t> bytes) {
        std::vector<uint8_t> data = Hex("0000a000");
        AppendBE16(data, offset);
        AppendBE16(data, static_cast<uint16_t>(bytes.size()));
        Append(data, bytes);
        return host.Plain(0x3A, flags, 0, data, 0).sw;
    };
    const auto content = RandomBytes(300);
    EXPECT_EQ(piece(0xA0, 0, std::span(content).first(16)), 0x6985);  // no first piece before it
    EXPECT_EQ(piece(0xA1, 16, std::span(content).first(256)), kOk);
    EXPECT_EQ(piece(0xB0, 300, std::span(content).subspan(256)), 0x6985);  // a gap
    EXPECT_EQ(piece(0xA1, 16, std::span(content).first(256)), kOk);
    EXPECT_EQ(piece(0xB0, 272, std::span(content).subspan(256)), kOk);
    EXPECT_EQ(piece(0xB1, 1000, content), 0x6700);                       // more than one piece holds
    EXPECT_EQ(piece(0xB1, 1000, std::span(content).first(25)), 0x6B00);  // past the end
    const auto file = ready.token.File(0xA000);
    ASSERT_TRUE(file);
    EXPECT_TRUE(std::equal(content.begin(), content.end(), file->begin() + 16));
    ASSERT_EQ(host.Plain(0x32, 0, 0, Hex("0000a000"), 0).sw, kOk);
    EXPECT_EQ(host.Plain(0x38, 0, 0, Hex("0000a0000000"), 16).sw, 0xF102);

    // A certificate in two pieces, read back in pieces.
    auto cert = RandomBytes(400);
    cert[0] = 0x30;
    const auto write = [&](uint8_t flags, uint16_t offset, std::span<const uint8_t> bytes) {
        std::vector<uint8_t> data = host.Authorised(kSignKey);
        AppendBE16(data, offset);
        AppendBE16(data, static_cast<uint16_t>(bytes.size()));
        Append(data, bytes);
        return host.Secure(0x4C, flags, 0, data, 0).sw;
    };
    EXPECT_EQ(write(0xA1, 0, std::span(cert).first(256)), kOk);
    EXPECT_EQ(write(0xB0, 256, std::span(cert).subspan(256)), kOk);
    EXPECT_EQ(host.Plain(0x4E, 0, 0, Hex("00002f120000"), 16).data,
              std::vector<uint8_t>(cert.begin(), cert.begin() + 16));
    EXPECT_EQ(host.Plain(0x4E, 0, 0, Hex("00002f120100"), 256).data,
              std::vector<uint8_t>(cert.begin() + 256, cert.end()));
    EXPECT_EQ(host.Plain(0x4E, 0, 0, Hex("00002f110000"), 16).sw, 0xF20C);
    EXPECT_EQ(host.Plain(0x4A, 0, 0, Bytes("c1"), 8).data[7], 1);  // signature certificate flag

    // Flash: one page written, read back inside a larger read of erased flash.
    const auto page = RandomBytes(256);
    ASSERT_EQ(host.Plain(0xE9, 0, 0, Concat(Hex("00000200"), page), 0).sw, kOk);
    const Reply flash = host.Plain(0xEA, 0, 0, Hex("00000200"), 2048);
    ASSERT_EQ(flash.data.size(), 2048u);
    EXPECT_TRUE(std::equal(page.begin(), page.end(), flash.data.begin()));
    EXPECT_EQ(flash.data[256], 0xFF);
}

TEST(KurvTokenTest, OnTokenCipherAndHash)
{
    Ready ready;
    auto& host = ready.host;
    const auto key = RandomBytes(16);
    const auto iv = RandomBytes(16);
    ASSERT_EQ(host.Secure(0xA2, 0, 0, Concat(Hex("0000000013020010"), key), 0).sw, kOk);
    const auto start = [&](uint8_t ins, const char* word) {
        return host
            .Plain(ins, 0, 0,
                   Concat(Concat(Hex("00000000"), Hex(word)),
                          Concat(Concat(Hex("0010"), iv), std::vector<uint8_t>(8, 0))),
                   0)
            .sw;
    };
    const auto plain = RandomBytes(48);
    ASSERT_EQ(start(0xA4, "1302"), kOk);
    const Reply update = host.Plain(0xA8, 0, 0, Concat(Hex("00000000"), std::span(plain).first(32)), 128);
    const Reply final = host.Plain(0xAA, 0, 0, Concat(Hex("00000000"), std::span(plain).subspan(32)), 128);
    EXPECT_EQ(Concat(update.data, final.data), Evp(EVP_sm4_cbc(), true, key, iv, plain));
    EXPECT_EQ(host.Plain(0xA8, 0, 0, Hex("00000000"), 128).sw, 0x6985);  // the run has ended

    ASSERT_EQ(start(0xAC, "1302"), kOk);
    const auto cipher = Concat(update.data, final.data);
    EXPECT_EQ(host.Plain(0xB2, 0, 0, Concat(Hex("00000000"), cipher), 128).data, plain);
    EXPECT_EQ(start(0xA4, "1301"), 0xF20D);  // no key for SM4 in ECB

    // A session key unwrapped with the container's SM2 key (04 || C1 || C3 || C2) serves too.
    ASSERT_EQ(ready.GenerateSm2(kSignKey).sw, kOk);
    Pkey sm2 = Sm2PublicKey(ready.Public(kSignKey, 64));
    const auto sessionKey = RandomBytes(16);
    ASSERT_EQ(
        host.Secure(0xA0, 0, 0, Concat(host.Authorised(kSignKey), WrapC1C3C2(sm2.get(), sessionKey)), 0).sw,
        kOk);
    ASSERT_EQ(start(0xA4, "1001"), kOk);
    const auto block = RandomBytes(16);
    EXPECT_EQ(host.Plain(0xAA, 0, 0, Concat(Hex("00000000"), block), 128).data,
              Evp(EVP_aes_128_ecb(), true, sessionKey, {}, block));

    ASSERT_EQ(host.Plain(0xB6, 0, 18, {}, 0).sw, kOk);
    ASSERT_EQ(host.Plain(0xB6, 0, 0, Bytes("abc"), 0).sw, kOk);
    EXPECT_EQ(host.Plain(0xB6, 0, 0, {}, 64).data,
              Hex("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"));
}

TEST(KurvTokenTest, KeyPairImports)
{
    Ready ready;
    auto& host = ready.host;
    // RSA-1024 in the token's block layout n || d || p || q || e, zero-filled to 512 bytes.
    Pkey rsa(EVP_RSA_gen(1024));
    std::vector<uint8_t> block = BnParam(rsa.get(), OSSL_PKEY_PARAM_RSA_N, 128);
    Append(block, BnParam(rsa.get(), OSSL_PKEY_PARAM_RSA_D, 128));
    Append(block, BnParam(rsa.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, 64));
    Append(block, BnParam(rsa.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, 64));
    Append(block, BnParam(rsa.get(), OSSL_PKEY_PARAM_RSA_E, 4));
    block.resize(512, 0);
    const auto prefix = host.Authorised(kExchangeKey);
    ASSERT_EQ(host.Secure(0x56, 0, 0, Concat(prefix, std::span(block).first(256)), 0).sw, kOk);
    ASSERT_EQ(host.Secure(0x56, 0, 1, Concat(prefix, std::span(block).subspan(256)), 0).sw, kOk);
    ASSERT_EQ(host.Secure(0x56, 1, 0, Concat(prefix, Hex("01")), 0).sw, kOk);
    EXPECT_EQ(ready.Public(kExchangeKey, 132),
              Concat(std::span(block).first(128), std::span(block).subspan(384, 4)));
    // A damaged private part is refused.
    block[200] ^= 1;
    ASSERT_EQ(host.Secure(0x56, 0, 0, Concat(prefix, std::span(block).first(256)), 0).sw, kOk);
    ASSERT_EQ(host.Secure(0x56, 0, 1, Concat(prefix, std::span(block).subspan(256)), 0).sw, kOk);
    EXPECT_EQ(host.Secure(0x56, 1, 0, Concat(prefix, Hex("01")), 0).sw, 0x6A80);

    // SM2 in the 04-form: the private scalar under the container's signature key.
    EXPECT_EQ(host.Secure(0x72, 0, 0, Concat(prefix, RandomBytes(129)), 0).sw, 0xF20D);
    ASSERT_EQ(ready.GenerateSm2(kSignKey).sw, kOk);
    Pkey signKey = Sm2PublicKey(ready.Public(kSignKey, 64));
    const auto imported = TokenKey::GenerateSm2();
    const auto d = BnParam(imported->Get(), OSSL_PKEY_PARAM_PRIV_KEY, 32);
    ASSERT_EQ(host.Secure(0x72, 0, 0, Concat(prefix, Sm2Encrypt(signKey.get(), d)), 0).sw, kOk);
    EXPECT_EQ(ready.Public(kExchangeKey, 64), imported->PublicBlob());
}

TEST(KurvTokenTest, EnvelopedImports)
{
    Ready ready;
    auto& host = ready.host;
    ASSERT_EQ(ready.GenerateSm2(kSignKey).sw, kOk);
    Pkey signKey = Sm2PublicKey(ready.Public(kSignKey, 64));
    const auto prefix = host.Authorised(kExchangeKey);

    // SM2, enveloped: a symmetric key wrapped under the signature key, the scalar under it.
    const auto imported = TokenKey::GenerateSm2();
    const auto xy = imported->PublicBlob();
    const auto symKey = RandomBytes(16);
    const auto wrapped = Sm2Encrypt(signKey.get(), symKey);  // 04 || x1 || y1 || C2 (16) || C3
    std::vector<uint8_t> blob = Hex("000202000000040100000100");
    Append(blob, std::span(wrapped).subspan(1, 64));
    Append(blob, std::span(wrapped).last(32));
    Append(blob, Hex("00000010"));
    Append(blob, std::span(wrapped).subspan(65, 16));
    Append(blob, Hex("00000100"));
    Append(blob, xy);
    Append(blob, Hex("00000020"));
    Append(blob,
           Evp(EVP_sm4_ecb(), true, symKey, {}, BnParam(imported->Get(), OSSL_PKEY_PARAM_PRIV_KEY, 32)));
    ASSERT_EQ(blob.size(), 232u);
    auto wrongKey = blob;
    wrongKey[blob.size() - 100] ^= 1;  // a public key that does not belong to the scalar
    EXPECT_EQ(host.Secure(0x72, 0, 0, Concat(prefix, wrongKey), 0).sw, 0x6A80);
    ASSERT_EQ(host.Secure(0x72, 0, 0, Concat(prefix, blob), 0).sw, kOk);
    EXPECT_EQ(ready.Public(kExchangeKey, 64), xy);

    // RSA-2048 under a wrapped key: n || d || p || q enciphered with SM4 in ECB, closing flag 1.
    Pkey rsa(EVP_RSA_gen(2048));
    std::vector<uint8_t> block = BnParam(rsa.get(), OSSL_PKEY_PARAM_RSA_N, 256);
    Append(block, BnParam(rsa.get(), OSSL_PKEY_PARAM_RSA_D, 256));
    Append(block, BnParam(rsa.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, 128));
    Append(block, BnParam(rsa.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, 128));
    const auto blockKey = RandomBytes(16);
    const auto sealed = Evp(EVP_sm4_ecb(), true, blockKey, {}, block);
    const uint16_t key2048 = 0x2F21;
    ASSERT_EQ(
        host.Secure(0x40, 0, 0, Concat(host.CodeOnly(), Concat(std::vector<uint8_t>{0, 0}, Bytes("c2"))), 0)
            .sw,
        kOk);
    ASSERT_EQ(host.Secure(0x70, 0, 0, host.Authorised(0x2F22), 0).sw, kOk);
    Pkey secondSign = Sm2PublicKey(ready.Public(0x2F22, 64));
    // The key to import into does not exist yet: the container's signature key unwraps.
    const auto prefix2048 = host.Authorised(key2048);
    ASSERT_EQ(host.Secure(0xA0, 0, 0, Concat(prefix2048, WrapC1C3C2(secondSign.get(), blockKey)), 0).sw, kOk);
    for (uint8_t k = 0; k < 3; ++k)
        ASSERT_EQ(host.Secure(0x56, 0, k, Concat(prefix2048, std::span(sealed).subspan(256 * k, 256)), 0).sw,
                  kOk);
    ASSERT_EQ(host.Secure(0x56, 1, 1, Concat(prefix2048, Hex("07")), 0).sw, kOk);
    EXPECT_EQ(ready.Public(key2048, 260), Concat(std::span(block).first(256), Hex("00010001")));
}

TEST_P(EachKind, TheAdministrationKeySignsWithTheAuthenticationKey)
{
    Ready ready(TokenConfig{.kind = GetParam()});
    auto& host = ready.host;
    const bool sm2 = GetParam() == TokenKind::Sm2Sm4;
    const Reply exported = host.Plain(0x07, 0, 0, {}, 260);
    const auto data = RandomBytes(32);
    const Reply signature =
        host.Secure(0x67, 0, sm2 ? 0x11 : 0x01, Concat(host.CodeOnly(), data), sm2 ? 64 : 128);
    ASSERT_EQ(signature.sw, kOk);
    EXPECT_EQ(host.Secure(0x67, 0, sm2 ? 0x01 : 0x11, Concat(host.CodeOnly(), data), 128).sw, 0x6A86);
    if (sm2) {
        Pkey key = Sm2PublicKey(std::span(exported.data).first(64));
        EXPECT_TRUE(Sm2VerifyDigest(key.get(), data, signature.data));
    } else {
        Pkey key =
            RsaPublicKey(std::span(exported.data).first(128), std::span(exported.data).subspan(128, 4));
        const auto recovered = RsaPublicRaw(key.get(), signature.data);
        ASSERT_EQ(recovered.size(), 128u);
        EXPECT_EQ(std::vector<uint8_t>(recovered.end() - 32, recovered.end()), data);
        EXPECT_EQ(recovered[1], 0x01);
    }
}

}  // namespace
}  // namespace yent::sim::test
