// A user's whole life through the built DLL, on an SM2 token with a touch button and on an RSA
// token without one: the token, PINs, containers, keys and signatures, certificates, session
// keys, ciphers, MACs, hashes and files. Signatures, digests and cipher blocks are checked by
// OpenSSL.
#include <windows.h>

#include <dbt.h>
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TokenRig.h"
#include "Witness.h"
#include "tests/YentPKCS11/UiTestSupport.h"

namespace yent::test {
namespace {

// Drives the DLL's exports from outside and holds every answer against a second source: the
// simulated token's own state, a raw command, or OpenSSL. Most calls follow one pattern: ask for a
// size with a null buffer, make room, call again. Each Life test builds its own rig, connects or
// logs in itself, keeps its handles in that rig and disconnects at the end, so no test relies on
// another. Nothing skips by token kind, so SM2 and RSA keys are both expected to work on every
// token of BothKinds(). The device-event test stands apart: RunWait blocks a second thread in the
// wait while the calling thread acts on its window.
const Bytes kMessage = {'a', ' ', 'm', 'e', 's', 's', 'a', 'g', 'e'};

// Splits a list of NUL-terminated names that ends with an empty name. The step is taken from the
// name just added: for "ab\0cd\0\0" the names start at 0 and 3, and the NUL at 6 ends the loop. An
// empty vector or a leading NUL gives no names. Every name must have its NUL inside the vector,
// because the string constructor reads up to it.
std::vector<std::string> SplitNames(const std::vector<char>& list)
{
    // The loop's step may read names.back() because it runs after the body has added a name.
    std::vector<std::string> names;
    for (size_t i = 0; i < list.size() && list[i] != '\0'; i += names.back().size() + 1)
        names.emplace_back(&list[i]);
    return names;
}

// GoogleTest makes a new fixture for each test, so PIN changes, containers and files do not carry
// over. dll refers into rig and must stay declared after it. There is no login here, since some
// tests need the state before one.
class Life : public ::testing::TestWithParam<TokenCase> {
protected:
    TokenRig rig{GetParam().config};
    SkfDll& dll = rig.dll;
};

// Goes from enumeration to a connected handle without logging in; everything asked of the device
// here has to work without a PIN.
TEST_P(Life, TheDeviceItsStateLabelLockAndRawCommands)
{
    ASSERT_TRUE(dll.Complete());
    ULONG size = 0;
    // The null buffer asks for the size alone, and the second call fills a buffer of that size.
    // The two calls differ in their first argument, yet with one token plugged in both must agree
    // on the list.
    ASSERT_EQ(dll.EnumDev(TRUE, nullptr, &size), SAR_OK);
    std::vector<char> list(size);
    ASSERT_EQ(dll.EnumDev(FALSE, list.data(), &size), SAR_OK);
    ASSERT_EQ(SplitNames(list), std::vector<std::string>{rig.path});

    // 99 is a mark that shows a state left unwritten.
    ULONG state = 99;
    // A name counts as present when the token's path begins with it: the first 12 characters
    // match, while the path with an "x" added does not. An absent device is reported through the
    // state, and the call itself still returns SAR_OK.
    std::string name = rig.path, prefix = rig.path.substr(0, 12), longer = rig.path + "x";
    EXPECT_EQ(dll.GetDevState(name.data(), &state), SAR_OK);
    EXPECT_EQ(state, DEV_PRESENT_STATE);
    EXPECT_EQ(dll.GetDevState(prefix.data(), &state), SAR_OK);
    EXPECT_EQ(state, DEV_PRESENT_STATE);
    EXPECT_EQ(dll.GetDevState(longer.data(), &state), SAR_OK);
    EXPECT_EQ(state, DEV_ABSENT_STATE);

    ASSERT_EQ(dll.ConnectDev(name.data(), &rig.hDev), SAR_OK);
    // The label fills its field to the last byte and leaves no room for a NUL. That is why it is
    // compared below by the field's size and not read as a C string.
    char label[] = "exactly thirty-two characters!!!";
    ASSERT_EQ(strlen(label), 32u);
    EXPECT_EQ(dll.SetLabel(rig.hDev, label), SAR_OK);
    DEVINFO info;
    // The 0xCC filling exposes bytes the call leaves alone; without it, a Reserved field that was
    // not cleared could pass as zero by chance.
    memset(&info, 0xCC, sizeof info);
    ASSERT_EQ(dll.GetDevInfo(rig.hDev, &info), SAR_OK);
    EXPECT_EQ(std::string(info.Label, sizeof info.Label), label);
    EXPECT_EQ(std::string(info.Manufacturer), rig.token->Config().manufacturer);
    EXPECT_EQ(info.MaxBufferSize, info.MaxECCBufferSize);
    EXPECT_EQ(std::vector<BYTE>(info.Reserved, info.Reserved + sizeof info.Reserved),
              std::vector<BYTE>(64, 0));

    // The lock is the caller's across calls; the same thread's calls still run.
    EXPECT_EQ(dll.LockDev(rig.hDev, 0), SAR_OK);
    EXPECT_EQ(dll.GetDevInfo(rig.hDev, &info), SAR_OK);
    EXPECT_EQ(dll.UnlockDev(rig.hDev), SAR_OK);
    EXPECT_EQ(dll.UnlockDev(rig.hDev), SAR_OK) << "an unlock without a lock is harmless";

    // A raw frame goes to the token as it stands, and its raw reply comes back.
    BYTE command[] = {0xB0, 0x50, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08};
    BYTE reply[64] = {};
    ULONG replyLength = sizeof reply;
    // The count taken here shows that the raw command costs exactly one exchange, with nothing
    // added around it.
    const size_t exchanges = rig.token->ExchangeCount();
    ASSERT_EQ(dll.Transmit(rig.hDev, command, sizeof command, reply, &replyLength), SAR_OK);
    EXPECT_EQ(rig.token->ExchangeCount(), exchanges + 1);
    // Twelve bytes are the 4-byte reply header and 8 bytes of data. The header's last two bytes,
    // 00 08, give that data length.
    ASSERT_EQ(replyLength, 12u);
    EXPECT_EQ(Bytes(reply, reply + 4), (Bytes{0x90, 0x00, 0x00, 0x08}));

    BYTE random[300] = {};
    EXPECT_EQ(dll.GenRandom(rig.hDev, random, sizeof random), SAR_OK);
    // Shows just that something was written: 300 random bytes that all come out zero are
    // practically impossible. It says nothing about the quality of the numbers.
    EXPECT_NE(Bytes(random, random + 300), Bytes(300, 0));

    EXPECT_EQ(dll.DevAuth(rig.hDev, random, 16), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(dll.ChangeDevAuthKey(rig.hDev, random, 16), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(dll.DisConnectDev(rig.hDev), SAR_OK);
}

// The device information as the library hands it out, from the 288-byte record the token
// answers: texts and versions as they stand, the 32-bit numbers big-endian, the 16-bit buffer
// size as both maximum sizes, the rest zero. Built here from the record itself.
DEVINFO DevInfoOfRecord(const Bytes& record)
{
    // Widens each byte to ULONG before shifting, so a top byte of 0x80 or more is not shifted into
    // the sign of an int. The bytes 00 01 20 00 give 0x00012000, whatever the host's byte order.
    const auto be32 = [&](size_t at) {
        return ULONG{record[at]} << 24 | ULONG{record[at + 1]} << 16 | ULONG{record[at + 2]} << 8 |
               record[at + 3];
    };
    // Starting from zero gives Reserved its expected value, as no line below fills it.
    DEVINFO info = {};
    // The fields follow one another from offset 4: 4 + 64 = 68, 68 + 64 = 132, 132 + 32 = 164, 164
    // + 32 = 196. Bytes 2 and 3 and those from 226 on are left out of the result. Texts are copied
    // at full width, because a full field has no NUL.
    std::memcpy(&info.Version, &record[0], 2);
    std::memcpy(info.Manufacturer, &record[4], 64);
    std::memcpy(info.Issuer, &record[68], 64);
    std::memcpy(info.Label, &record[132], 32);
    std::memcpy(info.SerialNumber, &record[164], 32);
    std::memcpy(&info.HWVersion, &record[196], 2);
    std::memcpy(&info.FirmwareVersion, &record[198], 2);
    info.AlgSymCap = be32(200);
    info.AlgAsymCap = be32(204);
    info.AlgHashCap = be32(208);
    info.DevAuthAlgId = be32(212);
    info.TotalSpace = be32(216);
    info.FreeSpace = be32(220);
    // Two bytes, high one first: 10 00 gives 4096.
    info.MaxECCBufferSize = ULONG{record[224]} << 8 | record[225];
    info.MaxBufferSize = info.MaxECCBufferSize;
    return info;
}

// Each field of the device information, named, so that a mismatch says which.
void ExpectSameDevInfo(const DEVINFO& got, const DEVINFO& expected)
{
    // Takes the field by reference, so an array keeps its type and sizeof covers all of it, not a
    // pointer. Structures, arrays and texts can then be compared byte for byte by the same macro,
    // beyond any NUL inside them.
    const auto bytes = [](const auto& field) {
        const auto* at = reinterpret_cast<const uint8_t*>(&field);
        return Bytes(at, at + sizeof field);
    };
    EXPECT_EQ(bytes(got.Version), bytes(expected.Version)) << "Version";
    EXPECT_EQ(bytes(got.Manufacturer), bytes(expected.Manufacturer)) << "Manufacturer";
    EXPECT_EQ(bytes(got.Issuer), bytes(expected.Issuer)) << "Issuer";
    EXPECT_EQ(bytes(got.Label), bytes(expected.Label)) << "Label";
    EXPECT_EQ(bytes(got.SerialNumber), bytes(expected.SerialNumber)) << "SerialNumber";
    EXPECT_EQ(bytes(got.HWVersion), bytes(expected.HWVersion)) << "HWVersion";
    EXPECT_EQ(bytes(got.FirmwareVersion), bytes(expected.FirmwareVersion)) << "FirmwareVersion";
    EXPECT_EQ(got.AlgSymCap, expected.AlgSymCap) << "AlgSymCap";
    EXPECT_EQ(got.AlgAsymCap, expected.AlgAsymCap) << "AlgAsymCap";
    EXPECT_EQ(got.AlgHashCap, expected.AlgHashCap) << "AlgHashCap";
    EXPECT_EQ(got.DevAuthAlgId, expected.DevAuthAlgId) << "DevAuthAlgId";
    EXPECT_EQ(got.TotalSpace, expected.TotalSpace) << "TotalSpace";
    EXPECT_EQ(got.FreeSpace, expected.FreeSpace) << "FreeSpace";
    EXPECT_EQ(got.MaxECCBufferSize, expected.MaxECCBufferSize) << "MaxECCBufferSize";
    EXPECT_EQ(got.MaxBufferSize, expected.MaxBufferSize) << "MaxBufferSize";
    EXPECT_EQ(bytes(got.Reserved), bytes(expected.Reserved)) << "Reserved";
    // Covers whatever bytes the named fields above leave out.
    EXPECT_EQ(bytes(got), bytes(expected)) << "the whole record";
}

// Compares the library's answer with the same record fetched raw, first as the token really
// answers and then with a made-up record put in its place.
TEST_P(Life, TheDeviceInformationCarriesEveryFieldOfTheTokensRecord)
{
    // A fatal assertion inside a helper returns from the helper alone; this wrapper makes the test
    // stop too when the login fails.
    ASSERT_NO_FATAL_FAILURE(rig.Login());
    // A token that holds data: its free space is less than its total.
    char name[] = "space";
    Bytes content(3000, 0x5A);
    ASSERT_EQ(dll.CreateFile(rig.hApp, name, 3000, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_OK);
    ASSERT_EQ(dll.WriteFile(rig.hApp, name, 0, content.data(), 3000), SAR_OK);

    // The token's own record, read past the library with a raw command.
    BYTE command[] = {0xB0, 0x04, 0x00, 0x00, 0x00, 0x00, 0x01, 0x20};
    // Room for the 4-byte header and the 288-byte record. The command ends in 01 20, which is 288,
    // and the reply header must repeat it.
    Bytes reply(4 + 288);
    ULONG replyLength = static_cast<ULONG>(reply.size());
    ASSERT_EQ(dll.Transmit(rig.hDev, command, sizeof command, reply.data(), &replyLength), SAR_OK);
    ASSERT_EQ(replyLength, reply.size());
    ASSERT_EQ(Bytes(reply.begin(), reply.begin() + 4), (Bytes{0x90, 0x00, 0x01, 0x20}));
    const DEVINFO expected = DevInfoOfRecord(Bytes(reply.begin() + 4, reply.end()));
    // A check of the test's own premise: if free and total space were equal, a library that
    // swapped them would pass. A free space of zero would likewise hide a field that was never
    // filled.
    ASSERT_LT(expected.FreeSpace, expected.TotalSpace);
    ASSERT_GT(expected.FreeSpace, 0u);

    DEVINFO info;
    std::memset(&info, 0xCC, sizeof info);
    // The replaced reply further down depends on this count: when the information takes a single
    // exchange, altering that one reply alters the whole record.
    const size_t before = rig.token->ExchangeCount();
    ASSERT_EQ(dll.GetDevInfo(rig.hDev, &info), SAR_OK);
    ASSERT_EQ(rig.token->ExchangeCount(), before + 1) << "the information takes one command";
    ExpectSameDevInfo(info, expected);

    // A record in which every byte differs from its neighbours: a field read from a place but
    // its own, or in the wrong order, shows.
    Bytes patterned(288);
    // Neighbours differ by 7, and a value returns only after 256 bytes. The one zero lies at 219,
    // since 219 * 7 + 3 = 1536 = 6 * 256. The texts at 4 to 195 therefore contain no NUL, and a
    // copy that stops at one or adds one is caught.
    for (size_t i = 0; i < patterned.size(); ++i) patterned[i] = static_cast<uint8_t>(i * 7 + 3);
    rig.token->AlterReply(0, [&](Bytes& frame) {
        // The header's four bytes stay as they were, so the library still sees success and the
        // right length. The size check keeps the copy inside the frame; an assertion here leaves
        // just this lambda.
        ASSERT_EQ(frame.size(), 4u + 288u);
        std::copy(patterned.begin(), patterned.end(), frame.begin() + 4);
    });
    // Wipes the first answer, so that a call which wrote nothing cannot pass on old contents.
    std::memset(&info, 0xCC, sizeof info);
    ASSERT_EQ(dll.GetDevInfo(rig.hDev, &info), SAR_OK);
    {
        SCOPED_TRACE("a record of distinct bytes");
        ExpectSameDevInfo(info, DevInfoOfRecord(patterned));
    }
    EXPECT_EQ(dll.DisConnectDev(rig.hDev), SAR_OK);
}

// Walks the PIN through its states in order, each step relying on the one before. It connects by
// hand because the login helper would already have used up the fresh state examined here.
TEST_P(Life, PinsFromAWrongTryToAChangedPin)
{
    ASSERT_TRUE(dll.Complete());
    ASSERT_EQ(dll.ConnectDev(rig.path.data(), &rig.hDev), SAR_OK);
    ULONG size = 0;
    ASSERT_EQ(dll.EnumApplication(rig.hDev, nullptr, &size), SAR_OK);
    // "TAMO", its NUL and the NUL that ends the list make 6 bytes.
    ASSERT_EQ(size, 6u);
    char names[6];
    ASSERT_EQ(dll.EnumApplication(rig.hDev, names, &size), SAR_OK);
    // The explicit length keeps the two NULs in the comparison. The same buffer then serves as the
    // application's name, which ends at the first NUL.
    EXPECT_EQ(std::string(names, 6), std::string("TAMO\0\0", 6));
    ASSERT_EQ(dll.OpenApplication(rig.hDev, names, &rig.hApp), SAR_OK);

    ULONG maximum = 0, remaining = 0;
    BOOL isDefault = FALSE;
    ASSERT_EQ(dll.GetPINInfo(rig.hApp, USER_TYPE, &maximum, &remaining, &isDefault), SAR_OK);
    EXPECT_EQ(maximum, 6u);
    EXPECT_EQ(remaining, 6u);
    EXPECT_TRUE(isDefault);

    char wrong[] = "87654321", right[] = "12345678", changed[] = "new2pin!";
    ULONG retries = 0;
    // One wrong try takes the count from 6 to 5.
    EXPECT_EQ(dll.VerifyPIN(rig.hApp, USER_TYPE, wrong, &retries), SAR_PIN_INCORRECT);
    EXPECT_EQ(retries, 5u);
    EXPECT_EQ(dll.VerifyPIN(rig.hApp, USER_TYPE, right, &retries), SAR_OK);
    // After a success the out value is 0 and not the number of tries left; that number comes from
    // GetPINInfo.
    EXPECT_EQ(retries, 0u);

    // A user-PIN change on a button token waits for the touch.
    EXPECT_EQ(dll.ChangePIN(rig.hApp, USER_TYPE, right, changed, &retries), SAR_OK);
    // The old PIN is now a wrong one and costs a try. The right one after it restores the count,
    // so 6 tries remain below although two wrong PINs were given in this test.
    EXPECT_EQ(dll.VerifyPIN(rig.hApp, USER_TYPE, right, &retries), SAR_PIN_INCORRECT);
    EXPECT_EQ(dll.VerifyPIN(rig.hApp, USER_TYPE, changed, &retries), SAR_OK);
    ASSERT_EQ(dll.GetPINInfo(rig.hApp, USER_TYPE, &maximum, &remaining, &isDefault), SAR_OK);
    EXPECT_FALSE(isDefault);
    EXPECT_EQ(remaining, 6u);

    // Logs the user out but leaves the application handle open: creating a container is refused
    // for want of a login, and the handle can still be closed at the end.
    EXPECT_EQ(dll.ClearSecureState(rig.hApp), SAR_OK);
    HCONTAINER container = nullptr;
    char containerName[] = "after logout";
    EXPECT_EQ(dll.CreateContainer(rig.hApp, containerName, &container), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(container, nullptr);

    EXPECT_EQ(dll.UnblockPIN(rig.hApp, right, right, &retries), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(dll.CreateApplication(rig.hDev, names, right, 6, right, 6, 0, nullptr), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(dll.DeleteApplication(rig.hDev, names), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(dll.CloseApplication(rig.hApp), SAR_OK);
    EXPECT_EQ(dll.DisConnectDev(rig.hDev), SAR_OK);
}

// Follows one container from empty to deleted. The signing part needs the key pair first, as the
// public key goes into the digest that is signed.
TEST_P(Life, ContainersAndSm2Signatures)
{
    rig.Login();
    HCONTAINER container = rig.NewContainer("sm2 signer");
    ASSERT_NE(container, nullptr);
    ULONG type = 99;
    // A new container holds no pair, so its type is an error until a key is generated.
    EXPECT_EQ(dll.GetContainerType(container, &type), SAR_KEYINFOTYPEERR) << "no key yet";

    ECCPUBLICKEYBLOB key = {};
    ASSERT_EQ(dll.GenECCKeyPair(container, SGD_SM2_1, &key), SAR_OK);
    EXPECT_EQ(key.BitLen, 256u);
    EXPECT_EQ(dll.GetContainerType(container, &type), SAR_OK);
    EXPECT_EQ(type, 2u);

    HANDLE hash = nullptr;
    BYTE id[] = "1234567812345678";
    // With a public key and an ID, SM3 first takes in a value derived from both and then the
    // message, as SM2 signing requires. Leaving them out would give a plain hash, and OpenSSL,
    // which starts from the message itself, would reject the signature. The length is passed apart
    // because sizeof id would also count the NUL.
    ASSERT_EQ(dll.DigestInit(rig.hDev, SGD_SM3, &key, id, kSm2IdLength, &hash), SAR_OK);
    BYTE digest[32];
    ULONG digestLength = sizeof digest;
    // The call takes a pointer to writable data, so the constant is copied.
    Bytes message = kMessage;
    ASSERT_EQ(dll.Digest(hash, message.data(), static_cast<ULONG>(message.size()), digest, &digestLength),
              SAR_OK);
    EXPECT_EQ(dll.CloseHandle(hash), SAR_OK);

    ECCSIGNATUREBLOB signature = {};
    // The token signs the 32 bytes as they are and does no hashing of its own.
    ASSERT_EQ(dll.ECCSignData(container, digest, digestLength, &signature), SAR_OK);
    EXPECT_TRUE(Sm2SignatureValid(key, kMessage, signature)) << "OpenSSL rejects the token's signature";
    EXPECT_EQ(dll.ECCVerify(rig.hDev, &key, digest, 32, &signature), SAR_OK);
    EXPECT_EQ(dll.ExtECCVerify(rig.hDev, &key, digest, 32, &signature), SAR_OK);
    // Flips the lowest bit of s, which stands at the right end of its 64-byte field. Both ways of
    // verifying must refuse it, and with the same code.
    signature.s[63] ^= 1;
    EXPECT_NE(dll.ECCVerify(rig.hDev, &key, digest, 32, &signature), SAR_OK);
    EXPECT_EQ(dll.ExtECCVerify(rig.hDev, &key, digest, 32, &signature),
              dll.ECCVerify(rig.hDev, &key, digest, 32, &signature));

    ECCPUBLICKEYBLOB exported = {};
    ULONG exportedLength = sizeof exported;
    ASSERT_EQ(dll.ExportPublicKey(container, TRUE, reinterpret_cast<BYTE*>(&exported), &exportedLength),
              SAR_OK);
    EXPECT_EQ(exportedLength, sizeof(ECCPUBLICKEYBLOB));
    // A coordinate has 32 bytes, placed in the right half of a 64-byte field; the comparison
    // covers that half.
    EXPECT_EQ(memcmp(exported.XCoordinate + 32, key.XCoordinate + 32, 32), 0);
    EXPECT_EQ(memcmp(exported.YCoordinate + 32, key.YCoordinate + 32, 32), 0);

    // The host-side SM2 encryption yields a cipher blob of the plaintext's length.
    std::vector<BYTE> cipherRoom(sizeof(ECCCIPHERBLOB) + 15);
    // The SKF structure ends in a one-byte array that already holds the first cipher byte, so 15
    // more bytes make room for 16. A longer plaintext needs a larger buffer, since the blob is
    // written past the structure's end.
    auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(cipherRoom.data());
    BYTE plain[16] = {1, 2, 3};
    EXPECT_EQ(dll.ExtECCEncrypt(rig.hDev, &key, plain, sizeof plain, cipher), SAR_OK);
    EXPECT_EQ(cipher->CipherLen, 16u);

    // Listing, closing, opening by name and deleting.
    ULONG size = 0;
    ASSERT_EQ(dll.EnumContainer(rig.hApp, nullptr, &size), SAR_OK);
    std::vector<char> list(size);
    ASSERT_EQ(dll.EnumContainer(rig.hApp, list.data(), &size), SAR_OK);
    EXPECT_EQ(SplitNames(list), std::vector<std::string>{"sm2 signer"});
    EXPECT_EQ(dll.CloseContainer(container), SAR_OK);
    char name[] = "sm2 signer", unknown[] = "nobody";
    // The key type must still be there after closing and opening by name, which shows it is found
    // again from the container and not just remembered with the old handle.
    ASSERT_EQ(dll.OpenContainer(rig.hApp, name, &container), SAR_OK);
    EXPECT_EQ(dll.GetContainerType(container, &type), SAR_OK);
    EXPECT_EQ(type, 2u);
    EXPECT_EQ(dll.CloseContainer(container), SAR_OK);
    HCONTAINER none = nullptr;
    EXPECT_NE(dll.OpenContainer(rig.hApp, unknown, &none), SAR_OK);
    // A failed open must leave the handle null, so a caller cannot go on with a stray value.
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(dll.DeleteContainer(rig.hApp, name), SAR_OK);
    // Asks the token itself, so a name that merely vanished from the library's listing would not
    // pass.
    EXPECT_EQ(rig.token->ContainerNames(), std::vector<std::string>{});
    EXPECT_EQ(dll.DisConnectDev(rig.hDev), SAR_OK);
}

// The order matters: the session key wrapped under the signature key is unwrapped before the
// exchange pair is imported. Once a container has both pairs, unwrapping belongs to the exchange
// key.
TEST_P(Life, RsaKeysSignaturesCertificatesAndAWrappedSessionKey)
{
    rig.Login();
    HCONTAINER container = rig.NewContainer("rsa signer");
    ASSERT_NE(container, nullptr);
    RSAPUBLICKEYBLOB key = {};
    ASSERT_EQ(dll.GenRSAKeyPair(container, 1024, &key), SAR_OK);
    ASSERT_EQ(key.BitLen, 1024u);

    // The token pads the data but does not hash it or name a hash, so the DigestInfo prefix has to
    // be put before the digest. OpenSSL verifies from the bare message and so checks the prefix as
    // well.
    Bytes toSign = kSha256DigestInfo;
    const Bytes digest = Digest(EVP_sha256(), kMessage);
    toSign.insert(toSign.end(), digest.begin(), digest.end());
    ULONG signatureLength = 0;
    ASSERT_EQ(dll.RSASignData(container, toSign.data(), static_cast<ULONG>(toSign.size()), nullptr,
                              &signatureLength),
              SAR_OK);
    // A signature is as long as the modulus: 1024 / 8 = 128 bytes.
    ASSERT_EQ(signatureLength, 128u);
    Bytes signature(signatureLength);
    ASSERT_EQ(dll.RSASignData(container, toSign.data(), static_cast<ULONG>(toSign.size()), signature.data(),
                              &signatureLength),
              SAR_OK);
    EXPECT_TRUE(RsaSha256SignatureValid(key, kMessage, signature)) << "OpenSSL rejects the token's signature";
    EXPECT_EQ(dll.RSAVerify(rig.hDev, &key, toSign.data(), static_cast<ULONG>(toSign.size()),
                            signature.data(), 128),
              SAR_OK);
    // A single wrong bit must be reported as a mismatch. The same bit is flipped back before the
    // raw operation below.
    signature[5] ^= 1;
    EXPECT_EQ(dll.RSAVerify(rig.hDev, &key, toSign.data(), static_cast<ULONG>(toSign.size()),
                            signature.data(), 128),
              SAR_HASHNOTEQUALERR);

    // The raw public operation undoes nothing: s^e mod n of a signature is its padded block.
    signature[5] ^= 1;
    BYTE block[128];
    ULONG blockLength = sizeof block;
    ASSERT_EQ(dll.ExtRSAPubKeyOperation(rig.hDev, &key, signature.data(), 128, block, &blockLength), SAR_OK);
    // A PKCS #1 v1.5 signature block is 00 01, a run of FF, 00, and then the signed data at the
    // right end. The data is therefore looked for at 128 minus its length.
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], 0x01);
    EXPECT_EQ(Bytes(block + 128 - toSign.size(), block + 128), toSign);

    // A certificate for the signature key, read back whole.
    // The token keeps as many bytes as the DER header of the outer SEQUENCE announces.
    Bytes certificate(1500, 0x5A);
    // 0x30 opens a SEQUENCE and 0x82 says two length bytes follow. The length leaves out these
    // four header bytes: 1500 - 4 = 1496 = 0x05D8, stored as 05 D8. Another number here would make
    // the token keep a different size.
    certificate[0] = 0x30;
    certificate[1] = 0x82;
    certificate[2] = (1500 - 4) >> 8;
    certificate[3] = (1500 - 4) & 0xFF;
    ASSERT_EQ(
        dll.ImportCertificate(container, TRUE, certificate.data(), static_cast<ULONG>(certificate.size())),
        SAR_OK);
    ULONG certificateLength = 0;
    ASSERT_EQ(dll.ExportCertificate(container, TRUE, nullptr, &certificateLength), SAR_OK);
    ASSERT_EQ(certificateLength, certificate.size());
    Bytes readBack(certificateLength);
    ASSERT_EQ(dll.ExportCertificate(container, TRUE, readBack.data(), &certificateLength), SAR_OK);
    EXPECT_EQ(readBack, certificate);
    // The container has a signature pair alone, so there is no exchange certificate to find.
    EXPECT_EQ(dll.ExportCertificate(container, FALSE, nullptr, &certificateLength), SAR_CERTNOTFOUNTERR);

    // A session key wrapped by OpenSSL under the container's key, unwrapped by the token: its
    // cipher blocks are those of OpenSSL's SM4 with that key.
    const Bytes sessionKey = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                              0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    Pkey rsa = RsaKey(key);
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(rsa.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
    Bytes wrapped(128);
    size_t wrappedLength = wrapped.size();
    ASSERT_EQ(
        EVP_PKEY_encrypt(ctx.get(), wrapped.data(), &wrappedLength, sessionKey.data(), sessionKey.size()), 1);
    HANDLE hKey = nullptr;
    ASSERT_EQ(dll.ImportSessionKey(container, SGD_SMS4_ECB, wrapped.data(), static_cast<ULONG>(wrappedLength),
                                   &hKey),
              SAR_OK);
    BLOCKCIPHERPARAM param = {};
    // ECB uses no IV, so the zeroed parameters are enough, and the OpenSSL side gets an empty one.
    ASSERT_EQ(dll.EncryptInit(hKey, param), SAR_OK);
    Bytes plain(16, 0x42), out(16);
    ULONG outLength = 16;
    ASSERT_EQ(dll.Encrypt(hKey, plain.data(), 16, out.data(), &outLength), SAR_OK);
    EXPECT_EQ(out, Sm4(false, true, sessionKey, {}, plain));
    EXPECT_EQ(dll.CloseHandle(hKey), SAR_OK);

    // An RSA-1024 pair made by OpenSSL becomes the exchange key; the wrapped key's length tells
    // the key size.
    std::unique_ptr<EVP_PKEY, PkeyFree> pair(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
    // The key generation is variadic and reads the bit count as a size_t, which is why the number
    // is passed with that type and not as a plain int.
    ASSERT_NE(pair, nullptr);
    Bytes record = Rsa1024KeyRecord(pair.get());
    ASSERT_FALSE(record.empty());
    // A wrapped length whose bit count would wrap round to 1024 names no key size.
    const size_t beforeImport = rig.token->ExchangeCount();
    // (0x20000000 + 128) * 8 is 2^32 + 1024, which leaves 1024 in 32 bits. The length has to be
    // refused before the data is read, as the buffer really holds 128 bytes; the unchanged
    // exchange count shows that nothing was sent.
    EXPECT_EQ(dll.ImportRSAKeyPair(container, SGD_SMS4_ECB, wrapped.data(),
                                   static_cast<ULONG>(0x20000000 + wrappedLength), record.data(),
                                   static_cast<ULONG>(record.size())),
              SAR_INDATAERR);
    EXPECT_EQ(rig.token->ExchangeCount(), beforeImport);
    // The true length gives 128 * 8 = 1024 bits. The wrapped session key from above is used again,
    // since the signature key that unwraps it is still in the container.
    ASSERT_EQ(dll.ImportRSAKeyPair(container, SGD_SMS4_ECB, wrapped.data(), static_cast<ULONG>(wrappedLength),
                                   record.data(), static_cast<ULONG>(record.size())),
              SAR_OK);
    RSAPUBLICKEYBLOB exchange = {};
    ULONG exchangeLength = sizeof exchange;
    ASSERT_EQ(dll.ExportPublicKey(container, FALSE, reinterpret_cast<BYTE*>(&exchange), &exchangeLength),
              SAR_OK);
    EXPECT_EQ(exchange.BitLen, 1024u);
    // The record begins with the modulus, and the export puts a 1024-bit modulus in the first 128
    // bytes of its larger field.
    EXPECT_EQ(Bytes(exchange.Modulus, exchange.Modulus + 128), Bytes(record.begin(), record.begin() + 128));

    EXPECT_EQ(dll.CloseContainer(container), SAR_OK);
    EXPECT_EQ(dll.DisConnectDev(rig.hDev), SAR_OK);
}

// One key handle serves for streams, single blocks and the MAC. Every use starts with an init,
// which sets the direction and returns the chain to the IV.
TEST_P(Life, SessionKeyCiphersMacsAndHashes)
{
    rig.Login();
    const Bytes key = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const Bytes iv = {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    Bytes keyCopy = key;
    HANDLE hKey = nullptr;
    ASSERT_EQ(dll.SetSymmKey(rig.hDev, keyCopy.data(), SGD_SMS4_CBC, &hKey), SAR_OK);

    BLOCKCIPHERPARAM param = {};
    memcpy(param.IV, iv.data(), 16);
    param.IVLen = 16;
    Bytes plain(64);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7);

    // A stream in three pieces, then back.
    ASSERT_EQ(dll.EncryptInit(hKey, param), SAR_OK);
    Bytes cipher;
    // The pieces are 16, 32 and 16 bytes, which together make the 64 bytes of plain. Uneven pieces
    // show that the chain carries over from call to call.
    for (size_t offset : {0u, 16u, 48u}) {
        const size_t piece = offset == 16 ? 32 : 16;
        BYTE out[64];
        ULONG outLength = sizeof out;
        ASSERT_EQ(dll.EncryptUpdate(hKey, plain.data() + offset, static_cast<ULONG>(piece), out, &outLength),
                  SAR_OK);
        // Appends as much as the call reports and not the piece's size, so the result holds even
        // if output is kept back until the final call.
        cipher.insert(cipher.end(), out, out + outLength);
    }
    BYTE last[16];
    ULONG lastLength = sizeof last;
    ASSERT_EQ(dll.EncryptFinal(hKey, last, &lastLength), SAR_OK);
    cipher.insert(cipher.end(), last, last + lastLength);
    EXPECT_EQ(cipher, Sm4(true, true, key, iv, plain));

    ASSERT_EQ(dll.DecryptInit(hKey, param), SAR_OK);
    Bytes back(64);
    ULONG backLength = 64;
    ASSERT_EQ(dll.DecryptUpdate(hKey, cipher.data(), 64, back.data(), &backLength), SAR_OK);
    // The length is room on the way in and bytes written on the way out, so it is set again before
    // each use.
    lastLength = sizeof last;
    ASSERT_EQ(dll.DecryptFinal(hKey, last, &lastLength), SAR_OK);
    // Cuts the buffer to what the update returned before the final bytes are added; otherwise
    // unused room would stand between them.
    back.resize(backLength);
    back.insert(back.end(), last, last + lastLength);
    EXPECT_EQ(back, plain);

    // One block in one call, in the direction of the last init: SKF_Decrypt after
    // SKF_EncryptInit encrypts.
    BYTE block[16];
    ULONG blockLength = sizeof block;
    ASSERT_EQ(dll.DecryptInit(hKey, param), SAR_OK);
    ASSERT_EQ(dll.Decrypt(hKey, cipher.data(), 16, block, &blockLength), SAR_OK);
    EXPECT_EQ(Bytes(block, block + 16), Bytes(plain.begin(), plain.begin() + 16));
    // The new init also returns the chain to the IV, so this block must equal the first one of the
    // stream above.
    ASSERT_EQ(dll.EncryptInit(hKey, param), SAR_OK);
    blockLength = sizeof block;
    ASSERT_EQ(dll.Decrypt(hKey, plain.data(), 16, block, &blockLength), SAR_OK);
    EXPECT_EQ(Bytes(block, block + 16), Bytes(cipher.begin(), cipher.begin() + 16));

    // A MAC is the last block of the CBC chain under the key and the IV.
    HANDLE hMac = nullptr;
    ASSERT_EQ(dll.MacInit(hKey, &param, &hMac), SAR_OK);
    ASSERT_EQ(dll.MacUpdate(hMac, plain.data(), 32), SAR_OK);
    ASSERT_EQ(dll.MacUpdate(hMac, plain.data() + 32, 32), SAR_OK);
    BYTE mac[16];
    ULONG macLength = sizeof mac;
    ASSERT_EQ(dll.MacFinal(hMac, mac, &macLength), SAR_OK);
    ASSERT_EQ(macLength, 16u);
    // The MAC runs over the same 64 bytes with the same key and IV as the stream, so it must equal
    // the last 16 of the cipher bytes.
    EXPECT_EQ(Bytes(mac, mac + 16), Bytes(cipher.end() - 16, cipher.end()));
    EXPECT_EQ(dll.Mac(hKey, plain.data(), 16, mac, &macLength), SAR_NOTSUPPORTYETERR) << "a key is not a MAC";
    EXPECT_EQ(dll.CloseHandle(hMac), SAR_OK);
    EXPECT_EQ(dll.CloseHandle(hKey), SAR_OK);

    // Hashes on the host, in one call and in pieces.
    struct HashCase {
        ULONG algorithm;
        const EVP_MD* witness;
    };
    for (const HashCase& c :
         {HashCase{SGD_SM3, EVP_sm3()}, HashCase{SGD_SHA1, EVP_sha1()}, HashCase{SGD_SHA256, EVP_sha256()}}) {
        HANDLE hash = nullptr;
        // Without a key and an ID, SM3 is a plain hash here, unlike the digest made for an SM2
        // signature.
        ASSERT_EQ(dll.DigestInit(rig.hDev, c.algorithm, nullptr, nullptr, 0, &hash), SAR_OK);
        ASSERT_EQ(dll.DigestUpdate(hash, plain.data(), 10), SAR_OK);
        // 10 + 54 = 64 bytes, a full block for all three hashes: the first piece has to be kept
        // until the second completes it, and the padding then needs a block of its own.
        ASSERT_EQ(dll.DigestUpdate(hash, plain.data() + 10, 54), SAR_OK);
        BYTE out[32];
        ULONG outLength = sizeof out;
        ASSERT_EQ(dll.DigestFinal(hash, out, &outLength), SAR_OK);
        // The reported length sets the size compared, so a SHA-1 digest must come out as 20 bytes
        // and not fill all 32.
        EXPECT_EQ(Bytes(out, out + outLength), Digest(c.witness, plain)) << c.algorithm;
        EXPECT_EQ(dll.CloseHandle(hash), SAR_OK);
    }
    EXPECT_EQ(dll.DisConnectDev(rig.hDev), SAR_OK);
}

// Creates three files, then writes, reads, lists and deletes. The file "secret" is created but not
// written, which is enough to examine its attributes.
TEST_P(Life, SmallAndMultiPartFiles)
{
    rig.Login();
    char small[] = "small", large[] = "large", secret[] = "secret";
    const Bytes smallData = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // 2 * 24576 + 100 = 49252 bytes, two full runs of 0x6000 and a short rest, so a transfer in
    // parts has to get its last, smaller one right as well.
    Bytes largeData(0x6000 * 2 + 100);
    // Neighbours differ by 13, so data shifted by anything up to 255 bytes does not compare equal.
    for (size_t i = 0; i < largeData.size(); ++i) largeData[i] = static_cast<uint8_t>(i * 13 + 1);

    ASSERT_EQ(dll.CreateFile(rig.hApp, small, 10, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_OK);
    ASSERT_EQ(dll.CreateFile(rig.hApp, large, static_cast<ULONG>(largeData.size()), SECURE_ANYONE_ACCOUNT,
                             SECURE_ANYONE_ACCOUNT),
              SAR_OK);
    ASSERT_EQ(dll.CreateFile(rig.hApp, secret, 16, SECURE_USER_ACCOUNT, SECURE_USER_ACCOUNT), SAR_OK);
    EXPECT_EQ(dll.CreateFile(rig.hApp, small, 10, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT),
              SAR_FILE_ALREADY_EXIST);

    Bytes copy = smallData;
    ASSERT_EQ(dll.WriteFile(rig.hApp, small, 0, copy.data(), 10), SAR_OK);
    copy = largeData;
    ASSERT_EQ(dll.WriteFile(rig.hApp, large, 0, copy.data(), static_cast<ULONG>(copy.size())), SAR_OK);

    for (const auto& [name, data] :
         {std::pair<char*, const Bytes*>{small, &smallData}, {large, &largeData}}) {
        ULONG length = 0;
        // A null buffer with offset and size 0 asks for the length of the whole file, which then
        // sizes the real read.
        ASSERT_EQ(dll.ReadFile(rig.hApp, name, 0, 0, nullptr, &length), SAR_OK);
        ASSERT_EQ(length, data->size()) << name;
        Bytes read(length);
        ASSERT_EQ(dll.ReadFile(rig.hApp, name, 0, length, read.data(), &length), SAR_OK);
        EXPECT_EQ(read, *data) << name;
    }

    FILEATTRIBUTE info;
    memset(&info, 0xCC, sizeof info);
    ASSERT_EQ(dll.GetFileInfo(rig.hApp, secret, &info), SAR_OK);
    // The size is the one given at creation, as nothing has been written to this file.
    EXPECT_EQ(info.FileSize, 16u);
    EXPECT_EQ(info.ReadRights, SECURE_USER_ACCOUNT);
    // 6 letters and 26 zeros fill the 32-byte field; the 0xCC set before would show through if the
    // rest of the name were not cleared.
    EXPECT_EQ(std::string(info.FileName, sizeof info.FileName),
              std::string("secret") + std::string(26, '\0'));

    ULONG size = 0;
    ASSERT_EQ(dll.EnumFiles(rig.hApp, nullptr, &size), SAR_OK);
    std::vector<char> list(size);
    ASSERT_EQ(dll.EnumFiles(rig.hApp, list.data(), &size), SAR_OK);
    // The names are expected in the order in which the files were created.
    EXPECT_EQ(SplitNames(list), (std::vector<std::string>{"small", "large", "secret"}));

    ASSERT_EQ(dll.DeleteFile(rig.hApp, large), SAR_OK);
    ULONG length = 0;
    EXPECT_EQ(dll.ReadFile(rig.hApp, large, 0, 0, nullptr, &length), SAR_FILE_NOT_EXIST);
    EXPECT_EQ(dll.DisConnectDev(rig.hDev), SAR_OK);
}

// Runs every Life test once for each token case, with the case's name in the test's name.
INSTANTIATE_TEST_SUITE_P(BothKinds, Life, ::testing::ValuesIn(BothKinds()), TokenCaseName);

// One wait on its own thread, as an application runs it; act drives its window from here.
struct EventWait {
    // The 99s show a result or event that the wait did not write.
    ULONG result = 99, event = 99, nameLength = 0;
    char name[260] = {};
};

// Starts the wait on a second thread, finds the window that thread opens and hands it to act on
// the calling thread. The join comes before the return, so the fields written by the waiter are
// complete when the caller reads them. act has to bring the wait to an end, or the join blocks.
EventWait RunWait(SkfDll& dll, bool withName, const std::function<void(HWND)>& act)
{
    EventWait wait;
    // Stays 0 until the new thread has stored its ID, which it does before it blocks in the wait.
    // It is atomic because both threads use it.
    std::atomic<DWORD> waiter{0};
    std::thread thread([&] {
        // The length goes in as the room available and comes out as the size of the name; without
        // a buffer it starts at 0.
        wait.nameLength = withName ? sizeof wait.name : 0;
        waiter = GetCurrentThreadId();
        wait.result = dll.WaitForDevEvent(withName ? wait.name : nullptr, &wait.nameLength, &wait.event);
    });
    const HWND window = uitest::WaitForThreadDialog(waiter);
    EXPECT_NE(window, nullptr) << "the device-event window did not come up";
    // If no window appears, the wait is cancelled so that the failed test can end and not hang in
    // the join.
    if (window)
        act(window);
    else
        dll.CancelWaitForDevEvent();
    thread.join();
    return wait;
}

// The steps depend on their order, because cancelling answers differently when there is no wait,
// when a returned wait has left its window, and when a wait is still running.
TEST(DeviceEvents, ArrivalAndRemovalOfATokenAndACancelFromAnotherThread)
{
    TokenRig rig({.kind = sim::TokenKind::Sm2Sm4, .button = true});
    SkfDll& dll = rig.dll;
    ASSERT_TRUE(dll.Complete());
    EXPECT_EQ(dll.CancelWaitForDevEvent(), 0x22u) << "no wait to cancel";

    // An arrival names the token in upper case; a wait without a buffer learns the size only.
    std::string upper = rig.path;
    // toupper is undefined for negative values, which a plain char can have, so the character
    // passes through unsigned char first.
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    EventWait arrival = RunWait(
        dll, true, [&](HWND window) { uitest::SendDeviceChange(window, DBT_DEVICEARRIVAL, rig.path); });
    EXPECT_EQ(arrival.result, SAR_OK);
    EXPECT_EQ(arrival.event, 1u);
    // The length counts the NUL at the end of the name.
    EXPECT_EQ(arrival.nameLength, rig.path.size() + 1);
    EXPECT_EQ(std::string(arrival.name), upper);
    EventWait removal = RunWait(dll, false, [&](HWND window) {
        uitest::SendDeviceChange(window, DBT_DEVICEREMOVECOMPLETE, rig.path);
    });
    EXPECT_EQ(removal.result, SAR_OK);
    EXPECT_EQ(removal.event, 2u);
    // No buffer was given, so the name is dropped, but its size is still reported and the call
    // succeeds.
    EXPECT_EQ(removal.nameLength, rig.path.size() + 1);
    // A wait that has returned leaves its window until the next cancel.
    EXPECT_EQ(dll.CancelWaitForDevEvent(), SAR_OK);

    EventWait cancelled = RunWait(dll, true, [&](HWND) {
        std::thread canceller([&] { EXPECT_EQ(dll.CancelWaitForDevEvent(), SAR_OK); });
        canceller.join();
    });
    EXPECT_EQ(cancelled.result, SAR_OK);
    // A cancelled wait returns SAR_OK too; event 0 is what tells it from an arrival, 1, or a
    // removal, 2.
    EXPECT_EQ(cancelled.event, 0u);
    EXPECT_EQ(cancelled.nameLength, sizeof cancelled.name) << "a cancel names no token";
    // Unlike a wait that ended by an event, a cancelled one leaves nothing behind, so a second
    // cancel finds no wait.
    EXPECT_EQ(dll.CancelWaitForDevEvent(), 0x22u) << "the cancel removed the window";
}

}  // namespace
}  // namespace yent::test
