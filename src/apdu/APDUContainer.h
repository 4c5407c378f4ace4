// CAPDUContainer: the commands that list, create, delete and open the token's key containers.
// Container names travel as their characters, without a terminating NUL.
#pragma once

#include "apdu/APDU.h"

inline constexpr ULONG APDU_CONTAINER_LIST_LEN = 256;  // up to five whole container records
inline constexpr ULONG APDU_CONTAINER_OPEN_LEN = 8;    // the first 8 bytes of a container record
// The longest name a container record holds.
inline constexpr size_t APDU_CONTAINER_NAME_MAX = 40;

class CAPDUContainer : public CAPDU {
public:
    using CAPDU::CAPDU;

    // Up to five 50-byte records, as the token sends them. *pulLength: the buffer's capacity on
    // entry, the bytes received on return.
    HRESULT EnumContainer(BYTE* pbyOut, ULONG* pulLength);
    // pbyAuthCode: the 16-byte PIN authorisation code. Names are NUL-terminated, at most 40 bytes.
    HRESULT CreateContainer(const BYTE* pbyAuthCode, const char* szName);
    HRESULT DeleteContainerByName(const BYTE* pbyAuthCode, const char* szName);
    // At most the first 8 bytes of the container's record. *pulLength: the buffer's capacity on
    // entry, the bytes received on return.
    HRESULT OpenContainer(const char* szName, BYTE* pbyOut, ULONG* pulLength);

private:
    // The authorisation code, 00 00, the marker and the name.
    HRESULT CodeAndName(const APDU_COMMAND& command, const BYTE* pbyAuthCode, ConstBytes marker,
                        const char* szName);
};
