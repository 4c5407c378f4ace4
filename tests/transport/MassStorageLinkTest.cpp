// The mass-storage link: the two SCSI pass-through requests of an exchange, field by field, and
// what it does with a lying disk or a failing request.
#include "transport/KurvMassStorage.h"

#include <algorithm>

#include "tests/common/FailureLines.h"
#include "tests/transport/LinkFixture.h"

namespace yent::test {
namespace {

constexpr const char* kPath =
    "\\\\?\\usbstor#disk&ven_kurv&prod_token#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
constexpr uint32_t kScsiPassThroughDirect = 0x4D014;

class MassStorageLinkTest : public LinkTest {
protected:
    void SetUp() override { m_device = &Plug(LinkKind::MassStorage, kPath); }

    // Answers the data-in request with the given bytes and, when given, another reported length.
    void AnswerDataIn(Bytes bytes, std::optional<uint32_t> reported = std::nullopt)
    {
        m_device->SetScript([bytes, reported](const WireEvent& call) -> std::optional<sim::Answer> {
            if (call.kind != WireKind::ScsiPassThrough || call.scsi.dataIn != 1) {
                return std::nullopt;
            }
            return sim::Answer{bytes, reported};
        });
    }

    sim::Device* m_device = nullptr;
};

TEST_F(MassStorageLinkTest, TheCommandGoesOutAndTheReplyComesInByTheVendorCommand)
{
    IKurvComm* link = Open(kPath, DRV_TYPE_MASS_STORAGE);
    ASSERT_NE(link, nullptr);
    for (const size_t length : {size_t{8}, size_t{600}, size_t{2080}}) {
        m_device->ClearRecords();
        const Bytes command = Command(length);
        Bytes reply;
        ASSERT_EQ(Send(link, command, reply), KV_ERR_OK);
        EXPECT_EQ(reply, ReplyFrame(std::span(command).subspan(kCommandHeaderLen)));
        EXPECT_EQ(m_replyLength, length - 4);

        const auto requests = WireOf(*m_device, WireKind::ScsiPassThrough);
        ASSERT_EQ(requests.size(), 2u);
        for (const WireEvent& request : requests) {
            const sim::ScsiRequest& r = request.scsi;
            EXPECT_EQ(r.ioctl, kScsiPassThroughDirect);
            EXPECT_EQ(r.inBufferSize, 304u);
            EXPECT_EQ(r.outBufferSize, 304u);
            EXPECT_FALSE(r.overlapped);
            EXPECT_EQ(r.length, 44u);
            EXPECT_EQ(r.pathId | r.targetId | r.lun, 0);
            EXPECT_EQ(r.cdbLength, 10u);
            EXPECT_EQ(r.senseInfoLength, 24u);
            EXPECT_EQ(r.senseInfoOffset, 48u);
            EXPECT_EQ(r.timeOutValue, kCommandTimeout);
            std::array<uint8_t, 16> cdb{};
            cdb[0] = 0xFF;
            EXPECT_EQ(r.cdb, cdb);
        }
        EXPECT_EQ(requests[0].scsi.dataIn, 0u);
        EXPECT_EQ(requests[0].scsi.dataTransferLength, length);
        EXPECT_EQ(requests[0].sent, command);
        EXPECT_EQ(requests[1].scsi.dataIn, 1u);
        EXPECT_EQ(requests[1].scsi.dataTransferLength, 2080u);
        EXPECT_EQ(requests[0].scsi.dataBuffer, requests[1].scsi.dataBuffer);
    }
    Close(link);
    EXPECT_EQ(m_bus.Open().files, 0u);
}

TEST_F(MassStorageLinkTest, TheReplyIsWhatTheDriverReportsReceived)
{
    IKurvComm* link = Open(kPath, DRV_TYPE_MASS_STORAGE);
    ASSERT_NE(link, nullptr);
    const Bytes frame = ReplyFrame(Bytes(8, 0x42));
    const struct {
        Bytes delivered;
        std::optional<uint32_t> reported;
        ULONG capacity;
        HRESULT result;
        ULONG length;
    } cases[] = {
        {{}, std::nullopt, kReplyCapacity, KV_ERR_OK, 0},  // no data at all
        {frame, std::nullopt, kReplyCapacity, KV_ERR_OK, 12},
        {frame, 4000, kReplyCapacity, KV_ERR_DEVICE_FAIL, 0},    // more than the buffer
        {frame, std::nullopt, 11, KV_ERR_BUFFER_TOO_SMALL, 12},  // more than the caller's
    };
    for (const auto& c : cases) {
        AnswerDataIn(c.delivered, c.reported);
        Bytes reply;
        EXPECT_EQ(Send(link, Command(8), reply, c.capacity), c.result);
        if (c.result != KV_ERR_DEVICE_FAIL) {
            EXPECT_EQ(m_replyLength, c.length);
        }
        if (c.result == KV_ERR_OK) {
            EXPECT_EQ(reply, c.delivered);
        }
    }
    Close(link);
}

TEST_F(MassStorageLinkTest, RefusalsAndFailures)
{
    IKurvComm* link = Open(kPath, DRV_TYPE_MASS_STORAGE);
    ASSERT_NE(link, nullptr);
    Bytes reply;
    EXPECT_EQ(Send(link, Command(2081), reply), KV_ERR_DATA_LENGTH);
    EXPECT_TRUE(m_device->Wire().empty());

    const struct {
        unsigned skip;
        DWORD lastError;
        HRESULT result;
    } cases[] = {
        {0, 0, E_FAIL},                                                     // send, no error number
        {1, ERROR_ACCESS_DENIED, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)},  // receive
    };
    for (const auto& c : cases) {
        m_bus.FailCall(sim::Api::DeviceIoControl, c.lastError, Calls(c.skip, 1));
        ULONG length = 77;
        reply.assign(16, 0);
        const Bytes command = Command(8);
        EXPECT_EQ(KUrvSendCommand(link, command.data(), 8, reply.data(), &length, kCommandTimeout), c.result);
        EXPECT_EQ(length, 77u) << "the reply length stays as it was";
        m_bus.ClearFaults();
    }
    Close(link);

