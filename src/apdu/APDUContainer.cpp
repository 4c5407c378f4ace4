#include "apdu/APDUContainer.h"

#include <cstring>

#include "apdu/WipedArray.h"
#include "common/Steps.h"

namespace {

constexpr APDU_COMMAND kEnumContainer{APDU_CLA_PLAIN, 0x46, 0x01, 0x01, APDU_CONTAINER_LIST_LEN};
constexpr APDU_COMMAND kCreateContainer{APDU_CLA_SECURE, 0x40, 0x00, 0x00, 0};
constexpr APDU_COMMAND kDeleteContainer{APDU_CLA_SECURE, 0x48, 0x00, 0x01, 0};
constexpr APDU_COMMAND kOpenContainer{APDU_CLA_PLAIN, 0x4A, 0x00, 0x00, APDU_CONTAINER_OPEN_LEN};

// The delete command marks the name that follows with this byte.
constexpr uint8_t kByName[] = {0xFF};
constexpr size_t kCodeAndNameLen = APDU_AUTH_CODE_LEN + 2 + sizeof kByName + APDU_CONTAINER_NAME_MAX;

// The name's characters; a name longer than a record holds fits no command. Its lines go out under
// the name of the command it serves.
HRESULT ContainerName(const char* szName, ConstBytes& name)
{
    KV_REQUIRE(szName, KV_ERR_NULL_PARAM);
    const size_t length = strnlen(szName, APDU_CONTAINER_NAME_MAX + 1);
    KV_FAIL_IF(length > APDU_CONTAINER_NAME_MAX, "CHECK szName length", KV_ERR_DATA_LENGTH);
    name = {reinterpret_cast<const uint8_t*>(szName), length};
    return KV_ERR_OK;
}

}  // namespace

HRESULT CAPDUContainer::EnumContainer(BYTE* pbyOut, ULONG* pulLength)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbyOut, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pulLength, KV_ERR_NULL_PARAM);
    CommandData<2> data;
    data.Writer().PutZeros(2);
    KV_STEP("Transact", Transact(kEnumContainer, data.Writer(), ReplyInto(pbyOut, pulLength)));
    return KV_ERR_OK;
}

HRESULT CAPDUContainer::CreateContainer(const BYTE* pbyAuthCode, const char* szName)
{
    const yent::trace::Operation operationScope;
    KV_STEP("CodeAndName", CodeAndName(kCreateContainer, pbyAuthCode, {}, szName));
    return KV_ERR_OK;
}

HRESULT CAPDUContainer::DeleteContainerByName(const BYTE* pbyAuthCode, const char* szName)
{
    const yent::trace::Operation operationScope;
    KV_STEP("CodeAndName", CodeAndName(kDeleteContainer, pbyAuthCode, kByName, szName));
    return KV_ERR_OK;
}

HRESULT CAPDUContainer::CodeAndName(const APDU_COMMAND& command, const BYTE* pbyAuthCode, ConstBytes marker,
                                    const char* szName)
{
    KV_REQUIRE(pbyAuthCode, KV_ERR_NULL_PARAM);
    ConstBytes name;
    KV_STEP("ContainerName", ContainerName(szName, name));
    CommandData<kCodeAndNameLen> data;
    data.Writer().Put({pbyAuthCode, APDU_AUTH_CODE_LEN}).PutZeros(2).Put(marker).Put(name);
    KV_STEP("Transact", Transact(command, data.Writer()));
    return KV_ERR_OK;
}

HRESULT CAPDUContainer::OpenContainer(const char* szName, BYTE* pbyOut, ULONG* pulLength)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pbyOut, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pulLength, KV_ERR_NULL_PARAM);
    ConstBytes name;
    KV_STEP("ContainerName", ContainerName(szName, name));
    KV_STEP("Transact", Transact(kOpenContainer, name, ReplyInto(pbyOut, pulLength)));
    return KV_ERR_OK;
}
