// The certificate files of a container's keys. The library does not parse certificates: the
// DER length header at the front tells how many bytes the file holds.
#include <algorithm>
#include <cstring>

#include "common/Steps.h"
#include "core/DeviceOperator.h"

namespace {

constexpr ULONG FILE_SIZE_CERT = 2560;
constexpr ULONG kCertHeaderRead = 16;
constexpr ULONG kCertLengthFieldEnd = 4;  // tag, length-of-length, two length bytes
constexpr ULONG kCertPiece = APDU_PIECE_LEN;
constexpr BYTE kDerSequenceTag = 0x30;

// The total length a certificate's header announces: its content length plus the four bytes
// in front of the content.
ULONG AnnouncedLength(const BYTE* header)
{
    return ((ULONG{header[2]} << 8) | header[3]) + kCertLengthFieldEnd;
}

}  // namespace

HRESULT CDeviceOperator::ImportCert(const char* szContainerName, BYTE byKeySpec, const BYTE* pbCert,
                                    ULONG ulCertLen)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(szContainerName, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pbCert, KV_ERR_NULL_PARAM);
    WORD fileId = 0;
    KV_STEP("GetContainerInfo",
            GetContainerInfo(szContainerName, byKeySpec, FALSE, nullptr, nullptr, &fileId));
    KV_STEP("SetSessionKey", SetSessionKey(FALSE));
    KV_STEP("WriteCertFile", WriteCertFile(fileId, pbCert, ulCertLen));
    UpdateContainerCertFlag(szContainerName, byKeySpec);
    LogOperation("WriCert");
    return KV_ERR_OK;
}

HRESULT CDeviceOperator::WriteCertFile(WORD wFileId, const BYTE* pbCert, ULONG ulCertLen)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbCert, KV_ERR_NULL_PARAM);
    // The length is checked before the header bytes are read.
    KV_FAIL_IF(ulCertLen < kCertLengthFieldEnd, "CHECK ulCertLen", KV_ERR_CERT_FORMAT);
    const ULONG announced = AnnouncedLength(pbCert);
    KV_FAIL_IF(announced > FILE_SIZE_CERT || ulCertLen != announced, "CHECK certificate length",
               KV_ERR_CERT_FORMAT);

    CAPDUKey* keys = m_pDeviceContext->GetAPDUKey();
    const BYTE* code = Record()->GetAuthCode();
    for (ULONG offset = 0; offset < ulCertLen;) {
        const ULONG piece = std::min(ulCertLen - offset, kCertPiece);
        const BYTE flags = PieceFlags(offset == 0, offset + piece < ulCertLen);
        KV_STEP("GetAPDUKey()->WriteCert",
                keys->WriteCert(flags, code, wFileId, static_cast<WORD>(offset), pbCert + offset, piece));
        offset += piece;
    }
    return KV_ERR_OK;
}

HRESULT CDeviceOperator::ExportCert(const char* szContainerName, BYTE byKeySpec, BYTE* pbCert,
                                    ULONG* pulCertLen)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(szContainerName, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pulCertLen, KV_ERR_NULL_PARAM);
    WORD fileId = 0;
    KV_STEP("GetContainerInfo",
            GetContainerInfo(szContainerName, byKeySpec, TRUE, nullptr, nullptr, &fileId));
    KV_STEP("ReadCertFile", ReadCertFile(pbCert, fileId, pulCertLen));
    return KV_ERR_OK;
}

HRESULT CDeviceOperator::ReadCertFile(BYTE* pbCert, WORD wFileId, ULONG* pulCertLen)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pulCertLen, KV_ERR_NULL_PARAM);
    // Every return reports the total length the header announces (0 when it could not be read).
    ULONG total = 0;
    const ULONG capacity = *pulCertLen;
    const HRESULT hResult = [&]() -> HRESULT {
        CAPDUKey* keys = m_pDeviceContext->GetAPDUKey();
        BYTE header[kCertHeaderRead] = {};
        ULONG headerLength = sizeof header;
        KV_STEP("GetAPDUKey()->ReadCert", keys->ReadCert(wFileId, 0, header, &headerLength));
        KV_FAIL_IF(headerLength < kCertHeaderRead, "CHECK header length", KV_ERR_CERT_FORMAT);
        total = AnnouncedLength(header);
        KV_FAIL_IF(header[0] != kDerSequenceTag, "CHECK certificate tag", KV_ERR_CERT_FORMAT);
        KV_FAIL_IF(total > FILE_SIZE_CERT, "CHECK certificate length", KV_ERR_CERT_FORMAT);
        if (!pbCert) return KV_ERR_OK;
        KV_FAIL_IF(capacity < total, "CHECK *pulCertLen", KV_ERR_BUFFER_TOO_SMALL);

        BYTE piece[kCertPiece];
        for (ULONG offset = 0; offset < total;) {
            ULONG received = std::min(total - offset, kCertPiece);
            KV_STEP("GetAPDUKey()->ReadCert",
                    keys->ReadCert(wFileId, static_cast<WORD>(offset), piece, &received));
            // A piece without data makes no progress: the file is shorter than its header says.
            KV_FAIL_IF(received == 0, "CHECK piece length", KV_ERR_CERT_FORMAT);
            std::memcpy(pbCert + offset, piece, received);
            offset += received;
        }
        return KV_ERR_OK;
    }();
    *pulCertLen = total;
    return hResult;
}
