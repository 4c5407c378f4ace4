#include "transport/KurvWinUSB.h"

#include <algorithm>
#include <array>
#include <new>
#include <utility>

#include "common/Bytes.h"
#include "common/Steps.h"

namespace {

// USB device interfaces.
constexpr GUID kUsbDeviceInterfaceClass = {
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

constexpr UCHAR kAlternateSetting = 0;
constexpr UCHAR kPipeDirectionIn = 0x80;
// The IN pipe waits as long as a command may take on the token.
constexpr ULONG kPipeTransferTimeoutMs = 180000;

constexpr ULONG kHeaderLen = sizeof(WINUSB_PASS_THROUGH_HEADER);
constexpr USHORT kTypeCommand = 2;
constexpr USHORT kTypeReplyRequest = 1;
constexpr USHORT kSignatureCommand = 0x9090;
constexpr USHORT kSignatureReplyRequest = 0x9091;

// The USB device descriptor and where its ids stand.
constexpr UCHAR kDeviceDescriptorType = 1;
constexpr ULONG kDeviceDescriptorLen = 18;
constexpr size_t kIdVendorOffset = 8;

// A WinUSB interface handle, freed when it goes unless it was handed on.
class InterfaceHandle {
public:
    explicit InterfaceHandle(const CKurvWinUSB::Api& api) : m_api(api) {}
    ~InterfaceHandle()
    {
        if (m_hInterface != nullptr) {
            m_api.WinUsb_Free(m_hInterface);
        }
    }
    InterfaceHandle(const InterfaceHandle&) = delete;
    InterfaceHandle& operator=(const InterfaceHandle&) = delete;

    PWINUSB_INTERFACE_HANDLE Out() { return &m_hInterface; }
    WINUSB_INTERFACE_HANDLE Get() const { return m_hInterface; }
    WINUSB_INTERFACE_HANDLE Release() { return std::exchange(m_hInterface, nullptr); }

private:
    const CKurvWinUSB::Api& m_api;
    WINUSB_INTERFACE_HANDLE m_hInterface = nullptr;
};

}  // namespace

CKurvWinUSB::CKurvWinUSB() : CKurvDriver(DRV_TYPE_WINUSB) { Initialize(); }

CKurvWinUSB::~CKurvWinUSB() { CKurvWinUSB::KUrvCloseDevice(); }

HRESULT CKurvWinUSB::Initialize()
{
    const yent::trace::Operation operationScope;
    return m_hWinUsbDLL.LoadWithEntries(L"winusb.dll", m_api, [this](const SystemLibrary& lib) {
        return lib.Resolve("WinUsb_Initialize", m_api.WinUsb_Initialize) &&
               lib.Resolve("WinUsb_Free", m_api.WinUsb_Free) &&
               lib.Resolve("WinUsb_GetDescriptor", m_api.WinUsb_GetDescriptor) &&
               lib.Resolve("WinUsb_QueryInterfaceSettings", m_api.WinUsb_QueryInterfaceSettings) &&
               lib.Resolve("WinUsb_QueryPipe", m_api.WinUsb_QueryPipe) &&
               lib.Resolve("WinUsb_SetPipePolicy", m_api.WinUsb_SetPipePolicy) &&
               lib.Resolve("WinUsb_ReadPipe", m_api.WinUsb_ReadPipe) &&
               lib.Resolve("WinUsb_WritePipe", m_api.WinUsb_WritePipe);
    });
}

HRESULT CKurvWinUSB::KUrvEnumDevice(WORD wVendorId, WORD wProductId, char* szNames, ULONG* pulLength)
{
    return EnumDeviceName(szNames, pulLength, kUsbDeviceInterfaceClass, wVendorId, wProductId);
}

HRESULT CKurvWinUSB::KUrvOpenDevice(const char* szName)
{
    const yent::trace::Operation operationScope;
    KV_FAIL_IF(!m_hWinUsbDLL.IsLoaded(), "CHECK m_hWinUsbDLL", E_HANDLE);
    KUrvCloseDevice();  // a link holds one device at a time

    OwnedHandle hFile;
    KV_STEP("OpenDevice", OpenDevice(szName, hFile));
    InterfaceHandle hInterface(m_api);
    KV_WIN_CALL("WinUsb_Initialize", m_api.WinUsb_Initialize(hFile.Get(), hInterface.Out()));
    USB_INTERFACE_DESCRIPTOR interfaceDescriptor{};
    KV_WIN_CALL(
        "WinUsb_QueryInterfaceSettings",
        m_api.WinUsb_QueryInterfaceSettings(hInterface.Get(), kAlternateSetting, &interfaceDescriptor));

    std::unique_ptr<WINUSB_DEV_CONTEXT> pContext(new (std::nothrow) WINUSB_DEV_CONTEXT{});
    KV_REQUIRE(pContext, E_OUTOFMEMORY);
    pContext->hInterface = hInterface.Get();
    KV_STEP("FindPipes", FindPipes(*pContext, interfaceDescriptor.bNumEndpoints));
    // Without both bulk pipes no exchange could ever succeed; pipe id 0 is the control pipe.
    KV_FAIL_IF(0 == pContext->bPipeIn || 0 == pContext->bPipeOut, "CHECK bulk pipes", KV_ERR_DEVICE_FAIL);

    pContext->hInterface = hInterface.Release();
    pContext->hDevice = std::move(hFile);
    m_hDevHandle = std::move(pContext);
    return KV_ERR_OK;
}

HRESULT CKurvWinUSB::FindPipes(WINUSB_DEV_CONTEXT& context, UCHAR bEndpoints)
{
    for (UCHAR bIndex = 0; bIndex < bEndpoints; ++bIndex) {
        WINUSB_PIPE_INFORMATION pipe{};
        KV_WIN_CALL("WinUsb_QueryPipe",
                    m_api.WinUsb_QueryPipe(context.hInterface, kAlternateSetting, bIndex, &pipe));
        if (pipe.PipeType != UsbdPipeTypeBulk) {
            continue;
        }
        // When a direction has several bulk pipes, the last one counts.
        if ((pipe.PipeId & kPipeDirectionIn) == 0) {
            context.bPipeOut = pipe.PipeId;
            continue;
        }
        UCHAR bAutoClearStall = TRUE;
        ULONG ulTimeoutMs = kPipeTransferTimeoutMs;
        KV_WIN_CALL("WinUsb_SetPipePolicy AUTO_CLEAR_STALL",
                    m_api.WinUsb_SetPipePolicy(context.hInterface, pipe.PipeId, AUTO_CLEAR_STALL,
                                               sizeof(bAutoClearStall), &bAutoClearStall));
        KV_WIN_CALL("WinUsb_SetPipePolicy PIPE_TRANSFER_TIMEOUT",
                    m_api.WinUsb_SetPipePolicy(context.hInterface, pipe.PipeId, PIPE_TRANSFER_TIMEOUT,
                                               sizeof(ulTimeoutMs), &ulTimeoutMs));
        context.bPipeIn = pipe.PipeId;
    }
    return KV_ERR_OK;
}

HRESULT CKurvWinUSB::KUrvCloseDevice()
{
    if (!m_hDevHandle) {
        return KV_ERR_OK;
    }
    if (m_hDevHandle->hInterface != nullptr) {
        m_api.WinUsb_Free(m_hDevHandle->hInterface);
    }
    m_hDevHandle.reset();  // closes the device's file handle
    return KV_ERR_OK;
}

HRESULT CKurvWinUSB::KUrvGetDeviceID(const char* szDevicePath, WORD* pwVendorId, WORD* pwProductId)
{
    const yent::trace::Operation operationScope;
    KV_REQUIRE(pwVendorId, KV_ERR_NULL_PARAM);
    KV_REQUIRE(pwProductId, KV_ERR_NULL_PARAM);
    return WhileOpen(szDevicePath, [&]() -> HRESULT {
        KV_FAIL_IF(!m_hDevHandle, "CHECK m_hDevHandle", KV_ERR_DEVICE_FAIL);
        std::array<BYTE, kDeviceDescriptorLen> descriptor{};
        ULONG ulReceived = 0;
        KV_FAIL_IF(!m_api.WinUsb_GetDescriptor(m_hDevHandle->hInterface, kDeviceDescriptorType, 0, 0,
                                               descriptor.data(), kDeviceDescriptorLen, &ulReceived),
                   "WinUsb_GetDescriptor", KV_ERR_DEVICE_FAIL);
        ByteReader reader(
            std::span<const BYTE>(descriptor).first(std::min<size_t>(ulReceived, kDeviceDescriptorLen)));
        uint16_t usVendorId = 0;
        uint16_t usProductId = 0;
        KV_FAIL_IF(
            !reader.Skip(kIdVendorOffset) || !reader.GetLE16(usVendorId) || !reader.GetLE16(usProductId),
            "CHECK device descriptor", KV_ERR_DEVICE_FAIL);
        *pwVendorId = usVendorId;
        *pwProductId = usProductId;
        return KV_ERR_OK;
    });
}

HRESULT CKurvWinUSB::KUrvSendCommand(const BYTE* pbCommand, ULONG ulCommandLength, BYTE* pbReply,
                                     ULONG* pulReplyLength, ULONG)
{
    const yent::trace::Operation operationScope;
    KV_FAIL_IF(!m_hDevHandle, "CHECK m_hDevHandle", KV_ERR_DEVICE_FAIL);
    KV_FAIL_IF(ulCommandLength > KURV_LINK_BUFFER_LEN, "CHECK ulCommandLength", KV_ERR_DATA_LENGTH);
    WINUSB_DEV_CONTEXT& context = *m_hDevHandle;

    std::array<BYTE, KURV_LINK_BUFFER_LEN> buffer{};
    ByteWriter(buffer).Put({pbCommand, ulCommandLength});
    context.TargetId += 1;  // from 1 after each open
    KV_STEP("WriteHeader",
            WriteHeader({ulCommandLength + kHeaderLen, kTypeCommand, kSignatureCommand, context.TargetId}));
    ULONG ulTransferred = 0;
    KV_WIN_CALL("WinUsb_WritePipe command",
                m_api.WinUsb_WritePipe(context.hInterface, context.bPipeOut, buffer.data(), ulCommandLength,
                                       &ulTransferred, nullptr));

    // The token's answer must carry the tag of this command; anything else belongs to another.
    WINUSB_PASS_THROUGH_HEADER answer{};
    KV_STEP("ReadHeader", ReadHeader(answer));
    KV_FAIL_IF(answer.TargetId != context.TargetId, "CHECK TargetId", KV_ERR_TARGET_ID);

    buffer.fill(0);
    KV_STEP("WriteHeader",
            WriteHeader({answer.Length, kTypeReplyRequest, kSignatureReplyRequest, answer.TargetId}));
    WINUSB_PASS_THROUGH_HEADER replyHeader{};
    KV_STEP("ReadHeader", ReadHeader(replyHeader));
    KV_FAIL_IF(replyHeader.Length > KURV_LINK_BUFFER_LEN, "CHECK reply length", KV_ERR_DEVICE_FAIL);
    KV_WIN_CALL("WinUsb_ReadPipe reply",
                m_api.WinUsb_ReadPipe(context.hInterface, context.bPipeIn, buffer.data(), replyHeader.Length,
                                      &ulTransferred, nullptr));
    KV_FAIL_IF(ulTransferred > replyHeader.Length, "CHECK reply transferred", KV_ERR_DEVICE_FAIL);
    KV_STEP("DeliverReply", DeliverReply(std::span(buffer).first(ulTransferred), pbReply, pulReplyLength));
    return KV_ERR_OK;
}

HRESULT CKurvWinUSB::WriteHeader(const WINUSB_PASS_THROUGH_HEADER& header)
{
    std::array<BYTE, kHeaderLen> bytes{};
    ByteWriter(bytes)
        .PutLE32(header.Length)
        .PutLE16(header.Type)
        .PutLE16(header.Signature)
        .PutLE32(header.TargetId);
    ULONG ulTransferred = 0;
    KV_WIN_CALL("WinUsb_WritePipe header",
                m_api.WinUsb_WritePipe(m_hDevHandle->hInterface, m_hDevHandle->bPipeOut, bytes.data(),
                                       kHeaderLen, &ulTransferred, nullptr));
    return KV_ERR_OK;
}

HRESULT CKurvWinUSB::ReadHeader(WINUSB_PASS_THROUGH_HEADER& header)
{
    std::array<BYTE, kHeaderLen> bytes{};
    ULONG ulTransferred = 0;
    KV_WIN_CALL("WinUsb_ReadPipe header",
                m_api.WinUsb_ReadPipe(m_hDevHandle->hInterface, m_hDevHandle->bPipeIn, bytes.data(),
                                      kHeaderLen, &ulTransferred, nullptr));
    // A header is read whole or the exchange is out of step with the token.
    KV_FAIL_IF(ulTransferred != kHeaderLen, "CHECK header length", KV_ERR_DEVICE_FAIL);
    ByteReader reader(bytes);
    uint32_t length = 0;
    uint16_t type = 0;
    uint16_t signature = 0;
    uint32_t targetId = 0;
    reader.GetLE32(length);
    reader.GetLE16(type);
    reader.GetLE16(signature);
    reader.GetLE32(targetId);
    header = {length, type, signature, targetId};
    return KV_ERR_OK;
}
