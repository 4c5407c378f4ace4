// Device enumeration by interface class and USB ids, and the name list it fills.
#include <windows.h>
#include <setupapi.h>

#include <algorithm>
#include <cwchar>

#include "common/Trace.h"
#include "tests/common/FailureLines.h"
#include "tests/transport/LinkFixture.h"

namespace yent::test {
namespace {

// Plugs simulated devices into a bus, lists them through KUrvEnumDevice and checks the names, the
// reported length and the bytes beyond the given capacity. Most tests go through Enumerate, which
// refills the shared buffer, makes the call and leaves buffer and length in the fixture for
// further checks. The list is a run of names, each ended by a NUL, with one more NUL at the end.
// Other tests make calls of the installation services fail, or count the device sets and smart
// card resources still open afterwards.
constexpr ULONG kListCapacity = 4160;

// Holds the buffer and length of the latest enumeration, so UntouchedFrom and checks on m_length
// must come after the Enumerate call they are about.
class EnumerationTest : public LinkTest {
protected:
    HRESULT Enumerate(DRV_TYPE type, WORD productId, ULONG capacity, std::vector<std::string>& names)
    {
        // Full size whatever the capacity, plus 16 guard bytes, so writing past a smaller capacity
        // stays inside the vector and can be seen.
        m_buffer.assign(kListCapacity + 16, 'X');
        m_length = capacity;
        const HRESULT hResult = KUrvEnumDevice(type, productId, m_buffer.data(), &m_length);
        // A failed call empties names, so a list from an earlier call cannot be mistaken for its
        // result.
        names = hResult == KV_ERR_OK ? NamesOf(m_buffer, m_length) : std::vector<std::string>{};
        return hResult;
    }

    // Every byte from the capacity on is as it was before the call.
    bool UntouchedFrom(size_t capacity) const
    {
        // A byte counts as untouched while it is still the filling 'X', so device names in tests
        // that use this check should not contain that letter.
        return std::all_of(m_buffer.begin() + static_cast<std::ptrdiff_t>(capacity), m_buffer.end(),
                           [](char c) { return c == 'X'; });
    }

