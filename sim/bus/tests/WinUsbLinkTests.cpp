// The WinUSB link through the stand-in winusb.dll: pipes, policies and the framed exchange.
#include "BusTestSupport.h"

namespace yent::sim::test {
namespace {

struct WinUsb {
    HMODULE module = LoadLibraryExW(L"winusb.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    decltype(&::WinUsb_Initialize) initialize = Entry<decltype(initialize)>(module, "WinUsb_Initialize");
    decltype(&::WinUsb_Free) free = Entry<decltype(free)>(module, "WinUsb_Free");
    decltype(&::WinUsb_GetDescriptor) getDescriptor =
        Entry<decltype(getDescriptor)>(module, "WinUsb_GetDescriptor");
    decltype(&::WinUsb_QueryInterfaceSettings) querySettings =
        Entry<decltype(querySettings)>(module, "WinUsb_QueryInterfaceSettings");
    decltype(&::WinUsb_QueryPipe) queryPipe = Entry<decltype(queryPipe)>(module, "WinUsb_QueryPipe");
    decltype(&::WinUsb_SetPipePolicy) setPolicy = Entry<decltype(setPolicy)>(module, "WinUsb_SetPipePolicy");
    decltype(&::WinUsb_ReadPipe) read = Entry<decltype(read)>(module, "WinUsb_ReadPipe");
    decltype(&::WinUsb_WritePipe) write = Entry<decltype(write)>(module, "WinUsb_WritePipe");
    ~WinUsb() { FreeLibrary(module); }
};

std::vector<uint8_t> Header(uint32_t length, uint16_t type, uint16_t signature, uint32_t tag)
{
    std::vector<uint8_t> bytes(12);
    PutLE32(&bytes[0], length);
    PutLE16(&bytes[4], type);
    PutLE16(&bytes[6], signature);
    PutLE32(&bytes[8], tag);
    return bytes;
}

class WinUsbLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(usb.module);
        file = CreateFileA(device.Spec().path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                           nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(usb.initialize(file, &handle));
    }
    void TearDown() override
    {
        usb.free(handle);
        CloseHandle(file);
    }

    void Write(std::vector<uint8_t> bytes)
    {
        ULONG written = 0;
        ASSERT_TRUE(
            usb.write(handle, 0x02, bytes.data(), static_cast<ULONG>(bytes.size()), &written, nullptr));
        EXPECT_EQ(written, bytes.size());
    }

    std::vector<uint8_t> Read(ULONG length)
    {
        std::vector<uint8_t> bytes(length);
        ULONG got = 0;
        if (!usb.read(handle, 0x81, bytes.data(), length, &got, nullptr)) return {};
        bytes.resize(got);
        return bytes;
    }

    Bus bus;
    std::shared_ptr<EchoToken> token = std::make_shared<EchoToken>();
    Device& device = bus.Plug(Spec(LinkKind::WinUsb, token));
    WinUsb usb;
    HANDLE file = INVALID_HANDLE_VALUE;
    WINUSB_INTERFACE_HANDLE handle = nullptr;
};

TEST_F(WinUsbLink, PipesDescriptorAndPolicies)
{
    USB_INTERFACE_DESCRIPTOR settings{};
    ASSERT_TRUE(usb.querySettings(handle, 0, &settings));
    ASSERT_EQ(settings.bNumEndpoints, 2);
    WINUSB_PIPE_INFORMATION pipe{};
    ASSERT_TRUE(usb.queryPipe(handle, 0, 0, &pipe));
    EXPECT_EQ(pipe.PipeType, UsbdPipeTypeBulk);
    EXPECT_EQ(pipe.PipeId, 0x81);
    EXPECT_FALSE(usb.queryPipe(handle, 0, 2, &pipe));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));

