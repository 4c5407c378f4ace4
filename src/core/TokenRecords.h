// The fixed-layout records the token keeps and returns: its device information, a key
// container, an operation-log entry, and the key-pair records of RSA and SM2 keys.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "softcrypto/SoftCrypto.h"

// The token's device information. Numbers arrive big-endian; GetDeviceInfo turns the ones the
// library reads into host order in place.
struct KV_DEVINFO {
    uint8_t Version[2];
    uint8_t Reserved0[2];
    char Manufacturer[64];
    char Issuer[64];
    char Label[32];
    char SerialNumber[32];
    uint8_t HWVersion[2];
    uint8_t FirmwareVersion[2];
    uint32_t AlgSymCap;
    uint32_t AlgAsymCap;
    uint32_t AlgHashCap;
    uint32_t DevAuthAlgId;  // bits 8 to 15: the transport-key algorithm
    uint32_t TotalSpace;
    uint32_t FreeSpace;
    uint16_t MaxBufferSize;
    uint16_t Reserved1;
    uint16_t DeviceMode;
    uint8_t Reserved2[2];
    uint16_t Reserved3;
    uint16_t LifeStatus;
    uint8_t Reserved4[52];
};
static_assert(sizeof(KV_DEVINFO) == 288);
static_assert(offsetof(KV_DEVINFO, AlgSymCap) == 200);
static_assert(offsetof(KV_DEVINFO, MaxBufferSize) == 224);
static_assert(offsetof(KV_DEVINFO, LifeStatus) == 234);

inline constexpr uint16_t KV_DEVICE_MODE_BUTTON = 2;
inline constexpr uint16_t KV_LIFE_STATUS_APP_EXISTS = 0x7F00;

inline constexpr uint8_t KV_KEY_EXCHANGE = 1;
inline constexpr uint8_t KV_KEY_SIGNATURE = 2;

inline constexpr uint8_t KV_CONTAINER_TYPE_RSA = 1;
inline constexpr uint8_t KV_CONTAINER_TYPE_SM2 = 2;

inline constexpr size_t KV_CTNR_NAME_LENGTH = 40;

// The part of a container record that the open-container command returns (bytes 0 to 7), with
// the two bytes that follow it.
struct KV_CONTAINER_HEADER {
    uint8_t ContainerType;
    uint8_t Reserved1;
    uint8_t FileIdHigh;
    uint8_t FileIdLow;
    uint8_t ExKeyType;
    uint8_t ExCertFlag;
    uint8_t SignKeyType;
    uint8_t SignCertFlag;
    uint8_t Reserved2;
    uint8_t NameLen;
};
static_assert(sizeof(KV_CONTAINER_HEADER) == 10);

inline constexpr size_t KV_CONTAINER_OPEN_REPLY_LENGTH = 8;

// One key container as the token keeps it.
struct KV_CONTAINER {
    KV_CONTAINER_HEADER Header;
    char Name[KV_CTNR_NAME_LENGTH];  // NUL-padded when shorter than 40 bytes
};
static_assert(sizeof(KV_CONTAINER) == 50);

// The token file of a container's key of one usage, which also holds that key's certificate.
constexpr uint16_t ContainerKeyFileId(const KV_CONTAINER_HEADER& header, uint8_t keySpec)
{
    return static_cast<uint16_t>((header.FileIdHigh << 8) | (header.FileIdLow | keySpec));
}

// One entry of the token's operation log.
struct KV_LOG_RECORD {
    uint8_t Seq;  // 0 to 254; KV_LOG_EMPTY_SLOT marks a slot never written
    char Tag[11];
    uint8_t Time[4];  // seconds since 1970, low 32 bits, little-endian
};
static_assert(sizeof(KV_LOG_RECORD) == 16);

// An RSA key pair: the public record first, then the private part in the token's own format.
struct KV_RSA_KEYPAIR {
    KV_RSA_PUBKEY Public;
    uint8_t Private[256];
    uint32_t PrivateLen;
};
static_assert(sizeof(KV_RSA_KEYPAIR) == 780);

// An SM2 key pair record: the public point, then a field the library never fills.
struct KV_SM2_KEYPAIR {
    KV_SM2_PUBKEY Public;
    uint8_t Private[32];
};
static_assert(sizeof(KV_SM2_KEYPAIR) == 96);
