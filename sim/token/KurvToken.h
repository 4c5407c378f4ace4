// The simulated Kurv token: a model of the device behind the stand-in bus. It parses command
// frames, authenticates the host, unwraps the session key, checks the secure-messaging counter
// and the PIN authorisation code, counts PIN tries, keeps containers, keys, certificates and
// files, and really signs and deciphers with OpenSSL. Strict: a malformed command gets an error
// status. Thread-safe: a test may press the button while another thread polls.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "TokenBytes.h"
#include "TokenCipher.h"
#include "TokenKey.h"
#include "bus/Bus.h"

namespace yent::sim {

enum class TokenKind {
    Sm2Sm4,  // authenticates with SM2, SM4 transport key
    RsaDes,  // authenticates with RSA-1024, triple-DES transport key
};

// How the touch button behaves while the token waits for it.
enum class ButtonMode {
    Manual,     // waits until PressButton()
    AutoPress,  // touched after the given number of polls answered "waiting"
    Timeout,    // the token gives up after the given number of polls (status F323)
    Cancel,     // the token's own cancel after the given number of polls (status F322)
};

inline constexpr uint8_t kAdminPin = 0;
inline constexpr uint8_t kUserPin = 1;

// A container's key and certificate slots: its base file identifier OR the key spec.
inline constexpr uint16_t kKeyExchange = 1;
inline constexpr uint16_t kKeySignature = 2;
inline constexpr uint16_t kKeySpecMask = 0x0003;
inline constexpr size_t kAuthCodeSize = 16;

struct TokenConfig {
    TokenKind kind = TokenKind::Sm2Sm4;
    bool button = false;
    // Transport-key algorithm reported in the device information; 0 takes the kind's own
    // (SM4 19 or two-key triple DES 3). 4 (three-key triple DES) makes a token that reports a
    // cipher with a 24-byte key and refuses authentication.
    uint8_t transportAlg = 0;
    std::string userPin = "12345678";
    std::string adminPin = "admin1234";
    uint8_t userTries = 6;
    uint8_t adminTries = 6;
    // On a button token, consecutive wrong PINs after which each further try needs a touch.
    uint8_t buttonAfterFailures = 3;
    std::string label = "Kurv token";
    std::string serial = "KV00000001";
    std::vector<uint8_t> chipSerial = {};  // empty: 16 random bytes
    std::string manufacturer = "Kurv";
    std::string issuer = "Development issuer";
    size_t containerCapacity = 8;
    uint32_t totalSpace = 0x100000;
    size_t flashSize = 0x10000;
    // Issue the token with a maker signature that does not verify.
    bool badMakerSignature = false;
};

// One command as the token understood it: secure data deciphered.
struct DecodedCommand {
    uint8_t cla = 0;
    uint8_t ins = 0;
    uint8_t p1 = 0;
    uint8_t p2 = 0;
    uint16_t le = 0;
    bool secure = false;
    std::vector<uint8_t> data;
    uint16_t sw = 0;
};

// Changes a reply frame before it leaves the token (hostile-token tests). It runs while the
// token holds its lock, so it must not call the token.
using ReplyFault = std::function<void(std::vector<uint8_t>& replyFrame)>;
// Changes the plaintext of a secure reply (next counter, data length, data) before the token
// enciphers it, so that the host receives a valid envelope around altered content. Same rule.
using SecureReplyFault = std::function<void(std::vector<uint8_t>& plainBody)>;

struct TokenState;

// What lies on the token, as plain values a test compares: everything it keeps without power,
// and the PIN verification in force (not its code, which is new with every verification). Keys
// are given by their public halves.
struct TokenContents {
    struct PinRecord {
        std::vector<uint8_t> digest;
        uint8_t maxTries = 0;
        uint8_t triesLeft = 0;
        uint8_t failures = 0;
        bool isDefault = true;
        bool operator==(const PinRecord&) const = default;
    };
    std::array<uint8_t, 32> label{};
    std::vector<uint8_t> serial;
    std::array<PinRecord, 2> pins;
    std::vector<std::pair<std::string, uint16_t>> containers;  // name and base file identifier
    std::map<uint16_t, std::vector<uint8_t>> publicKeys;
    std::map<uint16_t, std::vector<uint8_t>> certificates;
    std::map<uint16_t, std::vector<uint8_t>> files;
    std::vector<uint8_t> flash;
    std::optional<uint8_t> verifiedPin;  // the PIN type of the verification in force
    bool operator==(const TokenContents&) const = default;
};

class KurvToken final : public FrameDevice {
public:
    explicit KurvToken(TokenConfig config = {});
    ~KurvToken() override;
    KurvToken(const KurvToken&) = delete;
    KurvToken& operator=(const KurvToken&) = delete;

