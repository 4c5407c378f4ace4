// Saving and restoring what the token holds, so that a test replays one operation from a known
// state many times without issuing a new token (RSA key generation is slow under emulation).
#include <openssl/evp.h>

#include "KurvToken.h"

namespace yent::sim {

namespace {

CipherCtx Copy(const CipherCtx& from)
{
    if (!from) return nullptr;
    CipherCtx copy(EVP_CIPHER_CTX_new());
    if (!copy || EVP_CIPHER_CTX_copy(copy.get(), from.get()) != 1) return nullptr;
    return copy;
}

MdCtx Copy(const MdCtx& from)
{
    if (!from) return nullptr;
    MdCtx copy(EVP_MD_CTX_new());
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), from.get()) != 1) return nullptr;
    return copy;
}

}  // namespace

// The token's members of the same names. Keys are immutable and shared with the token; the
// running cipher and hash are copied.
struct TokenState {
    std::array<uint8_t, 32> m_label{};
    std::vector<uint8_t> m_serial;
    std::array<KurvToken::Pin, 2> m_pins;
    std::vector<KurvToken::Container> m_containers;
    std::map<uint16_t, std::shared_ptr<const TokenKey>> m_keys;
    std::map<uint16_t, std::vector<uint8_t>> m_certs;
    std::map<uint16_t, std::vector<uint8_t>> m_files;
    std::vector<uint8_t> m_flash;
    bool m_authenticated = false;
    std::optional<std::array<uint8_t, 16>> m_authChallenge;
    std::optional<std::array<uint8_t, 16>> m_sessionKey;
    uint16_t m_counter = 0;
    KurvToken::Challenge m_challenge;
    KurvToken::Login m_login;
    KurvToken::PieceWrite m_fileWrite;
    KurvToken::PieceWrite m_certWrite;
    KurvToken::RsaImport m_rsaImport;
    std::map<uint16_t, KurvToken::SymKey> m_symKeys;
    std::optional<KurvToken::SymKey> m_unwrappedKey;
    uint64_t m_symSerial = 0;
    CipherCtx m_cipher;
    bool m_cipherEncrypts = false;
    MdCtx m_hash;

    ~TokenState()
    {
        if (m_sessionKey) OPENSSL_cleanse(m_sessionKey->data(), m_sessionKey->size());
    }

    // From the token into a state and back: the same list both ways.
    template <typename To, typename From>
    static void Transfer(To& to, const From& from)
    {
        std::copy(std::begin(from.m_pins), std::end(from.m_pins), std::begin(to.m_pins));
        to.m_label = from.m_label;
        to.m_serial = from.m_serial;
        to.m_containers = from.m_containers;
        to.m_keys = from.m_keys;
        to.m_certs = from.m_certs;
        to.m_files = from.m_files;
        to.m_flash = from.m_flash;
        to.m_authenticated = from.m_authenticated;
        to.m_authChallenge = from.m_authChallenge;
        to.m_sessionKey = from.m_sessionKey;
        to.m_counter = from.m_counter;
        to.m_challenge = from.m_challenge;
        to.m_login = from.m_login;
        to.m_fileWrite = from.m_fileWrite;
        to.m_certWrite = from.m_certWrite;
        to.m_rsaImport = from.m_rsaImport;
        to.m_symKeys = from.m_symKeys;
        to.m_unwrappedKey = from.m_unwrappedKey;
        to.m_symSerial = from.m_symSerial;
        to.m_cipher = Copy(from.m_cipher);
        to.m_cipherEncrypts = from.m_cipherEncrypts;
        to.m_hash = Copy(from.m_hash);
    }
};

std::shared_ptr<const TokenState> KurvToken::Save() const
{
    std::lock_guard lock(m_mutex);
    auto state = std::make_shared<TokenState>();
    TokenState::Transfer(*state, *this);
    return state;
}

void KurvToken::Restore(const TokenState& state)
{
    std::lock_guard lock(m_mutex);
    EndSession();  // wipes the key being replaced
    TokenState::Transfer(*this, state);
    m_buttonWaiting = m_buttonPressed = false;
}

}  // namespace yent::sim
