// The mass-storage link: the vendor SCSI command through pass-through direct, both directions.
#include "BusTestSupport.h"

#include <ntddscsi.h>

namespace yent::sim::test {
namespace {

constexpr size_t kBuffer = 2080;
constexpr DWORD kRequestSize = 304;  // the record, a filler and the sense area

struct Request {
    SCSI_PASS_THROUGH_DIRECT sptd;
    ULONG filler;
    UCHAR sense[256];
};
static_assert(sizeof(Request) == kRequestSize);

class MassStorageLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        file = CreateFileA(device.Spec().path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                           nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        request.sptd.Length = sizeof(SCSI_PASS_THROUGH_DIRECT);
        request.sptd.CdbLength = 10;
        request.sptd.SenseInfoLength = 24;
        request.sptd.TimeOutValue = 180;
        request.sptd.DataBuffer = data.data();
        request.sptd.SenseInfoOffset = offsetof(Request, sense);
        request.sptd.Cdb[0] = 0xFF;
    }
    void TearDown() override { CloseHandle(file); }

    BOOL Send(UCHAR direction, ULONG length)
    {
        request.sptd.DataIn = direction;
        request.sptd.DataTransferLength = length;
        DWORD returned = 0;
        return DeviceIoControl(file, IOCTL_SCSI_PASS_THROUGH_DIRECT, &request, kRequestSize, &request,
                               kRequestSize, &returned, nullptr);
    }

    Bus bus;
    std::shared_ptr<EchoToken> token = std::make_shared<EchoToken>();
    Device& device = bus.Plug(Spec(LinkKind::MassStorage, token));
    HANDLE file = INVALID_HANDLE_VALUE;
    Request request{};
    std::vector<uint8_t> data = std::vector<uint8_t>(kBuffer);
};

TEST_F(MassStorageLink, CommandOutThenReplyInWithTheTransferLengthRewritten)
{
    const auto command = CommandFrame(0x30, Counting(100));
    std::copy(command.begin(), command.end(), data.begin());
    ASSERT_TRUE(Send(SCSI_IOCTL_DATA_OUT, static_cast<ULONG>(command.size())));
    ASSERT_EQ(token->commands.size(), 1u);
    EXPECT_EQ(token->commands[0], command);

    std::fill(data.begin(), data.end(), 0);
    ASSERT_TRUE(Send(SCSI_IOCTL_DATA_IN, kBuffer));
    const auto reply = ReplyFrame(command);
    EXPECT_EQ(request.sptd.DataTransferLength, reply.size());
    EXPECT_TRUE(std::equal(reply.begin(), reply.end(), data.begin()));
    EXPECT_EQ(request.sptd.ScsiStatus, 0);

    const auto wire = device.Wire();
    ASSERT_EQ(wire.size(), 2u);
    EXPECT_EQ(wire[0].scsi.ioctl, 0x4D014u);
    EXPECT_EQ(wire[0].scsi.length, 44);
    EXPECT_EQ(wire[0].scsi.dataIn, 0);
    EXPECT_EQ(wire[0].scsi.dataTransferLength, command.size());
    EXPECT_EQ(wire[0].scsi.timeOutValue, 180u);
    EXPECT_EQ(wire[0].scsi.senseInfoOffset, 48u);
    EXPECT_EQ(wire[0].scsi.inBufferSize, kRequestSize);
    EXPECT_EQ(wire[0].sent, command);
    EXPECT_EQ(wire[1].scsi.dataIn, 1);
    EXPECT_EQ(wire[1].scsi.dataTransferLength, kBuffer);
    EXPECT_EQ(wire[1].received, reply);

    // No reply waiting: the data-in request completes with no data.
    ASSERT_TRUE(Send(SCSI_IOCTL_DATA_IN, kBuffer));
    EXPECT_EQ(request.sptd.DataTransferLength, 0u);
}

TEST_F(MassStorageLink, OtherCommandsGetACheckConditionAndMalformedRequestsFail)
{
    request.sptd.Cdb[0] = 0x28;
    ASSERT_TRUE(Send(SCSI_IOCTL_DATA_OUT, 8));
    EXPECT_EQ(request.sptd.ScsiStatus, 2);
    EXPECT_EQ(request.sense[2], 0x05);  // illegal request
    EXPECT_TRUE(token->commands.empty());

    request.sptd.Cdb[0] = 0xFF;
    request.sptd.Length = 48;
    EXPECT_FALSE(Send(SCSI_IOCTL_DATA_OUT, 8));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    request.sptd.Length = sizeof(SCSI_PASS_THROUGH_DIRECT);

    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(file, IOCTL_SCSI_PASS_THROUGH, &request, kRequestSize, &request,
                                 kRequestSize, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
}

TEST_F(MassStorageLink, ScriptsCanClaimMoreThanTheBufferAndFaultsCarryTheirLastError)
{
    device.SetScript([](const WireEvent& call) -> std::optional<Answer> {
        if (call.scsi.dataIn != SCSI_IOCTL_DATA_IN) return std::nullopt;
        return Answer{{0x90, 0x00, 0x00, 0x02, 0x01, 0x02}, 5000};
    });
    ASSERT_TRUE(Send(SCSI_IOCTL_DATA_IN, kBuffer));
    EXPECT_EQ(request.sptd.DataTransferLength, 5000u);
    EXPECT_EQ(data[5], 0x02);

    bus.FailCall(Api::DeviceIoControl, 0);
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_FALSE(Send(SCSI_IOCTL_DATA_OUT, 8));
    EXPECT_EQ(GetLastError(), 0u);
    bus.FailCall(Api::DeviceIoControl, ERROR_IO_DEVICE);
    EXPECT_FALSE(Send(SCSI_IOCTL_DATA_OUT, 8));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_DEVICE));
}

}  // namespace
}  // namespace yent::sim::test
