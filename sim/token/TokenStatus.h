// The status words the simulated token answers with. The token's own statuses are those the
// library knows by name; the rest are the ISO 7816-4 statuses a strict card gives.
#pragma once

#include <cstdint>

namespace yent::sim::sw {

inline constexpr uint16_t kOk = 0x9000;
inline constexpr uint16_t kAuthenticationFailed = 0x6300;
inline constexpr uint16_t kPinIncorrect = 0x63C0;  // OR the tries left
inline constexpr uint16_t kWrongLength = 0x6700;
inline constexpr uint16_t kSecurityStatus = 0x6982;
inline constexpr uint16_t kPinLocked = 0x6983;
inline constexpr uint16_t kConditionsOfUse = 0x6985;
inline constexpr uint16_t kWrongData = 0x6A80;
inline constexpr uint16_t kNotFound = 0x6A88;
inline constexpr uint16_t kAlreadyExists = 0x6A89;
inline constexpr uint16_t kWrongP1P2 = 0x6A86;
inline constexpr uint16_t kWrongOffset = 0x6B00;
inline constexpr uint16_t kInsNotSupported = 0x6D00;
inline constexpr uint16_t kClaNotSupported = 0x6E00;
inline constexpr uint16_t kFileNotFound = 0xF102;
inline constexpr uint16_t kNoRoom = 0xF104;
inline constexpr uint16_t kCertNotFound = 0xF20C;
inline constexpr uint16_t kKeyNotFound = 0xF20D;
inline constexpr uint16_t kWaitButton = 0xF321;
inline constexpr uint16_t kButtonCancelled = 0xF322;
inline constexpr uint16_t kButtonTimeout = 0xF323;
inline constexpr uint16_t kDecryptPad = 0xF525;
inline constexpr uint16_t kSecureMessaging = 0xF526;

}  // namespace yent::sim::sw
