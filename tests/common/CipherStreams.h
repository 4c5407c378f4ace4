// Cipher streams that the token-layer and the export tests both run, each through its own calls:
// streams cut into pieces, each piece's output written over its own input or apart, and finals
// that the token answers with more than their command fixes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace yent::test {

// One stream of the on-token ciphers (SM4, or SM1 which the simulated token runs as AES-128).
struct InPlaceCase {
    const char* name;
    bool sm1;
    bool cbc;
    bool padded;
    size_t length;                    // of the plaintext
    std::vector<size_t> encryptCuts;  // update sizes; the rest of the stream goes last
    std::vector<size_t> decryptCuts;
};

// Pieces that end inside a block, on one, one byte past a 128-byte command piece, and streams of
// one piece after cuts of a few bytes, in each mode with and without padding.
inline const std::vector<InPlaceCase>& InPlaceCases()
{
    static const std::vector<InPlaceCase> cases = {
        {"SM4-CBC padded, 300 as 100 + 100 + 100, 304 as 160 + 144",
         false,
         true,
         true,
         300,
         {100, 100},
         {160}},
        {"SM4-ECB padded", false, false, true, 301, {3, 5, 10, 140}, {7, 129, 1}},
        {"SM4-CBC unpadded", false, true, false, 256, {15, 130}, {1, 16, 200}},
        {"SM4-ECB unpadded", false, false, false, 256, {15, 130}, {1, 16, 200}},
        {"SM1-CBC padded", true, true, true, 200, {17, 150}, {33, 100}},
        {"SM1-ECB padded", true, false, true, 200, {17, 150}, {33, 100}},
        {"SM1-CBC unpadded", true, true, false, 160, {9, 9, 9}, {31, 65}},
        {"SM1-ECB unpadded", true, false, false, 160, {9, 9, 9}, {31, 65}},
    };
    return cases;
}

// The update sizes: the cuts, then what is left of total.
inline std::vector<size_t> Pieces(const std::vector<size_t>& cuts, size_t total)
{
    std::vector<size_t> pieces = cuts;
    for (size_t cut : cuts) total -= cut;
    pieces.push_back(total);
    return pieces;
}

// The stream's pieces through update (data, size, target, room: the length it wrote), each piece
// written over its own input (in place) or into a buffer of its own, with room for the held bytes
// that come out ahead of it. The outputs, joined.
template <typename Update>
std::vector<uint8_t> RunPieces(const std::vector<uint8_t>& in, const std::vector<size_t>& pieces,
                               bool inPlace, Update update)
{
    constexpr size_t kRoomForHeld = 32;
    std::vector<uint8_t> out;
    size_t at = 0;
    for (size_t piece : pieces) {
        const auto from = in.begin() + static_cast<std::ptrdiff_t>(at);
        std::vector<uint8_t> work(from, from + static_cast<std::ptrdiff_t>(piece));
        work.resize(piece + kRoomForHeld, 0xEE);
        std::vector<uint8_t> apart(work.size());
        uint8_t* target = inPlace ? work.data() : apart.data();
        const size_t written = update(work.data(), piece, target, work.size());
        out.insert(out.end(), target, target + written);
        at += piece;
    }
    return out;
}

// A final that the token answers with 16 bytes more than its command fixes.
struct LyingFinal {
    const char* name;
    bool encrypt;
    bool padded;
    size_t held;   // bytes taken in by an update before the final
    size_t fixed;  // the reply the final command fixes: one byte for each byte sent
};

inline constexpr LyingFinal kLyingFinals[] = {
    {"encrypting, nothing held, unpadded", true, false, 0, 0},
    {"encrypting, 5 held, padded", true, true, 5, 16},
    {"decrypting an empty stream, unpadded", false, false, 0, 0},
    {"decrypting a held block, padded", false, true, 16, 16},
};

// The reply frame of such a final: status 90 00, the length, and that many bytes.
inline std::vector<uint8_t> LyingFinalReply(const LyingFinal& final)
{
    const size_t lie = final.fixed + 16;
    std::vector<uint8_t> reply = {0x90, 0x00, static_cast<uint8_t>(lie >> 8), static_cast<uint8_t>(lie)};
    reply.insert(reply.end(), lie, 0xA5);
    return reply;
}

}  // namespace yent::test