    ULONG timeout = 180000;
    ASSERT_TRUE(usb.setPolicy(handle, 0x81, PIPE_TRANSFER_TIMEOUT, sizeof(timeout), &timeout));
    const auto policies = device.PipePolicies();
    ASSERT_EQ(policies.size(), 1u);
    EXPECT_EQ(policies[0].pipe, 0x81);
    EXPECT_EQ(policies[0].policy, static_cast<ULONG>(PIPE_TRANSFER_TIMEOUT));
    EXPECT_EQ(GetLE32(policies[0].value.data()), 180000u);

    UCHAR descriptor[18] = {};
    ULONG got = 0;
    ASSERT_TRUE(
        usb.getDescriptor(handle, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, descriptor, sizeof(descriptor), &got));
    EXPECT_EQ(got, 18u);
    EXPECT_EQ(GetLE16(&descriptor[8]), kVendor);
    EXPECT_EQ(GetLE16(&descriptor[10]), 0x0301);

    // Nothing queued: the read waits out the pipe's time-out in virtual time.
    const uint64_t before = bus.Clock().NowMs();
    EXPECT_TRUE(Read(12).empty());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
    EXPECT_EQ(bus.Clock().NowMs() - before, 180000u);
}

TEST_F(WinUsbLink, FramedExchangeCarriesTheTagAndTheReply)
{
    const auto command = CommandFrame(0x50, Counting(12));  // 20 bytes
    Write(Header(32, 2, 0x9090, 1));
    Write(command);
    ASSERT_EQ(token->commands.size(), 1u);
    EXPECT_EQ(token->commands[0], command);

    const auto reply = ReplyFrame(command);
    const auto answer = Read(12);
    ASSERT_EQ(answer.size(), 12u);
    EXPECT_EQ(GetLE32(&answer[8]), 1u);
    EXPECT_EQ(GetLE32(&answer[0]), reply.size());

    // A reply request with another tag is not answered.
    Write(Header(GetLE32(&answer[0]), 1, 0x9091, 2));
    EXPECT_TRUE(Read(12).empty());
    Write(Header(GetLE32(&answer[0]), 1, 0x9091, 1));
    const auto replyHeader = Read(12);
    ASSERT_EQ(replyHeader.size(), 12u);
    EXPECT_EQ(GetLE32(&replyHeader[0]), reply.size());
    // A read shorter than the transfer leaves the rest for the next read.
    auto first = Read(10);
    auto rest = Read(2080);
    first.insert(first.end(), rest.begin(), rest.end());
    EXPECT_EQ(first, reply);

    const auto wire = device.Wire();
    EXPECT_EQ(wire[0].kind, WireKind::PipeWrite);
    EXPECT_EQ(wire[0].id, 0x02);
    EXPECT_EQ(wire[2].kind, WireKind::PipeRead);
    EXPECT_EQ(wire[2].id, 0x81);
}

TEST_F(WinUsbLink, ScriptsReplaceQueuedTransfersAndOverlappedIsRequired)
{
    device.SetScript([](const WireEvent& call) -> std::optional<Answer> {
        if (call.kind == WireKind::PipeRead && call.length == 12)
            return Answer{Header(4, 2, 0x9090, 7), std::nullopt};
        return std::nullopt;
    });
    Write(Header(20, 2, 0x9090, 1));
    Write(CommandFrame(0x01, {}));
    const auto answer = Read(12);
    ASSERT_EQ(answer.size(), 12u);
    EXPECT_EQ(GetLE32(&answer[8]), 7u);
    device.SetScript({});
    EXPECT_TRUE(Read(12).empty());  // the token's own answer was replaced, not kept

    HANDLE plain = CreateFileA(device.Spec().path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    WINUSB_INTERFACE_HANDLE other = nullptr;
    EXPECT_FALSE(usb.initialize(plain, &other));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CloseHandle(plain);

    bus.FailCall(Api::WinUsb_WritePipe, 0);
    ULONG written = 0;
    uint8_t byte = 0;
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_FALSE(usb.write(handle, 0x02, &byte, 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), 0u);
}

}  // namespace
}  // namespace yent::sim::test