    std::vector<uint8_t> Exchange(std::span<const uint8_t> commandFrame) override;

    // Knobs.
    void SetButtonMode(ButtonMode mode, unsigned polls = 0);
    void PressButton();  // a touch counts only while the token waits for one
    void DropSession();
    void PowerCycle();  // loses what a real token loses without power
    void AlterReply(unsigned exchangesFromNow, ReplyFault fault);  // 0: the next exchange
    // Alters the plaintext of that exchange's reply when it is a secure one; a plain reply of
    // that exchange passes unchanged and the fault is dropped.
    void AlterSecureReply(unsigned exchangesFromNow, SecureReplyFault fault);
    // From now on the data of every successful reply to the command INS/P1 are cut to length
    // bytes, or filled out to it with kReplyFill bytes (a token that answers short, or sends
    // more than it holds); nullopt ends that.
    void FixReplyData(uint8_t ins, uint8_t p1, std::optional<size_t> length);
    static constexpr uint8_t kReplyFill = 0xA5;
    // Everything the token holds, stored and volatile, but its manufacture (chip serial, keys of
    // its own, maker signature), the button and the test hooks. Restore puts a saved state back
    // into the token it came from, so a test replays from there without issuing a new token.
    std::shared_ptr<const TokenState> Save() const;
    void Restore(const TokenState& state);

    // Inspection.
    const TokenConfig& Config() const { return m_config; }
    uint8_t TransportAlg() const { return m_transportAlg; }
    std::vector<uint8_t> ChipSerial() const;
    bool WaitingForButton() const;
    bool HasSession() const;
    uint8_t TriesLeft(uint8_t pinType) const;
    std::vector<DecodedCommand> Decoded() const;
    void ClearDecoded();
    size_t ExchangeCount() const;
    std::optional<std::vector<uint8_t>> File(uint16_t fileId) const;
    std::vector<std::string> ContainerNames() const;
    std::vector<uint8_t> PublicKey(uint16_t keyId) const;  // empty when there is no key
    TokenContents Contents() const;
    // The base file identifier of a container: its keys and certificates are base | key spec.
    std::optional<uint16_t> ContainerBase(const std::string& name) const;
    std::optional<std::vector<uint8_t>> Certificate(uint16_t certId) const;  // none when absent

private:
    friend struct TokenState;

    struct Apdu {
        uint8_t ins = 0;
        uint8_t p1 = 0;
        uint8_t p2 = 0;
        uint16_t le = 0;
        std::span<const uint8_t> data;
    };
    struct Answer {
        uint16_t sw = 0x9000;
        std::vector<uint8_t> data;
    };
    using Handler = Answer (KurvToken::*)(const Apdu&);
    struct Route {
        uint8_t ins;
        bool secure;
        Handler handler;
    };

    struct Pin {
        std::vector<uint8_t> digest;  // MD5 of the PIN; the token keeps no PIN itself
        uint8_t maxTries = 0;
        uint8_t triesLeft = 0;
        uint8_t failures = 0;  // consecutive wrong tries
        bool isDefault = true;
    };
    struct Challenge {
        bool valid = false;
        uint8_t ins = 0;
        uint8_t pinType = 0;
        std::array<uint8_t, 16> value{};
    };
    struct Login {
        bool valid = false;
        uint8_t pinType = 0;
        std::array<uint8_t, 16> code{};
    };
    struct Container {
        std::string name;
        uint16_t base = 0;
    };
    struct PieceWrite {
        bool active = false;
        uint16_t id = 0;
        uint32_t next = 0;
    };
    struct RsaImport {
        bool active = false;
        uint16_t keyId = 0;
        uint8_t pieces = 0;
        std::vector<uint8_t> block;
    };
    struct SymKey {
        std::array<uint8_t, 16> key{};
        uint64_t serial = 0;  // import order: the newest key serves a cipher word
    };

