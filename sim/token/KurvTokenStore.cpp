// Containers, data files and certificate files.
#include <algorithm>

#include "KurvToken.h"
#include "TokenStatus.h"

namespace yent::sim {

namespace {
constexpr size_t kNameMax = 40;
constexpr size_t kRecordSize = 50;
constexpr size_t kListedRecords = 5;  // one reply of at most 256 bytes
constexpr size_t kOpenReplySize = 8;
constexpr uint8_t kDeleteMarker = 0xFF;
constexpr uint16_t kFirstBase = 0x2F10;
constexpr uint16_t kBaseStep = 0x10;
constexpr uint8_t kContainerRsa = 1;
constexpr uint8_t kContainerSm2 = 2;
constexpr uint8_t kFileInfoSize = 0;
constexpr uint8_t kFileInfoFull = 1;
constexpr size_t kFileSizeReply = 2;
constexpr size_t kFileInfoReply = 20;
constexpr uint8_t kFileTypeBinary = 1;
constexpr size_t kPieceMax = 256;
constexpr size_t kCertFileSize = 2560;
constexpr uint8_t kPieceMore = 0xA0;
constexpr uint8_t kPieceLast = 0xB0;
constexpr uint8_t kPieceFirst = 0x01;
constexpr uint16_t kNoFile = 0x0000;
constexpr uint16_t kReservedFile = 0xFFFF;

bool ValidName(std::span<const uint8_t> name)
{
    return !name.empty() && name.size() <= kNameMax && std::find(name.begin(), name.end(), 0) == name.end();
}

// The data of a read: 00 00, the file id and the offset; Le asks for at most one piece.
bool ParseRead(std::span<const uint8_t> data, uint16_t le, uint16_t& id, uint16_t& offset)
{
    TokenReader reader(data);
    return reader.ExpectZeros(2) && reader.GetBE16(id) && reader.GetBE16(offset) && reader.Remaining() == 0 &&
           le <= kPieceMax;
}

// The tail of a write: the offset, the piece length and the piece.
bool ParsePiece(TokenReader& reader, uint16_t le, uint16_t& offset, std::span<const uint8_t>& piece)
{
    uint16_t length = 0;
    return reader.GetBE16(offset) && reader.GetBE16(length) && length <= kPieceMax &&
           reader.Remaining() == length && reader.Take(length, piece) && le == 0;
}

}  // namespace

KurvToken::Answer KurvToken::ReadRange(const std::vector<uint8_t>& content, uint16_t offset, uint16_t le)
{
    if (le == 0) return Status(sw::kOk);
    if (offset >= content.size()) return Status(sw::kWrongOffset);
    const size_t count = std::min<size_t>(le, content.size() - offset);
    return Answer{sw::kOk, std::vector<uint8_t>(content.begin() + offset, content.begin() + offset + count)};
}

std::vector<uint8_t> KurvToken::ContainerRecord(const Container& container) const
{
    const auto keyAlg = [&](uint16_t spec) -> uint8_t {
        const auto it = m_keys.find(container.base | spec);
        return it == m_keys.end() ? 0 : it->second->Alg();
    };
    const auto certFlag = [&](uint16_t spec) -> uint8_t {
        const auto it = m_certs.find(container.base | spec);
        return it != m_certs.end() && !it->second.empty() ? 1 : 0;
    };
    const uint8_t family = keyAlg(kKeySignature) ? keyAlg(kKeySignature) : keyAlg(kKeyExchange);
    const uint8_t type = family == 0 ? 0 : (family == kAlgSm2 ? kContainerSm2 : kContainerRsa);
    // Filled in place: the record has a fixed size and the name, at most 40 bytes, fits it.
    const uint8_t head[] = {type,
                            0,
                            static_cast<uint8_t>(container.base >> 8),
                            static_cast<uint8_t>(container.base),
                            keyAlg(kKeyExchange),
                            certFlag(kKeyExchange),
                            keyAlg(kKeySignature),
                            certFlag(kKeySignature),
                            0,
                            static_cast<uint8_t>(container.name.size())};
    std::vector<uint8_t> record(kRecordSize, 0);
    std::copy(std::begin(head), std::end(head), record.begin());
    std::copy_n(container.name.begin(), std::min(container.name.size(), kRecordSize - sizeof head),
                record.begin() + sizeof head);
    return record;
}

const KurvToken::Container* KurvToken::FindContainer(std::span<const uint8_t> name) const
{
    const auto it = std::find_if(m_containers.begin(), m_containers.end(), [&](const Container& c) {
        return std::equal(c.name.begin(), c.name.end(), name.begin(), name.end());
    });
    return it == m_containers.end() ? nullptr : &*it;
}

const KurvToken::Container* KurvToken::ContainerOfKey(uint16_t keyId) const
{
    const uint16_t spec = keyId & kKeySpecMask;
    if (spec != kKeyExchange && spec != kKeySignature) return nullptr;
    const auto it = std::find_if(m_containers.begin(), m_containers.end(),
                                 [&](const Container& c) { return c.base == (keyId & ~kKeySpecMask); });
    return it == m_containers.end() ? nullptr : &*it;
}

KurvToken::Answer KurvToken::EnumContainers(const Apdu& apdu)
{
    // The token answers its container list to P1 01 P2 01 only.
    if (apdu.p1 != 1 || apdu.p2 != 1) return Status(sw::kWrongP1P2);
    TokenReader reader(apdu.data);
    if (!reader.ExpectZeros(2) || reader.Remaining() != 0) return Status(sw::kWrongLength);
    const size_t count = std::min({m_containers.size(), kListedRecords, apdu.le / kRecordSize});
    std::vector<uint8_t> reply;
    for (size_t i = 0; i < count; ++i) Append(reply, ContainerRecord(m_containers[i]));
    return Answer{sw::kOk, std::move(reply)};
}

KurvToken::Answer KurvToken::CreateContainer(const Apdu& apdu)
{
    if (apdu.p1 != 0 || apdu.p2 != 0) return Status(sw::kWrongP1P2);
    TokenReader reader(apdu.data);
    std::span<const uint8_t> code;
    if (!reader.Take(kAuthCodeSize, code) || !reader.ExpectZeros(2) || apdu.le != 0)
        return Status(sw::kWrongLength);
    if (const uint16_t status = CheckCode(code, true); status != sw::kOk) return Status(status);
    const auto name = reader.Rest();
    if (!ValidName(name)) return Status(sw::kWrongData);
    if (FindContainer(name)) return Status(sw::kAlreadyExists);
    if (m_containers.size() >= m_config.containerCapacity) return Status(sw::kNoRoom);
    uint16_t base = kFirstBase;
    while (std::any_of(m_containers.begin(), m_containers.end(),
                       [&](const Container& c) { return c.base == base; }))
        base = static_cast<uint16_t>(base + kBaseStep);
    m_containers.push_back(Container{std::string(name.begin(), name.end()), base});
    return Status(sw::kOk);
}

KurvToken::Answer KurvToken::DeleteContainer(const Apdu& apdu)
{
    if (apdu.p1 != 0 || apdu.p2 != 1) return Status(sw::kWrongP1P2);
    TokenReader reader(apdu.data);
    std::span<const uint8_t> code;
    uint8_t marker = 0;
    if (!reader.Take(kAuthCodeSize, code) || !reader.ExpectZeros(2) || !reader.Get8(marker) || apdu.le != 0)
        return Status(sw::kWrongLength);
    if (const uint16_t status = CheckCode(code, true); status != sw::kOk) return Status(status);
    if (marker != kDeleteMarker || !ValidName(reader.Rest())) return Status(sw::kWrongData);
    const Container* container = FindContainer(reader.Rest());
    if (!container) return Status(sw::kNotFound);
    for (uint16_t spec : {kKeyExchange, kKeySignature}) {
        m_keys.erase(container->base | spec);
        m_certs.erase(container->base | spec);
    }
    if (m_rsaImport.active && ContainerOfKey(m_rsaImport.keyId) == container) m_rsaImport = {};
    m_containers.erase(m_containers.begin() + (container - m_containers.data()));
    return Status(sw::kOk);
}

KurvToken::Answer KurvToken::OpenContainer(const Apdu& apdu)
{
    if (apdu.p1 != 0 || apdu.p2 != 0) return Status(sw::kWrongP1P2);
    if (apdu.le < kOpenReplySize) return Status(sw::kWrongLength);
    if (!ValidName(apdu.data)) return Status(sw::kWrongData);
    const Container* container = FindContainer(apdu.data);
    if (!container) return Status(sw::kNotFound);
    auto record = ContainerRecord(*container);
    record.resize(kOpenReplySize);
    return Answer{sw::kOk, std::move(record)};
}

KurvToken::Answer KurvToken::FileInfo(const Apdu& apdu)
{
    if ((apdu.p1 != kFileInfoSize && apdu.p1 != kFileInfoFull) || apdu.p2 != 0) return Status(sw::kWrongP1P2);
    TokenReader reader(apdu.data);
    uint16_t id = 0;
    const size_t replySize = apdu.p1 == kFileInfoSize ? kFileSizeReply : kFileInfoReply;
    if (!reader.ExpectZeros(2) || !reader.GetBE16(id) || reader.Remaining() != 0 || apdu.le < replySize)
        return Status(sw::kWrongLength);
    const auto it = m_files.find(id);
    if (it == m_files.end()) return Status(sw::kFileNotFound);
    std::vector<uint8_t> reply;
    if (apdu.p1 == kFileInfoFull) AppendBE16(reply, id);
    AppendBE16(reply, static_cast<uint16_t>(it->second.size()));
    if (apdu.p1 == kFileInfoFull) {
        reply.push_back(kFileTypeBinary);
        reply.resize(kFileInfoReply, 0);
    }
    return Answer{sw::kOk, std::move(reply)};
}

KurvToken::Answer KurvToken::CreateFile(const Apdu& apdu)
{
    if (apdu.p1 != 0 || apdu.p2 != 0) return Status(sw::kWrongP1P2);
    TokenReader reader(apdu.data);
    uint16_t id = 0;
    uint16_t size = 0;
    if (!reader.ExpectZeros(2) || !reader.GetBE16(id) || !reader.GetBE16(size) || reader.Remaining() != 0 ||
        apdu.le != 0)
        return Status(sw::kWrongLength);
    if (!HostAuthenticated()) return Status(sw::kSecurityStatus);
    if (id == kNoFile || id == kReservedFile) return Status(sw::kWrongData);
    if (m_files.count(id)) return Status(sw::kAlreadyExists);
    if (UsedSpace() + size > m_config.totalSpace) return Status(sw::kNoRoom);
    // A new file reads as erased flash.
    m_files[id] = std::vector<uint8_t>(size, 0xFF);
    return Status(sw::kOk);
}

KurvToken::Answer KurvToken::DeleteFile(const Apdu& apdu)
{
    if (apdu.p1 != 0 || apdu.p2 != 0) return Status(sw::kWrongP1P2);
    TokenReader reader(apdu.data);
    uint16_t id = 0;
    if (!reader.ExpectZeros(2) || !reader.GetBE16(id) || reader.Remaining() != 0 || apdu.le != 0)
        return Status(sw::kWrongLength);
    if (!HostAuthenticated()) return Status(sw::kSecurityStatus);
    if (!m_files.erase(id)) return Status(sw::kFileNotFound);
    if (m_fileWrite.id == id) m_fileWrite = {};
    return Status(sw::kOk);
}

uint16_t KurvToken::NextPiece(PieceWrite& state, uint8_t flags, uint16_t id, uint32_t offset, size_t length,
                              size_t limit)
{
    const uint8_t kind = flags & ~kPieceFirst;
    if (kind != kPieceMore && kind != kPieceLast) {
        state = {};
        return sw::kWrongP1P2;
    }
    const bool first = (flags & kPieceFirst) != 0;
    if (!first && (!state.active || state.id != id || state.next != offset)) {
        state = {};
        return sw::kConditionsOfUse;
    }
    if (offset > limit || limit - offset < length) {
        state = {};
        return sw::kWrongOffset;
    }
    state = PieceWrite{kind == kPieceMore, id, static_cast<uint32_t>(offset + length)};
    return sw::kOk;
}

KurvToken::Answer KurvToken::WriteFile(const Apdu& apdu)
{
    if (apdu.p2 != 0) return Status(sw::kWrongP1P2);
    TokenReader reader(apdu.data);
    uint16_t id = 0;
    uint16_t offset = 0;
    std::span<const uint8_t> piece;
    if (!reader.ExpectZeros(2) || !reader.GetBE16(id) || !ParsePiece(reader, apdu.le, offset, piece))
        return Status(sw::kWrongLength);
    if (!HostAuthenticated()) return Status(sw::kSecurityStatus);
    const auto it = m_files.find(id);
    if (it == m_files.end()) return Status(sw::kFileNotFound);
    if (const uint16_t status = NextPiece(m_fileWrite, apdu.p1, id, offset, piece.size(), it->second.size());
        status != sw::kOk)
        return Status(status);
    std::copy(piece.begin(), piece.end(), it->second.begin() + offset);
    return Status(sw::kOk);
}

KurvToken::Answer KurvToken::ReadFile(const Apdu& apdu)
{
    if (apdu.p1 != 0 || apdu.p2 != 0) return Status(sw::kWrongP1P2);
    uint16_t id = 0;
    uint16_t offset = 0;
    if (!ParseRead(apdu.data, apdu.le, id, offset)) return Status(sw::kWrongLength);
    const auto it = m_files.find(id);
    if (it == m_files.end()) return Status(sw::kFileNotFound);
    return ReadRange(it->second, offset, apdu.le);
}

KurvToken::Answer KurvToken::WriteCert(const Apdu& apdu)
{
    if (apdu.p2 != 0) return Status(sw::kWrongP1P2);
    TokenReader reader(apdu.data);
    uint16_t id = 0;
    if (const uint16_t status = ReadAuthorised(reader, id); status != sw::kOk) return Status(status);
    uint16_t offset = 0;
    std::span<const uint8_t> piece;
    if (!ParsePiece(reader, apdu.le, offset, piece)) return Status(sw::kWrongLength);
    if (!ContainerOfKey(id)) return Status(sw::kNotFound);
    const bool first = (apdu.p1 & kPieceFirst) != 0;
    if (first && offset != 0) return Status(sw::kWrongOffset);
    const auto existing = m_certs.find(id);
    const size_t current = existing == m_certs.end() ? 0 : existing->second.size();
    if (UsedSpace() - current + offset + piece.size() > m_config.totalSpace) return Status(sw::kNoRoom);
    if (const uint16_t status = NextPiece(m_certWrite, apdu.p1, id, offset, piece.size(), kCertFileSize);
        status != sw::kOk)
        return Status(status);
    auto& content = m_certs[id];
    if (first) content.clear();
    content.resize(offset + piece.size());
    std::copy(piece.begin(), piece.end(), content.begin() + offset);
    return Status(sw::kOk);
}

KurvToken::Answer KurvToken::ReadCert(const Apdu& apdu)
{
    if (apdu.p1 != 0 || apdu.p2 != 0) return Status(sw::kWrongP1P2);
    uint16_t id = 0;
    uint16_t offset = 0;
    if (!ParseRead(apdu.data, apdu.le, id, offset)) return Status(sw::kWrongLength);
    const auto it = m_certs.find(id);
    if (it == m_certs.end() || it->second.empty()) return Status(sw::kCertNotFound);
    return ReadRange(it->second, offset, apdu.le);
}

}  // namespace yent::sim