    CKurvMassStorage closed;
    EXPECT_EQ(closed.KUrvSendCommand(reply.data(), 8, reply.data(), &m_replyLength, kCommandTimeout),
              KV_ERR_DEVICE_FAIL);
    m_bus.FailCall(sim::Api::CreateFileA, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(closed.KUrvOpenDevice(kPath), KV_ERR_OPEN_DEVICE);
}

TEST_F(MassStorageLinkTest, TheDiskIsOpenedForSynchronousRequests)
{
    IKurvComm* link = Open(kPath, DRV_TYPE_MASS_STORAGE);
    ASSERT_NE(link, nullptr);
    const auto opens = m_device->Opens();
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].access, static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE));
    EXPECT_EQ(opens[0].share, static_cast<DWORD>(FILE_SHARE_READ | FILE_SHARE_WRITE));
    EXPECT_EQ(opens[0].disposition, static_cast<DWORD>(OPEN_EXISTING));
    EXPECT_EQ(opens[0].flags & FILE_FLAG_OVERLAPPED, 0u);
    Close(link);
}

TEST_F(MassStorageLinkTest, DeviceIdsOfTheDiskWithThatPath)
{
    CKurvMassStorage disk;
    WORD vendorId = 1;
    WORD productId = 2;
    std::string upper = kPath;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char ch) { return static_cast<char>(toupper(ch)); });
    EXPECT_EQ(disk.KUrvGetDeviceID(upper.c_str(), &vendorId, &productId), KV_ERR_OK);
    EXPECT_EQ(vendorId, provisioned::kVendorId);
    EXPECT_EQ(productId, kTokenProduct);

    vendorId = 1;
    productId = 2;
    EXPECT_EQ(disk.KUrvGetDeviceID("\\\\?\\usbstor#other", &vendorId, &productId), KV_ERR_OK);
    EXPECT_EQ(vendorId, 1);
    EXPECT_EQ(productId, 2);
    EXPECT_EQ(m_bus.Open().deviceInfoSets, 0u);
}

TEST_F(MassStorageLinkTest, AnIdReadThatFailsIsTracedUnderTheDeviceIdQueryOnce)
{
    const TraceProvider provider;
    m_bus.Trace().Enable(TRACE_FLAG_ERROR, 4);
    CKurvMassStorage disk;
    const auto readIds = [&disk] {
        WORD vendorId = 0;
        WORD productId = 0;
        return disk.KUrvGetDeviceID(kPath, &vendorId, &productId);
    };
    const std::string query = "CKurvMassStorage::KUrvGetDeviceID";
    const FailureCase cases[] = {
        {"the USB device above the disk",
         [this] { m_bus.FailCall(sim::Api::CM_Get_Parent, CR_FAILURE); },
         readIds,
         {{query, "CM_Get_Parent", "transport/KurvDriver.cpp", "KV_FAIL(failed"}}},
        {"the USB device's instance id",
         [this] {
             m_bus.ClearFaults();
             m_bus.FailCall(sim::Api::CM_Get_Device_IDW, CR_FAILURE);
         },
         readIds,
         {{query, "CM_Get_Device_IDW", "transport/KurvDriver.cpp", "KV_FAIL(failed"}}},
    };
    ExpectFailureLines(m_bus, cases);
}

}  // namespace
}  // namespace yent::test