    // Issuing and framing (KurvToken.cpp).
    void Issue();
    std::vector<uint8_t> Process(std::span<const uint8_t> frame, DecodedCommand& record);
    Answer Dispatch(const Apdu& apdu, bool secure);
    std::vector<uint8_t> Frame(uint16_t sw, std::span<const uint8_t> data) const;
    void ApplyFaults(std::vector<uint8_t>& reply);
    void ApplySecureFaults(std::vector<uint8_t>& body);
    static Answer Status(uint16_t sw) { return Answer{sw, {}}; }
    void EndSession();
    static std::array<uint8_t, 16> Random16();
    static std::vector<uint8_t> PinDigest(const std::string& pin);

    // Chip, flash and application (KurvTokenChip.cpp).
    Answer SetLabel(const Apdu& apdu);
    Answer SetSerial(const Apdu& apdu);
    Answer GetInfo(const Apdu& apdu);
    Answer ExportAuthKey(const Apdu& apdu);
    Answer EraseFlash(const Apdu& apdu);
    Answer WriteFlash(const Apdu& apdu);
    Answer ReadFlash(const Apdu& apdu);
    Answer OpenApplication(const Apdu& apdu);
    Answer GenRandom(const Apdu& apdu);
    std::vector<uint8_t> DeviceInfo() const;
    uint32_t UsedSpace() const;

    // Authentication, session, PINs and the button (KurvTokenPin.cpp).
    Answer ExternalAuth(const Apdu& apdu);
    Answer SetSessionKey(const Apdu& apdu);
    Answer PinStatus(const Apdu& apdu);
    Answer PinExchange(const Apdu& apdu);
    Answer ClearAuthCode(const Apdu& apdu);
    Answer AnswerChallenge(const Apdu& apdu, const Challenge& challenge);
    Answer VerifyPin(uint8_t pinType, std::span<const uint8_t> answer, const Challenge& challenge);
    Answer ChangePin(uint8_t pinType, std::span<const uint8_t> answer, const Challenge& challenge);
    Answer AdminAnswer(uint8_t ins, uint8_t p2, std::span<const uint8_t> answer, const Challenge& challenge);
    bool PinAnswerMatches(const Pin& pin, std::span<const uint8_t> answer, const Challenge& challenge) const;
    uint16_t WrongPin(Pin& pin);
    uint16_t ButtonGate();
    void ResetApplication();
    // 9000 when the code is the one of the current verification (of the user PIN unless any
    // PIN will do), else 6982.
    uint16_t CheckCode(std::span<const uint8_t> code, bool userOnly) const;
    bool HostAuthenticated() const { return m_authenticated; }

    // Containers, files and certificates (KurvTokenStore.cpp).
    Answer EnumContainers(const Apdu& apdu);
    Answer CreateContainer(const Apdu& apdu);
    Answer DeleteContainer(const Apdu& apdu);
    Answer OpenContainer(const Apdu& apdu);
    Answer FileInfo(const Apdu& apdu);
    Answer CreateFile(const Apdu& apdu);
    Answer DeleteFile(const Apdu& apdu);
    Answer WriteFile(const Apdu& apdu);
    Answer ReadFile(const Apdu& apdu);
    Answer WriteCert(const Apdu& apdu);
    Answer ReadCert(const Apdu& apdu);
    std::vector<uint8_t> ContainerRecord(const Container& container) const;
    static Answer ReadRange(const std::vector<uint8_t>& content, uint16_t offset, uint16_t le);
    const Container* FindContainer(std::span<const uint8_t> name) const;
    const Container* ContainerOfKey(uint16_t keyId) const;
    // Checks the piece flags of a write, its place in the running sequence and its range; on
    // success the sequence moves on past the piece.
    static uint16_t NextPiece(PieceWrite& state, uint8_t flags, uint16_t id, uint32_t offset, size_t length,
                              size_t limit);

