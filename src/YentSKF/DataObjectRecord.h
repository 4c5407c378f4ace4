// The on-token format of the application's data objects: a record table file naming up to four
// objects, and for each object up to 32 content files ("parts"). A content larger than one part
// is a stream with an 8-byte header ("TOLM", the content length) cut into parts of 0x6000 bytes.
// All numbers are little-endian.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

inline constexpr WORD DATA_OBJECT_RECORD_FILE = 0xD000;
inline constexpr WORD DATA_OBJECT_FILE_BASE = 0xD020;
inline constexpr size_t MAX_DATA_RECORD_NUMBER = 4;
inline constexpr ULONG DATA_OBJECT_MAX_PARTS = 32;
inline constexpr ULONG MAX_FILE_CONTENT_LEN = 0x6000;
inline constexpr size_t DATA_OBJECT_NAME_ROOM = 64;

inline constexpr uint8_t DATA_OBJECT_IN_USE = 1;
inline constexpr uint8_t DATA_OBJECT_FREE_ERASED = 0xFF;
inline constexpr uint8_t DATA_OBJECT_READ_PROTECTED = 1;
// Byte 2 of every record the library writes; never read.
inline constexpr uint8_t DATA_OBJECT_RESERVED_MARK = 1;

inline constexpr char DATA_OBJECT_MAGIC[] = {'T', 'O', 'L', 'M'};
inline constexpr ULONG DATA_OBJECT_HEADER_LEN = 8;
// The largest content: 32 parts of 0x6000 bytes less the header.
inline constexpr ULONG MAX_DATA_OBJECT_SIZE =
    DATA_OBJECT_MAX_PARTS * MAX_FILE_CONTENT_LEN - DATA_OBJECT_HEADER_LEN;

#pragma pack(push, 1)
struct DATA_OBJECT_RECORD {
    uint8_t bUsedFlag;  // DATA_OBJECT_IN_USE; 0 and 0xFF are free
    uint8_t bReadProtected;
    uint8_t byReserved1;
    uint8_t byReserved2;
    uint16_t wFileId;  // part 0 of the record's object
    uint16_t wReserved;
    uint32_t dwReserved;
    uint32_t dwAppNameLen;
    char szAppName[DATA_OBJECT_NAME_ROOM];
    uint32_t dwFileNameLen;
    char szFileName[DATA_OBJECT_NAME_ROOM];
};
#pragma pack(pop)
static_assert(sizeof(DATA_OBJECT_RECORD) == 148);
static_assert(offsetof(DATA_OBJECT_RECORD, szFileName) == 84);

inline constexpr ULONG DATA_OBJECT_TABLE_SIZE = sizeof(DATA_OBJECT_RECORD) * MAX_DATA_RECORD_NUMBER;
static_assert(DATA_OBJECT_TABLE_SIZE == 592);

// Part k of the object of record i.
constexpr WORD DataObjectPartId(size_t index, ULONG part)
{
    return static_cast<WORD>(DATA_OBJECT_FILE_BASE + DATA_OBJECT_MAX_PARTS * index + part);
}
