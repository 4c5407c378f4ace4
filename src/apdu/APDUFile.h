// CAPDUFile: the commands on the token's data files (information, creation, deletion, and writing
// and reading cut into pieces) and the command that opens the token's application.
#pragma once

#include "apdu/APDU.h"

// A file is at most this long, and every offset inside it is a 16-bit number.
inline constexpr ULONG APDU_MAX_FILE_LEN = 0x10000;

inline constexpr uint8_t APDU_FILE_INFO_SIZE = 0;  // the file size, 2 bytes big-endian
inline constexpr uint8_t APDU_FILE_INFO_FULL = 1;  // 20 bytes of file information
inline constexpr ULONG APDU_FILE_SIZE_LEN = 2;
inline constexpr ULONG APDU_FILE_INFO_LEN = 20;
inline constexpr ULONG APDU_APP_INFO_LEN = 72;  // the application name (32), its information (40)

class CAPDUFile : public CAPDU {
public:
    using CAPDU::CAPDU;

    // With pbyOut and pulLength (capacity in, bytes received out) the information is copied: a
    // size of 2 bytes for flag 0, 20 bytes for flag 1, which must arrive whole. With either NULL
    // the command only tells whether the file exists.
    HRESULT GetFileInfo(uint16_t wFileId, uint8_t byFlag, BYTE* pbyOut, ULONG* pulLength);
    // Writes ulLength bytes at wOffset in pieces of 256; the range must lie inside the file.
    HRESULT WriteFile(uint16_t wFileId, uint16_t wOffset, const BYTE* pbyData, ULONG ulLength);
    // Reads *pulLength bytes from wOffset in pieces of at most 256; *pulLength becomes the number
    // of bytes read, also when a piece fails.
    HRESULT ReadFile(uint16_t wFileId, uint16_t wOffset, BYTE* pbyOut, ULONG* pulLength);
    HRESULT CreateDataFile(uint16_t wFileId, uint16_t wSize);
    HRESULT DeleteDataFile(uint16_t wFileId);
    // The application's name and information, at most 72 bytes. *pulLength: the buffer's capacity
    // on entry, the bytes received on return.
    HRESULT OpenApplication(BYTE* pbyOut, ULONG* pulLength);
};
