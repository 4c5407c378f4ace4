// The container operations and the operator's cache of the token's container records.
#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "apdu/APDUContainer.h"
#include "common/Steps.h"
#include "core/DeviceOperator.h"

namespace {

// The most container records one listing reply can carry: five of 50 bytes.
constexpr ULONG kEnumReplyRoom = APDU_CONTAINER_LIST_LEN;

// A record's name: its Name field up to the first NUL, at most 40 bytes.
std::string_view RecordName(const KV_CONTAINER& record)
{
    const size_t length = strnlen(record.Name, KV_CTNR_NAME_LENGTH);
    return {record.Name, length};
}

// The name length a record claims, never beyond its Name field.
size_t ListedNameLength(const KV_CONTAINER& record)
{
    return std::min<size_t>(record.Header.NameLen, KV_CTNR_NAME_LENGTH);
}

// The size of the multi-string of the cached names: each name and its NUL, then one more NUL.
ULONG NameListSize(const std::vector<KV_CONTAINER>& cache)
{
    size_t size = 0;
    for (const KV_CONTAINER& record : cache) size += ListedNameLength(record) + 1;
    return static_cast<ULONG>(size == 0 ? 0 : size + 1);
}

}  // namespace

KV_CONTAINER* CDeviceOperator::FindCachedContainer(const char* szContainerName)
{
    const std::string_view name(szContainerName);
    for (KV_CONTAINER& record : m_vecContainer) {
        if (RecordName(record) == name) return &record;
    }
    return nullptr;
}

HRESULT CDeviceOperator::EnumContainer(char* szNameList, ULONG* pulSize, ULONG /*ulReserved*/)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pulSize, KV_ERR_NULL_PARAM);
    if (szNameList) {
        // The names of the cache as a multi-string, into a buffer of at least the listed size.
        const ULONG size = NameListSize(m_vecContainer);
        const ULONG capacity = *pulSize;
        *pulSize = size;
        KV_FAIL_IF(capacity < size, "CHECK *pulSize", KV_ERR_BUFFER_TOO_SMALL);
        size_t position = 0;
        for (const KV_CONTAINER& record : m_vecContainer) {
            const size_t length = ListedNameLength(record);
            std::memcpy(szNameList + position, record.Name, length);
            szNameList[position + length] = '\0';
            position += length + 1;
        }
        if (size != 0) szNameList[position] = '\0';
        return KV_ERR_OK;
    }

    BYTE reply[kEnumReplyRoom] = {};
    ULONG length = sizeof reply;
    const HRESULT hResult =
        FoldLowerResult(m_pDeviceContext->GetAPDUContainer()->EnumContainer(reply, &length));
    if (hResult != KV_ERR_OK) {
        *pulSize = 0;
        KV_FAIL("GetAPDUContainer()->EnumContainer", "KV_ERR_OK != hResult", hResult);
    }
    m_vecContainer.clear();
    try {
        for (size_t offset = 0; offset + sizeof(KV_CONTAINER) <= length; offset += sizeof(KV_CONTAINER)) {
            KV_CONTAINER record;
            std::memcpy(&record, reply + offset, sizeof record);
            m_vecContainer.push_back(record);
        }
    } catch (const std::bad_alloc&) {
        KV_FAIL("m_vecContainer.push_back", "std::bad_alloc thrown", KV_ERR_NEW_OBJECT);
    }
    *pulSize = NameListSize(m_vecContainer);
    return KV_ERR_OK;
}

HRESULT CDeviceOperator::CreateContainer(const char* szContainerName)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(szContainerName, KV_ERR_NULL_PARAM);
    KV_STEP("SetSessionKey", SetSessionKey(FALSE));
    KV_STEP("GetAPDUContainer()->CreateContainer",
            m_pDeviceContext->GetAPDUContainer()->CreateContainer(Record()->GetAuthCode(), szContainerName));
    // The new container enters the cache on the next listing or reading of its name.
    LogOperation("CreCtnr");
    return KV_ERR_OK;
}

HRESULT CDeviceOperator::DeleteContainer(const char* szContainerName)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(szContainerName, KV_ERR_NULL_PARAM);
    KV_STEP("SetSessionKey", SetSessionKey(FALSE));
    KV_STEP("GetAPDUContainer()->DeleteContainerByName",
            m_pDeviceContext->GetAPDUContainer()->DeleteContainerByName(Record()->GetAuthCode(),
                                                                        szContainerName));
    if (KV_CONTAINER* cached = FindCachedContainer(szContainerName)) {
        m_vecContainer.erase(m_vecContainer.begin() + (cached - m_vecContainer.data()));
    }
    LogOperation("DelCtnr");
    return KV_ERR_OK;
}