    std::vector<char> m_buffer;
    // Goes in as the capacity and comes back as the number of characters used, the final NUL
    // included.
    ULONG m_length = 0;
};

// Four upper-case digits with leading zeros, 0x0F00 giving 0F00. A WORD never needs more, so five
// characters hold the text and its NUL.
std::wstring Hex4(WORD value)
{
    wchar_t text[5] = {};
    swprintf(text, 5, L"%04X", value);
    return text;
}

std::wstring InstanceId(const std::wstring& vendor, const std::wstring& product)
{
    return L"HID\\VID_" + vendor + L"&PID_" + product + L"\\7&1a2b3c4d&0&0000";
}

TEST_F(EnumerationTest, MatchesTheVendorAndTheProductOrAnyFProduct)
{
    Plug(LinkKind::Hid, "hid#a", 0xF000);
    Plug(LinkKind::Hid, "hid#b", 0xFFFF);
    Plug(LinkKind::Hid, "hid#c", 0xF123);
    Plug(LinkKind::Hid, "hid#d", 0x0F00);
    Plug(LinkKind::Hid, "hid#e", 0xEFFF);
    Plug(LinkKind::Hid, "hid#token", kTokenProduct);
    DeviceSpec otherVendor;
    otherVendor.kind = LinkKind::Hid;
    // One off the expected vendor, with the right product: the product alone must not be enough.
    otherVendor.vendorId = static_cast<uint16_t>(provisioned::kVendorId + 1);
    otherVendor.productId = kTokenProduct;
    otherVendor.path = "hid#othervendor";
    Plug(otherVendor);
    // Ids that are not hexadecimal read as 0 and match nothing.
    DeviceSpec badVendor;
    badVendor.kind = LinkKind::Hid;
    badVendor.productId = kTokenProduct;
    std::wstring vendor = Hex4(provisioned::kVendorId);
    // Three good digits and a G: the whole field has to be hexadecimal, not just its beginning.
    badVendor.instanceId = InstanceId(vendor.substr(0, 3) + L"G", Hex4(kTokenProduct));
    badVendor.path = "hid#badvendor";
    Plug(badVendor);
    DeviceSpec badProduct;
    badProduct.kind = LinkKind::Hid;
    badProduct.productId = 0xF001;
    badProduct.instanceId = InstanceId(vendor, L"F0x1");
    badProduct.path = "hid#badproduct";
    Plug(badProduct);

    // Asking for 0xF000 takes any product from 0xF000 to 0xFFFF, so 0xEFFF and 0x0F00 stay out.
    // Any other id, 0xF123 among them, matches only itself. No match is a success with an empty
    // list.
    const struct {
        WORD productId;
        std::vector<std::string> expected;
    } cases[] = {
        {0xF000, {"hid#a", "hid#b", "hid#c"}},
        {0xF123, {"hid#c"}},
        {kTokenProduct, {"hid#token"}},
        {0x0F00, {"hid#d"}},
        {0x1234, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names;
        EXPECT_EQ(Enumerate(DRV_TYPE_HID, c.productId, kListCapacity, names), KV_ERR_OK);
        EXPECT_EQ(names, c.expected) << "product id " << std::hex << c.productId;
    }
    // Every device information set opened by the five walks has been closed again.
    EXPECT_EQ(m_bus.Open().deviceInfoSets, 0u);
}

TEST_F(EnumerationTest, TwoDevicesMakeTwoNamesAndOneFinalNul)
{
    Plug(LinkKind::Hid, "\\\\?\\hid#vid_7ef4&pid_b80c#first");
    Plug(LinkKind::Hid, "\\\\?\\hid#vid_7ef4&pid_b80c#second");
    std::vector<std::string> names;
    ASSERT_EQ(Enumerate(DRV_TYPE_HID, kTokenProduct, kListCapacity, names), KV_ERR_OK);
    const std::string first = "\\\\?\\hid#vid_7ef4&pid_b80c#first";
    const std::string second = "\\\\?\\hid#vid_7ef4&pid_b80c#second";
    EXPECT_EQ(names, (std::vector<std::string>{first, second}));
    // One NUL after each name and one to end the list: 31 + 32 + 3 = 66.
    EXPECT_EQ(m_length, first.size() + second.size() + 3);
    // Joined character by character, because a string literal with NULs inside would be cut at the
    // first one.
    const std::string expected = first + '\0' + second + '\0' + '\0';
    EXPECT_EQ(std::string(m_buffer.data(), m_length), expected);
}

TEST_F(EnumerationTest, TheListNeverPassesTheCapacity)
{
    const std::string first = "hid#first-device";
    const std::string second = "hid#second";
    Plug(LinkKind::Hid, first);
    Plug(LinkKind::Hid, second);
    // The names have 16 and 10 characters, so the capacities are 0, 17, 18, 28 and 29. A name goes
    // in whole or not at all, with room kept for the final NUL, and running out of room is still a
    // success.
    const struct {
        ULONG capacity;
        std::vector<std::string> expected;
    } cases[] = {
        {0, {}},                                                                  // no walk at all
        {static_cast<ULONG>(first.size() + 1), {}},                               // no room for the final NUL
        {static_cast<ULONG>(first.size() + 2), {first}},                          // exactly the first
        {static_cast<ULONG>(first.size() + second.size() + 2), {first}},          // one short of both
        {static_cast<ULONG>(first.size() + second.size() + 3), {first, second}},  // exactly both
    };
    for (const auto& c : cases) {
        std::vector<std::string> names;
        EXPECT_EQ(Enumerate(DRV_TYPE_HID, kTokenProduct, c.capacity, names), KV_ERR_OK);
        EXPECT_EQ(names, c.expected) << "capacity " << c.capacity;
        EXPECT_LE(m_length, c.capacity);
        EXPECT_TRUE(UntouchedFrom(c.capacity)) << "capacity " << c.capacity;
    }
}

TEST_F(EnumerationTest, AZeroCapacityNeedsNoBuffer)
{
    Plug(LinkKind::Hid, "hid#token");
    ULONG length = 0;
    // With a length of 0 nothing can be written, so a null buffer is accepted. With the length of
    // 10 below it is refused.
    EXPECT_EQ(KUrvEnumDevice(DRV_TYPE_HID, kTokenProduct, nullptr, &length), KV_ERR_OK);
    EXPECT_EQ(length, 0u);
    length = 10;
    EXPECT_EQ(KUrvEnumDevice(DRV_TYPE_HID, kTokenProduct, nullptr, &length), KV_ERR_NULL_PARAM);
    EXPECT_EQ(KUrvEnumDevice(DRV_TYPE_HID, kTokenProduct, m_buffer.data(), nullptr), KV_ERR_NULL_PARAM);
}

TEST_F(EnumerationTest, EachLinkListsItsOwnInterfaceClass)
{
    Plug(LinkKind::Hid, "hid#token");
    Plug(LinkKind::MassStorage, "disk#token");
    Plug(LinkKind::WinUsb, "usb#token");
    const struct {
        DRV_TYPE type;
        std::vector<std::string> expected;
    } cases[] = {
        {DRV_TYPE_HID, {"hid#token"}},
        // A disk's ids are those of the USB device above it.
        {DRV_TYPE_MASS_STORAGE, {"disk#token"}},
        {DRV_TYPE_WINUSB, {"usb#token"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names;
        EXPECT_EQ(Enumerate(c.type, kTokenProduct, kListCapacity, names), KV_ERR_OK);
        EXPECT_EQ(names, c.expected) << "driver type " << c.type;
    }
    // Present devices only, by device interface.
    EXPECT_EQ(m_bus.ClassDevsFlags(),
              std::vector<DWORD>(std::size(cases), DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
}

TEST_F(EnumerationTest, APathTooLongForItsBufferIsLeftOut)
{
    Plug(LinkKind::Hid, "hid#" + std::string(256, 'p'));  // 260 characters
    Plug(LinkKind::Hid, "hid#" + std::string(255, 'q'));  // 259 characters: the longest that fits
    std::vector<std::string> names;
    // The long path comes first, so leaving it out must neither fail the call nor stop the walk
    // before the shorter one. With its NUL, the 259-character path takes 260 bytes.
    ASSERT_EQ(Enumerate(DRV_TYPE_HID, kTokenProduct, kListCapacity, names), KV_ERR_OK);
    EXPECT_EQ(names, (std::vector<std::string>{"hid#" + std::string(255, 'q')}));
}

TEST_F(EnumerationTest, FailuresOfTheInstallationServices)
{
    Plug(LinkKind::Hid, "hid#first");
    Plug(LinkKind::Hid, "hid#second");
    std::vector<std::string> names;

    // Without a device set there is nothing to walk, so the whole call fails, unlike the faults on
    // single interfaces below.
    m_bus.FailCall(sim::Api::SetupDiGetClassDevsW, ERROR_ACCESS_DENIED);
    EXPECT_EQ(Enumerate(DRV_TYPE_HID, kTokenProduct, kListCapacity, names), KV_ERR_DEVICE_FAIL);

    // An interface whose details cannot be read is skipped; the walk goes on. The interface's
    // read writes its failure line, the listing that goes on only a note.
    m_bus.ClearFaults();
    m_bus.FailCall(sim::Api::SetupDiGetDeviceInterfaceDetailA, ERROR_GEN_FAILURE, Calls(0, 1));
    {
        const TraceProvider provider;
        ASSERT_EQ(m_bus.Trace().Enable(TRACE_FLAG_ERROR | TRACE_FLAG_INFO, 0), ERROR_SUCCESS);
        EXPECT_EQ(Enumerate(DRV_TYPE_HID, kTokenProduct, kListCapacity, names), KV_ERR_OK);
        // Exactly one failure line is allowed: a second one from the listing would report a single
        // unreadable interface twice.
        const FailureLines lines = ReadFailureLines(m_bus);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].function, "CKurvDriver::EnumDeviceInfo");
        const auto records = m_bus.Trace().Records();
        EXPECT_EQ(std::count_if(records.begin(), records.end(),
                                [](const sim::TraceRecord& r) {
                                    return r.WideArg(0) ==
                                           L"[CKurvDriver::EnumDeviceName] interface not readable: skipped";
                                }),
                  1);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"hid#second"}));

    // An interface walk that fails with no error number ends, and does not go on for ever.
    m_bus.ClearFaults();
    // The first interface is still delivered and the walk then fails with error 0, not with the
    // code for no more items. A loop waiting for that code alone would not end; the names found so
    // far are kept.
    m_bus.FailCall(sim::Api::SetupDiEnumDeviceInterfaces, 0, Calls(1, 0));
    EXPECT_EQ(Enumerate(DRV_TYPE_HID, kTokenProduct, kListCapacity, names), KV_ERR_OK);
    EXPECT_EQ(names, (std::vector<std::string>{"hid#first"}));
    // The sets are closed after the skipped interface and the broken walk as well.
    EXPECT_EQ(m_bus.Open().deviceInfoSets, 0u);
}

TEST_F(EnumerationTest, UnknownDriverTypesMakeNoLink)
{
    Plug(LinkKind::Hid, "hid#token");
    yent::trace::Attach();
    m_bus.Trace().Enable(TRACE_FLAG_ERROR, 4);
    for (const DRV_TYPE type : {0ul, 4ul, 6ul}) {
        std::vector<std::string> names;
        EXPECT_EQ(Enumerate(type, kTokenProduct, kListCapacity, names), KV_ERR_NEW_OBJECT) << type;
        // A marker that is never followed as a pointer; it merely shows whether the failing open
        // wrote to the handle.
        IKurvComm* link = reinterpret_cast<IKurvComm*>(0x1234);
        EXPECT_EQ(KUrvOpenDevice("hid#token", &link, type), KV_ERR_NEW_OBJECT) << type;
        EXPECT_EQ(link, reinterpret_cast<IKurvComm*>(0x1234)) << "the handle is written only on success";
    }
    // Copied before Detach, so the checks below do not depend on tracing still being attached.
    const auto records = m_bus.Trace().Records();
    yent::trace::Detach();

    // Each refusal: the factory's line naming the driver type as the device failure, then the
    // entry point's line with the code it returns.
    ASSERT_EQ(records.size(), 3u * 2u * 2u);
    // Steps by pairs: the even record is the factory's, the odd one the entry point's. Their codes
    // differ, as the entry point turns the factory's failure into KV_ERR_NEW_OBJECT.
    for (size_t i = 0; i < records.size(); i += 2) {
        EXPECT_NE(records[i].WideArg(0).find(L"CKurvDriverManager::Create - CHECK enumDrvType"),
                  std::wstring::npos)
            << i;
        EXPECT_EQ(records[i].ULongArg(1), static_cast<ULONG>(KV_ERR_DEVICE_FAIL)) << i;
        EXPECT_EQ(records[i + 1].ULongArg(1), static_cast<ULONG>(KV_ERR_NEW_OBJECT)) << i;
    }
}

TEST_F(EnumerationTest, ReaderNamesAtMostTenInTheSystemCodePage)
{
    // Eleven readers for a limit of ten: Kurv Reader 10 is dropped silently and the call still
    // succeeds.
    for (int i = 0; i < 11; ++i) {
        DeviceSpec spec;
        spec.kind = LinkKind::Reader;
        spec.readerName = L"Kurv Reader " + std::to_wstring(i);
        Plug(spec);
    }
    std::vector<std::string> names;
    ASSERT_EQ(Enumerate(DRV_TYPE_CCID, 0, kListCapacity, names), KV_ERR_OK);
    ASSERT_EQ(names.size(), 10u);
    EXPECT_EQ(names.front(), "Kurv Reader 0");
    EXPECT_EQ(names.back(), "Kurv Reader 9");
    // Both the card context and the memory the service handed out for the reader names must have
    // been given back.
    EXPECT_EQ(m_bus.Open().cardContexts, 0u);
    EXPECT_EQ(m_bus.Open().cardMemory, 0u);
}

TEST_F(EnumerationTest, ReaderNamesOutsideTheCodePageAndTheCapacity)
{
    DeviceSpec wide;
    wide.kind = LinkKind::Reader;
    // The last character has no place in the code page, so it is listed as a question mark and the
    // reader is not left out.
    wide.readerName = L"Reader \u8BFB";
    Plug(wide);
    DeviceSpec plain;
    plain.kind = LinkKind::Reader;
    plain.readerName = L"Second";
    Plug(plain);

    std::vector<std::string> names;
    ASSERT_EQ(Enumerate(DRV_TYPE_CCID, 0, kListCapacity, names), KV_ERR_OK);
    EXPECT_EQ(names, (std::vector<std::string>{"Reader ?", "Second"}));

    // Counted on the converted name: 8 characters, its NUL and the final NUL make 10. Both names
    // would need 8 + 6 + 3 = 17.
    const ULONG onlyFirst = static_cast<ULONG>(std::string("Reader ?").size() + 2);
    ASSERT_EQ(Enumerate(DRV_TYPE_CCID, 0, onlyFirst, names), KV_ERR_OK);
    EXPECT_EQ(names, (std::vector<std::string>{"Reader ?"}));
    EXPECT_TRUE(UntouchedFrom(onlyFirst));
}

TEST_F(EnumerationTest, NoReaderIsTheServicesError)
{
    std::vector<std::string> names;
    // The service's own code comes back unchanged. That differs from the HID listing, where
    // finding no device is a success with an empty list.
    EXPECT_EQ(Enumerate(DRV_TYPE_CCID, 0, kListCapacity, names), SCARD_E_NO_READERS_AVAILABLE);
    // The context opened for the query is released on this failing path too.
    EXPECT_EQ(m_bus.Open().cardContexts, 0u);
}

}  // namespace
}  // namespace yent::test