    // Key commands (KurvTokenKeys.cpp).
    Answer GenerateRsa(const Apdu& apdu);
    Answer GenerateSm2(const Apdu& apdu);
    Answer ExportPublicKey(const Apdu& apdu);
    Answer ImportSymKey(const Apdu& apdu);
    Answer ImportWrappedKey(const Apdu& apdu);
    Answer ImportRsaKeyPair(const Apdu& apdu);
    Answer ImportSm2KeyPair(const Apdu& apdu);
    Answer FinishRsaImport(uint8_t keyType, uint8_t flag);
    std::optional<std::vector<uint8_t>> Unwrap(const TokenKey& key, std::span<const uint8_t> wrapped) const;
    const TokenKey* UnwrapKeyFor(uint16_t keyId) const;
    // Reads APDU_AUTH_PREFIX: code, zero field and key id; the code must authorise the user.
    uint16_t ReadAuthorised(TokenReader& reader, uint16_t& keyId, bool userOnly = true) const;

    // Cryptographic commands (KurvTokenCrypto.cpp).
    Answer Sm2Decrypt(const Apdu& apdu);
    Answer Sm2Sign(const Apdu& apdu);
    Answer RsaPrivate(const Apdu& apdu);
    Answer AdminSign(const Apdu& apdu);
    Answer SymInit(const Apdu& apdu);
    Answer SymUpdate(const Apdu& apdu);
    Answer SymFinal(const Apdu& apdu);
    Answer Hash(const Apdu& apdu);
    Answer SymRun(const Apdu& apdu, bool finish);

    static const Route kRoutes[];

    const TokenConfig m_config;
    uint8_t m_transportAlg = 0;
    mutable std::mutex m_mutex;

    // Manufacture.
    std::vector<uint8_t> m_chipSerial;
    std::array<uint8_t, 16> m_externalAuthKey{};
    std::unique_ptr<TokenKey> m_authKey;
    std::vector<uint8_t> m_makerSignature;
    std::unique_ptr<TokenKey> m_pinKey;  // the RSA-1024 key PIN answers are encrypted under

    // Persistent state.
    std::array<uint8_t, 32> m_label{};
    std::vector<uint8_t> m_serial;
    Pin m_pins[2];
    std::vector<Container> m_containers;
    std::map<uint16_t, std::shared_ptr<const TokenKey>> m_keys;  // shared with saved states
    std::map<uint16_t, std::vector<uint8_t>> m_certs;
    std::map<uint16_t, std::vector<uint8_t>> m_files;
    std::vector<uint8_t> m_flash;

    // Volatile state.
    bool m_authenticated = false;
    std::optional<std::array<uint8_t, 16>> m_authChallenge;
    std::optional<std::array<uint8_t, 16>> m_sessionKey;
    uint16_t m_counter = 0;
    Challenge m_challenge;
    Login m_login;
    PieceWrite m_fileWrite;
    PieceWrite m_certWrite;
    RsaImport m_rsaImport;
    std::map<uint16_t, SymKey> m_symKeys;  // by cipher word
    std::optional<SymKey> m_unwrappedKey;
    uint64_t m_symSerial = 0;
    CipherCtx m_cipher;
    bool m_cipherEncrypts = false;
    MdCtx m_hash;

    // Button.
    ButtonMode m_buttonMode = ButtonMode::Manual;
    unsigned m_buttonPolls = 0;
    bool m_buttonWaiting = false;
    bool m_buttonPressed = false;
    unsigned m_buttonPollCount = 0;

    // Test hooks.
    size_t m_exchanges = 0;
    std::vector<std::pair<size_t, ReplyFault>> m_faults;
    std::vector<std::pair<size_t, SecureReplyFault>> m_secureFaults;
    std::map<std::pair<uint8_t, uint8_t>, size_t> m_replyLengths;
    std::vector<DecodedCommand> m_decoded;
};

}  // namespace yent::sim