HRESULT CDeviceOperator::ReadContainer(KV_CONTAINER* pContainer, BOOL bFromMemoryOnly)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pContainer, KV_ERR_NULL_PARAM);
    char name[KV_CTNR_NAME_LENGTH + 1] = {};
    const std::string_view wanted = RecordName(*pContainer);
    std::memcpy(name, wanted.data(), wanted.size());

    if (const KV_CONTAINER* cached = FindCachedContainer(name)) {
        pContainer->Header = cached->Header;
        return KV_ERR_OK;
    }
    if (bFromMemoryOnly) {
        KV_FAIL("ReadContainer", "Invalid container name", KV_ERR_CONTAINER_NAME);
    }

    BYTE reply[KV_CONTAINER_OPEN_REPLY_LENGTH] = {};
    ULONG length = sizeof reply;
    // A token may send fewer than the 8 header bytes: those it did not send read as 0, as a
    // container without keys or certificates.
    KV_STEP("GetAPDUContainer()->OpenContainer",
            m_pDeviceContext->GetAPDUContainer()->OpenContainer(name, reply, &length));
    std::memcpy(&pContainer->Header, reply, sizeof reply);
    pContainer->Header.NameLen = static_cast<uint8_t>(wanted.size());
    try {
        m_vecContainer.push_back(*pContainer);
    } catch (const std::bad_alloc&) {
        KV_FAIL("m_vecContainer.push_back", "std::bad_alloc thrown", KV_ERR_NEW_OBJECT);
    }
    return KV_ERR_OK;
}

HRESULT CDeviceOperator::GetContainerInfo(const char* szContainerName, BYTE byKeySpec, BOOL bFromMemoryOnly,
                                          BYTE* pbyAlgId, WORD* pwKeyFileId, WORD* pwCertFileId)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(szContainerName, KV_ERR_NULL_PARAM);
    const size_t nameLength = std::strlen(szContainerName);
    KV_FAIL_IF(nameLength > KV_CTNR_NAME_LENGTH, "CHECK container name length", KV_ERR_DATA_LENGTH);
    KV_CONTAINER record = {};
    std::memcpy(record.Name, szContainerName, nameLength);
    KV_STEP("ReadContainer", ReadContainer(&record, bFromMemoryOnly));

    const uint16_t fileId = ContainerKeyFileId(record.Header, byKeySpec);
    if (pbyAlgId)
        *pbyAlgId = byKeySpec == KV_KEY_SIGNATURE ? record.Header.SignKeyType : record.Header.ExKeyType;
    if (pwKeyFileId) *pwKeyFileId = fileId;
    if (pwCertFileId) *pwCertFileId = fileId;
    return KV_ERR_OK;
}

HRESULT CDeviceOperator::UpdateContainerKeyType(const char* szContainerName, BYTE byKeySpec, BYTE byAlgId)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(szContainerName, KV_ERR_NULL_PARAM);
    KV_CONTAINER* cached = FindCachedContainer(szContainerName);
    if (!cached) {
        KV_TRACE_NOTE(L"container not cached", KV_ERR_OK);
        return KV_ERR_OK;
    }
    cached->Header.ContainerType = byAlgId == KV_ALG_SM2 ? KV_CONTAINER_TYPE_SM2 : KV_CONTAINER_TYPE_RSA;
    if (byKeySpec == KV_KEY_SIGNATURE) {
        cached->Header.SignKeyType = byAlgId;
    } else {
        cached->Header.ExKeyType = byAlgId;
    }
    KV_TRACE_NOTE(L"cached container updated", KV_ERR_OK);
    return KV_ERR_OK;
}

HRESULT CDeviceOperator::UpdateContainerCertFlag(const char* szContainerName, BYTE byKeySpec)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(szContainerName, KV_ERR_NULL_PARAM);
    KV_CONTAINER* cached = FindCachedContainer(szContainerName);
    if (!cached) {
        KV_TRACE_NOTE(L"container not cached", KV_ERR_OK);
        return KV_ERR_OK;
    }
    if (byKeySpec == KV_KEY_SIGNATURE) {
        cached->Header.SignCertFlag = 1;
    } else {
        cached->Header.ExCertFlag = 1;
    }
    KV_TRACE_NOTE(L"cached container updated", KV_ERR_OK);
    return KV_ERR_OK;
}
