// The application's data objects on the simulated token: the stored format, every part written
// and removed, the refusals that come before any file is touched, raw contents that look like a
// header, read protection, the record table read afresh by each operation, and an object read
// from the first part its record names.
#include <cstddef>
#include <cstring>
#include <functional>

#include "ObjectRig.h"
#include "YentSKF/DataObjectRecord.h"
#include "tests/common/FailureLines.h"

namespace yent::test {
namespace {

class DataObjectTest : public ::testing::Test {
protected:
    void SetUp() override { rig.Open(); }

    Bytes Read(const char* name)
    {
        ULONG size = 0;
        EXPECT_EQ(rig.App()->ReadCosFile(name, 0, 0, nullptr, &size), SAR_OK);
        Bytes out(size);
        EXPECT_EQ(rig.App()->ReadCosFile(name, 0, 0, out.data(), &size), SAR_OK);
        out.resize(size);
        return out;
    }

    std::vector<std::string> List()
    {
        ULONG size = 0;
        EXPECT_EQ(rig.App()->EnumCosFile(nullptr, &size), SAR_OK);
        std::string list(size, '\0');
        EXPECT_EQ(rig.App()->EnumCosFile(list.data(), &size), SAR_OK);
        std::vector<std::string> names;
        for (size_t at = 0; at < list.size() && list[at] != '\0'; at += names.back().size() + 1)
            names.emplace_back(list.c_str() + at);
        return names;
    }

    // The token file operations under the application object, for setting up what another
    // writer may have left on the token.
    CDeviceOperator* Files() { return rig.app; }

    Bytes Table() { return *rig.token->File(DATA_OBJECT_RECORD_FILE); }

    Bytes TableRecord(size_t index)
    {
        const Bytes table = Table();
        const size_t at = index * sizeof(DATA_OBJECT_RECORD);
        if (table.size() < at + sizeof(DATA_OBJECT_RECORD)) return {};
        return Bytes(table.begin() + at, table.begin() + at + sizeof(DATA_OBJECT_RECORD));
    }

    ObjectRig rig{Sm2Token()};
};

TEST_F(DataObjectTest, ContentsOfEverySizeReadBackAsWrittenAndDeletionRemovesEveryPart)
{
    struct Case {
        ULONG size;
        ULONG parts;
        bool header;
    };
    // Below the header length, one whole part, one byte more, and more than four parts.
    const Case cases[] = {{5, 1, false}, {0x6000, 1, false}, {0x6001, 2, true}, {4 * 0x6000, 5, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        ASSERT_EQ(rig.App()->CreateCosFile("obj", c.size, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT),
                  SAR_OK);
        const Bytes data = Pattern(c.size, static_cast<uint8_t>(c.size));
        ASSERT_EQ(rig.App()->WriteCosFile("obj", 0, data.data(), c.size), SAR_OK);
        EXPECT_EQ(Read("obj"), data);

        const auto part0 = rig.token->File(DataObjectPartId(0, 0));
        ASSERT_TRUE(part0.has_value());
        EXPECT_EQ(part0->size(), std::min<ULONG>(c.size + (c.header ? 8 : 0), 0x6000));
        EXPECT_EQ(std::memcmp(part0->data(), "TOLM", 4) == 0, c.header);
        for (ULONG k = 0; k < 32; ++k)
            EXPECT_EQ(rig.token->File(DataObjectPartId(0, k)).has_value(), k < c.parts);

        ASSERT_EQ(rig.App()->DeleteCosFile("obj"), SAR_OK);
        for (ULONG k = 0; k < 32; ++k) EXPECT_FALSE(rig.token->File(DataObjectPartId(0, k)).has_value()) << k;
        EXPECT_EQ(Table(), Bytes(DATA_OBJECT_TABLE_SIZE, 0));
    }
}

TEST_F(DataObjectTest, WritesThatCannotFitAreRefusedBeforeAnyByteIsWritten)
{
    const size_t before = rig.token->ExchangeCount();
    EXPECT_EQ(rig.App()->CreateCosFile("huge", MAX_DATA_OBJECT_SIZE + 1, 0xFF, 0xFF), SAR_INDATALENERR);
    EXPECT_EQ(rig.token->ExchangeCount(), before);

    ASSERT_EQ(rig.App()->CreateCosFile("small", 100, 0xFF, 0xFF), SAR_OK);
    ASSERT_EQ(rig.App()->CreateCosFile("multi", 0x6001, 0xFF, 0xFF), SAR_OK);
    const Bytes smallBefore = Read("small");
    const Bytes multiBefore = Read("multi");
    const Bytes big = Pattern(2 * 0x6000, 3);
    EXPECT_EQ(rig.App()->WriteCosFile("small", 0, big.data(), 101), SAR_INDATALENERR);
    EXPECT_EQ(rig.App()->WriteCosFile("small", 0, big.data(), 0x6001), SAR_INDATALENERR);
    EXPECT_EQ(rig.App()->WriteCosFile("multi", 0, big.data(), 2 * 0x6000), SAR_INDATALENERR);
    EXPECT_EQ(rig.App()->WriteCosFile("multi", 0, big.data(), MAX_DATA_OBJECT_SIZE + 1), SAR_INDATALENERR);
    EXPECT_EQ(rig.App()->WriteCosFile("small", 1, big.data(), 10), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Read("small"), smallBefore);
    EXPECT_EQ(Read("multi"), multiBefore);

    // A shorter write into a single part keeps the rest of the part, as a whole-file content.
    ASSERT_EQ(rig.App()->WriteCosFile("small", 0, big.data(), 10), SAR_OK);
    Bytes expected = smallBefore;
    std::memcpy(expected.data(), big.data(), 10);
    EXPECT_EQ(Read("small"), expected);
}

TEST_F(DataObjectTest, RawContentsThatBeginWithTheMagicReadBackAsWritten)
{
    ASSERT_EQ(rig.App()->CreateCosFile("full", 0x6000, 0xFF, 0xFF), SAR_OK);
    ASSERT_EQ(rig.App()->CreateCosFile("short", 20, 0xFF, 0xFF), SAR_OK);

    Bytes looksLikeHeader = Pattern(0x6000, 9);
    std::memcpy(looksLikeHeader.data(), "TOLM", 4);
    const uint32_t smallTotal = 0x100;
    std::memcpy(looksLikeHeader.data() + 4, &smallTotal, 4);
    ASSERT_EQ(rig.App()->WriteCosFile("full", 0, looksLikeHeader.data(), 0x6000), SAR_OK);
    EXPECT_EQ(Read("full"), looksLikeHeader);

    Bytes shortOne = looksLikeHeader;
    shortOne.resize(20);
    const uint32_t bigTotal = 0x7000;
    std::memcpy(shortOne.data() + 4, &bigTotal, 4);
    ASSERT_EQ(rig.App()->WriteCosFile("short", 0, shortOne.data(), 20), SAR_OK);
    EXPECT_EQ(Read("short"), shortOne);

    // In a full part the same bytes would read back as a stream header: refused, nothing written.
    Bytes misread = looksLikeHeader;
    std::memcpy(misread.data() + 4, &bigTotal, 4);
    EXPECT_EQ(rig.App()->WriteCosFile("full", 0, misread.data(), 0x6000), SAR_INDATAERR);
    EXPECT_EQ(Read("full"), looksLikeHeader);
}

TEST_F(DataObjectTest, ReadProtectedObjectsNeedAVerifiedPinToBeReadOrWritten)
{
    ASSERT_EQ(rig.App()->CreateCosFile("secret", 16, SECURE_USER_ACCOUNT, SECURE_USER_ACCOUNT), SAR_OK);
    ASSERT_EQ(rig.App()->CreateCosFile("open", 16, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT), SAR_OK);
    const Bytes data = Pattern(16, 1);
    BYTE out[16];
    ULONG outLen = sizeof out;
    EXPECT_EQ(rig.App()->WriteCosFile("secret", 0, data.data(), 16), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(rig.App()->ReadCosFile("secret", 0, 16, out, &outLen), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(outLen, 0u);
    EXPECT_EQ(rig.App()->WriteCosFile("open", 0, data.data(), 16), SAR_OK);

    // Listing and file information need no PIN; the rights reported follow the read right.
    EXPECT_EQ(List(), (std::vector<std::string>{"secret", "open"}));
    FILEATTRIBUTE info;
    std::memset(&info, 0xAA, sizeof info);
    ASSERT_EQ(rig.App()->GetCosFileInfo("secret", &info), SAR_OK);
    EXPECT_EQ(info.FileSize, 16u);
    EXPECT_EQ(info.ReadRights, ULONG{SECURE_USER_ACCOUNT});
    EXPECT_EQ(info.WriteRights, ULONG{SECURE_USER_ACCOUNT});
    char expectedName[32] = "secret";
    EXPECT_EQ(std::memcmp(info.FileName, expectedName, sizeof expectedName), 0);
    ASSERT_EQ(rig.App()->GetCosFileInfo("open", &info), SAR_OK);
    EXPECT_EQ(info.ReadRights, ULONG{SECURE_ANYONE_ACCOUNT});

    ASSERT_EQ(rig.VerifyUser(), SAR_OK);
    EXPECT_EQ(rig.App()->WriteCosFile("secret", 0, data.data(), 16), SAR_OK);
    EXPECT_EQ(Read("secret"), data);
    ASSERT_EQ(rig.App()->ClearAuthCode(), SAR_OK);
    EXPECT_EQ(rig.App()->ReadCosFile("secret", 0, 16, out, &outLen), SAR_USER_NOT_LOGGED_IN);
}

TEST_F(DataObjectTest, NamesMatchWholeAndTheTableHoldsFourObjects)
{
    for (const char* name : {"abc", "ab", "abcd", "x"})
        ASSERT_EQ(rig.App()->CreateCosFile(name, 8, 0xFF, 0xFF), SAR_OK) << name;
    EXPECT_EQ(rig.App()->CreateCosFile("abc", 8, 0xFF, 0xFF), SAR_FILE_ALREADY_EXIST);
    EXPECT_EQ(rig.App()->CreateCosFile("fifth", 8, 0xFF, 0xFF), SAR_NO_ROOM);
    EXPECT_EQ(rig.App()->DeleteCosFile("a"), SAR_FILE_NOT_EXIST);
    ASSERT_EQ(rig.App()->DeleteCosFile("ab"), SAR_OK);
    EXPECT_EQ(List(), (std::vector<std::string>{"abc", "abcd", "x"}));
}

TEST_F(DataObjectTest, TwoHandlesKeepEachOthersRecords)
{
    CApplicationObject* second = rig.OpenApplication();
    ASSERT_NE(second, nullptr);
    const std::unique_ptr<CApplicationObject> owner(second);
    // Both handles loaded the empty table when they were opened.
    ASSERT_EQ(rig.App()->CreateCosFile("first", 8, 0xFF, 0xFF), SAR_OK);
    ASSERT_EQ(static_cast<IApplication*>(second)->CreateCosFile("second", 8, 0xFF, 0xFF), SAR_OK);
    EXPECT_EQ(List(), (std::vector<std::string>{"first", "second"}));
    ASSERT_EQ(static_cast<IApplication*>(second)->DeleteCosFile("first"), SAR_OK);
    EXPECT_EQ(List(), (std::vector<std::string>{"second"}));
}

// A record built from the stored format: in use, the read-protected flag, the reserved mark,
// part 0's file, the application's name and the object's name.
Bytes RecordAt(uint16_t part0, const std::string& name, bool readProtected)
{
    Bytes record(sizeof(DATA_OBJECT_RECORD), 0);
    record[0] = 1;
    record[1] = readProtected ? 1 : 0;
    record[2] = 1;
    record[4] = static_cast<uint8_t>(part0);
    record[5] = static_cast<uint8_t>(part0 >> 8);
    const std::string app = KV_APPLICATION_NAME;
    record[12] = static_cast<uint8_t>(app.size());
    std::memcpy(&record[16], app.data(), app.size());
    record[80] = static_cast<uint8_t>(name.size());
    std::memcpy(&record[84], name.data(), name.size());
    return record;
}

// A record as the library lays it down for table slot index: its part 0 is the slot's own file.
Bytes RecordOf(size_t index, const std::string& name, bool readProtected)
{
    return RecordAt(static_cast<uint16_t>(0xD020 + 32 * index), name, readProtected);
}

TEST_F(DataObjectTest, AnObjectIsFoundByItsRecordsFirstPartAndLeavesTheTableWithTheNextWriteWhenThatIsGone)
{
    // "subject" in record 0 (two parts), "keep" in record 1; then the subject's content as another
    // writer or a pulled token left it.
    ASSERT_EQ(rig.App()->CreateCosFile("subject", 0x6001, 0xFF, 0xFF), SAR_OK);
    ASSERT_EQ(rig.App()->CreateCosFile("keep", 8, 0xFF, 0xFF), SAR_OK);
    const Bytes content = Pattern(0x6001, 0x3C);
    ASSERT_EQ(rig.App()->WriteCosFile("subject", 0, content.data(), 0x6001), SAR_OK);
    const auto made = rig.token->Save();
    const WORD part0 = DataObjectPartId(0, 0);
    const WORD part1 = DataObjectPartId(0, 1);
    // Where a table laid down by another writer, or an earlier layout, may keep the subject's
    // parts: outside every slot's own files.
    const WORD elsewhere = 0xD100;
    const auto pointRecord0At = [&](WORD fileId) {
        const BYTE id[] = {static_cast<BYTE>(fileId), static_cast<BYTE>(fileId >> 8)};
        ASSERT_EQ(Files()->WriteCosFile(offsetof(DATA_OBJECT_RECORD, wFileId), DATA_OBJECT_RECORD_FILE, id,
                                        sizeof id),
                  KV_ERR_OK);
    };
    const auto move = [&](WORD from, WORD to) {
        Bytes bytes = *rig.token->File(from);
        ASSERT_EQ(Files()->CreateCosFile(to, static_cast<ULONG>(bytes.size())), KV_ERR_OK);
        ASSERT_EQ(Files()->WriteCosFile(0, to, bytes.data(), static_cast<ULONG>(bytes.size())), KV_ERR_OK);
        ASSERT_EQ(Files()->DeleteCosFile(from), KV_ERR_OK);
    };
    enum class Content {
        Present,
        Missing,
        FirstPartMissing,
        LaterPartMissing,
        Malformed,
        BackAfterListing,
        Elsewhere,      // the record names its own parts, away from the slot's files
        ElsewhereGone,  // the record's own first part is gone, the slot's files are there
    };
    const auto damage = [&](Content content) {
        switch (content) {
            case Content::Present:
                break;
            case Content::Elsewhere:
                move(part0, elsewhere);
                move(part1, elsewhere + 1);
                pointRecord0At(elsewhere);
                break;
            case Content::ElsewhereGone:
                pointRecord0At(elsewhere);
                break;
            case Content::Missing:
            case Content::BackAfterListing:
                ASSERT_EQ(Files()->DeleteCosFile(part0), KV_ERR_OK);
                ASSERT_EQ(Files()->DeleteCosFile(part1), KV_ERR_OK);
                break;
            case Content::FirstPartMissing:
                ASSERT_EQ(Files()->DeleteCosFile(part0), KV_ERR_OK);
                break;
            case Content::LaterPartMissing:
                ASSERT_EQ(Files()->DeleteCosFile(part1), KV_ERR_OK);
                break;
            case Content::Malformed: {
                // A stream header that claims more than 32 parts.
                const BYTE header[] = {'T', 'O', 'L', 'M', 0x00, 0x00, 0x10, 0x00};
                ASSERT_EQ(Files()->WriteCosFile(0, part0, header, sizeof header), KV_ERR_OK);
                break;
            }
        }
    };
    enum class Operation { List, CreateSame, CreateOther, Delete, DeleteKeep };
    const auto run = [&](Operation operation) {
        ULONG size = 0;
        switch (operation) {
            case Operation::List:
                return rig.App()->EnumCosFile(nullptr, &size);
            case Operation::CreateSame:
                return rig.App()->CreateCosFile("subject", 8, SECURE_USER_ACCOUNT, SECURE_USER_ACCOUNT);
            case Operation::CreateOther:
                return rig.App()->CreateCosFile("other", 8, 0xFF, 0xFF);
            case Operation::Delete:
                return rig.App()->DeleteCosFile("subject");
            case Operation::DeleteKeep:
                return rig.App()->DeleteCosFile("keep");
        }
        return HRESULT{-1};
    };
    using Names = std::vector<std::string>;
    const Bytes zero(sizeof(DATA_OBJECT_RECORD), 0);
    const Bytes subject = RecordOf(0, "subject", false);
    const Bytes subjectElsewhere = RecordAt(elsewhere, "subject", false);
    const Bytes subjectAgain = RecordOf(0, "subject", true);
    const Bytes other0 = RecordOf(0, "other", false);
    const Bytes other2 = RecordOf(2, "other", false);
    const Names none = {};
    const Names subjectOnly = {"subject"};
    const Names keepOnly = {"keep"};
    const Names both = {"subject", "keep"};
    const Names otherKeep = {"other", "keep"};
    const Names keepOther = {"keep", "other"};
    const Names threeNames = {"subject", "keep", "other"};
    struct Case {
        Content content;
        Operation operation;
        HRESULT result;
        const Bytes& record0;  // what lies on the token afterwards
        const Bytes& record2;
        const Names& listedAfter;
    };
    const Case cases[] = {
        {Content::Present, Operation::List, SAR_OK, subject, zero, both},
        {Content::Present, Operation::CreateSame, SAR_FILE_ALREADY_EXIST, subject, zero, both},
        {Content::Present, Operation::CreateOther, SAR_OK, subject, other2, threeNames},
        {Content::Present, Operation::Delete, SAR_OK, zero, zero, keepOnly},
        {Content::Present, Operation::DeleteKeep, SAR_OK, subject, zero, subjectOnly},
        // Gone: left out, and the next creation or deletion takes the record off the token.
        {Content::Missing, Operation::List, SAR_OK, subject, zero, keepOnly},
        {Content::Missing, Operation::CreateSame, SAR_OK, subjectAgain, zero, both},
        {Content::Missing, Operation::CreateOther, SAR_OK, other0, zero, otherKeep},
        {Content::Missing, Operation::Delete, SAR_OK, zero, zero, keepOnly},
        {Content::Missing, Operation::DeleteKeep, SAR_OK, zero, zero, none},
        {Content::FirstPartMissing, Operation::List, SAR_OK, subject, zero, keepOnly},
        {Content::FirstPartMissing, Operation::CreateSame, SAR_OK, subjectAgain, zero, both},
        {Content::FirstPartMissing, Operation::CreateOther, SAR_OK, other0, zero, otherKeep},
        {Content::FirstPartMissing, Operation::Delete, SAR_OK, zero, zero, keepOnly},
        {Content::FirstPartMissing, Operation::DeleteKeep, SAR_OK, zero, zero, none},
        // Damaged but there: left out and kept, until it is deleted by its name.
        {Content::LaterPartMissing, Operation::List, SAR_OK, subject, zero, keepOnly},
        {Content::LaterPartMissing, Operation::CreateSame, SAR_FILE_ALREADY_EXIST, subject, zero, keepOnly},
        {Content::LaterPartMissing, Operation::CreateOther, SAR_OK, subject, other2, keepOther},
        {Content::LaterPartMissing, Operation::Delete, SAR_OK, zero, zero, keepOnly},
        {Content::LaterPartMissing, Operation::DeleteKeep, SAR_OK, subject, zero, none},
        {Content::Malformed, Operation::List, SAR_OK, subject, zero, keepOnly},
        {Content::Malformed, Operation::CreateSame, SAR_FILE_ALREADY_EXIST, subject, zero, keepOnly},
        {Content::Malformed, Operation::CreateOther, SAR_OK, subject, other2, keepOther},
        {Content::Malformed, Operation::Delete, SAR_OK, zero, zero, keepOnly},
        {Content::Malformed, Operation::DeleteKeep, SAR_OK, subject, zero, none},
        // Gone when listed, back when the table is written: the record stays.
        {Content::BackAfterListing, Operation::List, SAR_OK, subject, zero, both},
        {Content::BackAfterListing, Operation::CreateSame, SAR_FILE_ALREADY_EXIST, subject, zero, both},
        {Content::BackAfterListing, Operation::CreateOther, SAR_OK, subject, other2, threeNames},
        {Content::BackAfterListing, Operation::Delete, SAR_OK, zero, zero, keepOnly},
        {Content::BackAfterListing, Operation::DeleteKeep, SAR_OK, subject, zero, subjectOnly},
        // Found by the record's own first part: listed, and kept by the other object's changes.
        {Content::Elsewhere, Operation::List, SAR_OK, subjectElsewhere, zero, both},
        {Content::Elsewhere, Operation::CreateSame, SAR_FILE_ALREADY_EXIST, subjectElsewhere, zero, both},
        {Content::Elsewhere, Operation::CreateOther, SAR_OK, subjectElsewhere, other2, threeNames},
        {Content::Elsewhere, Operation::Delete, SAR_OK, zero, zero, keepOnly},
        {Content::Elsewhere, Operation::DeleteKeep, SAR_OK, subjectElsewhere, zero, subjectOnly},
        // Gone by the record's own first part, whatever the slot's files hold.
        {Content::ElsewhereGone, Operation::List, SAR_OK, subjectElsewhere, zero, keepOnly},
        {Content::ElsewhereGone, Operation::CreateSame, SAR_OK, subjectAgain, zero, both},
        {Content::ElsewhereGone, Operation::CreateOther, SAR_OK, other0, zero, otherKeep},
        {Content::ElsewhereGone, Operation::Delete, SAR_OK, zero, zero, keepOnly},
        {Content::ElsewhereGone, Operation::DeleteKeep, SAR_OK, zero, zero, none},
    };
    const Bytes keep = RecordOf(1, "keep", false);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "content " << static_cast<int>(c.content) << " operation "
                                        << static_cast<int>(c.operation));
        rig.token->Restore(*made);
        damage(c.content);
        const bool readable = c.content == Content::Present || c.content == Content::Elsewhere;
        EXPECT_EQ(List(), readable ? both : keepOnly);
        if (c.content == Content::BackAfterListing) {
            ASSERT_EQ(Files()->CreateCosFile(part0, 8), KV_ERR_OK);
        }

        EXPECT_EQ(run(c.operation), c.result);
        EXPECT_EQ(TableRecord(0), c.record0);
        EXPECT_EQ(TableRecord(1), c.operation == Operation::DeleteKeep ? zero : keep);
        EXPECT_EQ(TableRecord(2), c.record2);
        EXPECT_EQ(TableRecord(3), zero);
        EXPECT_EQ(List(), c.listedAfter);
        if (c.operation != Operation::Delete && c.operation != Operation::DeleteKeep) continue;
        const size_t deleted = c.operation == Operation::Delete ? 0 : 1;
        for (ULONG k = 0; k < 32; ++k)
            EXPECT_FALSE(rig.token->File(DataObjectPartId(deleted, k)).has_value()) << k;
    }

    // A damaged content reads as such, and so does one whose own first part is gone.
    for (const auto& [content, result] : {std::pair{Content::Malformed, HRESULT{SAR_INDATALENERR}},
                                          {Content::LaterPartMissing, HRESULT{KV_ERR_FILE_NO_EXISTS}},
                                          {Content::ElsewhereGone, HRESULT{KV_ERR_FILE_NO_EXISTS}}}) {
        SCOPED_TRACE(static_cast<int>(content));
        rig.token->Restore(*made);
        damage(content);
        ULONG size = 0;
        EXPECT_EQ(rig.App()->ReadCosFile("subject", 0, 0, nullptr, &size), result);
        FILEATTRIBUTE info = {};
        EXPECT_EQ(rig.App()->GetCosFileInfo("subject", &info), result);
    }
    // Content laid elsewhere reads from the record's own first part and the parts after it.
    rig.token->Restore(*made);
    damage(Content::Elsewhere);
    FILEATTRIBUTE info = {};
    ASSERT_EQ(rig.App()->GetCosFileInfo("subject", &info), SAR_OK);
    EXPECT_EQ(info.FileSize, content.size());
    EXPECT_EQ(Read("subject"), content);
}

TEST_F(DataObjectTest, ALinkOrTokenFailureDropsNoRecordAndARecordWithAnOverlongNameStays)
{
    ASSERT_EQ(rig.App()->CreateCosFile("gone", 8, 0xFF, 0xFF), SAR_OK);
    ASSERT_EQ(rig.App()->CreateCosFile("fine", 8, 0xFF, 0xFF), SAR_OK);
    ASSERT_EQ(Files()->DeleteCosFile(DataObjectPartId(0, 0)), KV_ERR_OK);
    // A record whose name length does not fit its field, without content files.
    DATA_OBJECT_RECORD odd = {};
    odd.bUsedFlag = DATA_OBJECT_IN_USE;
    odd.wFileId = DataObjectPartId(3, 0);
    odd.dwFileNameLen = 65;
    ASSERT_EQ(Files()->WriteCosFile(3 * sizeof odd, DATA_OBJECT_RECORD_FILE, reinterpret_cast<BYTE*>(&odd),
                                    sizeof odd),
              KV_ERR_OK);
    const Bytes table = Table();
    const auto start = rig.token->Save();

    // An error status at any exchange of a listing, or of a creation before it writes the table,
    // fails the operation with that status, and the table stays as it was.
    const auto exchangesOf = [&](const std::function<HRESULT()>& operation) {
        rig.token->Restore(*start);
        const size_t mark = rig.token->ExchangeCount();
        EXPECT_EQ(operation(), SAR_OK);
        return rig.token->ExchangeCount() - mark;
    };
    const auto failEach = [&](const char* what, const std::function<HRESULT()>& operation, size_t exchanges) {
        for (size_t n = 0; n < exchanges; ++n) {
            SCOPED_TRACE(testing::Message() << what << " exchange " << n);
            rig.token->Restore(*start);
            rig.token->AlterReply(static_cast<unsigned>(n), [](std::vector<uint8_t>& reply) {
                reply[0] = 0x6F;
                reply[1] = 0x00;
            });
            EXPECT_EQ(operation(), yent::ResultCode(0x80006F00));
            EXPECT_EQ(Table(), table);
        }
    };
    const auto list = [&] {
        ULONG size = 77;
        const HRESULT listed = rig.App()->EnumCosFile(nullptr, &size);
        if (listed != SAR_OK) {
            EXPECT_EQ(size, 0u);
        }
        return listed;
    };
    const auto create = [&] { return rig.App()->CreateCosFile("new", 8, 0xFF, 0xFF); };
    failEach("listing", list, exchangesOf(list));
    // The table goes out in three frames of at most 256 bytes.
    failEach("creation", create, exchangesOf(create) - 3);

    // The overlong name is neither listed nor taken for a gone object.
    rig.token->Restore(*start);
    EXPECT_EQ(List(), (std::vector<std::string>{"fine"}));
    ASSERT_EQ(rig.App()->CreateCosFile("new", 8, 0xFF, 0xFF), SAR_OK);
    ASSERT_EQ(rig.App()->DeleteCosFile("fine"), SAR_OK);
    EXPECT_EQ(List(), (std::vector<std::string>{"new"}));
    EXPECT_EQ(TableRecord(0), RecordOf(0, "new", false));
    const Bytes oddBytes(reinterpret_cast<const uint8_t*>(&odd), reinterpret_cast<const uint8_t*>(&odd + 1));
    EXPECT_EQ(TableRecord(3), oddBytes);
}

TEST_F(DataObjectTest, ARecordMarkedNeitherFreeNorInUseIsHiddenAndCanBeDeletedByItsName)
{
    // A record in slot 2 that this library did not write, with its part 0 on the token.
    const struct {
        uint8_t mark;
        HRESULT deleted;
    } cases[] = {{2, SAR_OK}, {DATA_OBJECT_FREE_ERASED, SAR_OK}, {0, SAR_NOTEXPORTERR}};
    const auto start = rig.token->Save();
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mark));
        rig.token->Restore(*start);
        Bytes stray = RecordOf(2, "stray", false);
        stray[0] = c.mark;
        ASSERT_EQ(Files()->WriteCosFile(2 * sizeof(DATA_OBJECT_RECORD), DATA_OBJECT_RECORD_FILE, stray.data(),
                                        static_cast<ULONG>(stray.size())),
                  KV_ERR_OK);
        ASSERT_EQ(Files()->CreateCosFile(DataObjectPartId(2, 0), 8), KV_ERR_OK);
        EXPECT_EQ(List(), std::vector<std::string>{});
        EXPECT_EQ(rig.App()->CreateCosFile("stray", 8, 0xFF, 0xFF), SAR_FILE_ALREADY_EXIST);

        EXPECT_EQ(rig.App()->DeleteCosFile("stray"), c.deleted);
        const bool gone = c.deleted == SAR_OK;
        EXPECT_EQ(TableRecord(2), gone ? Bytes(sizeof(DATA_OBJECT_RECORD), 0) : stray);
        EXPECT_EQ(rig.token->File(DataObjectPartId(2, 0)).has_value(), !gone);
        if (!gone) continue;
        ASSERT_EQ(rig.App()->CreateCosFile("stray", 8, 0xFF, 0xFF), SAR_OK);
        EXPECT_EQ(List(), std::vector<std::string>{"stray"});
    }
}

TEST_F(DataObjectTest, AnApplicationWithoutItsTableDoesNotOpen)
{
    ASSERT_EQ(Files()->DeleteCosFile(DATA_OBJECT_RECORD_FILE), KV_ERR_OK);
    HAPPLICATION none = nullptr;
    EXPECT_EQ(rig.Device()->OpenApplication(KV_APPLICATION_NAME, &none), KV_ERR_FILE_NO_EXISTS);
    EXPECT_EQ(none, nullptr);
    const TraceProvider provider;
    ASSERT_EQ(rig.bus.Trace().Enable(TRACE_FLAG_ERROR | TRACE_FLAG_INFO, 0), ERROR_SUCCESS);
    ULONG size = 9;
    // The table's reading is a step of the listing and of the creation: its line names them.
    const auto tableRead = [](const char* operation) {
        return std::vector<Row>{
            {operation, "ReadCosFile", "YentSKF/ApplicationObjectFiles.cpp",
             "SAR_STEP(\"ReadCosFile\", CDeviceOperator::ReadCosFile(0, DATA_OBJECT_RECORD_FILE,"}};
    };
    const FailureCase cases[] = {
        {"listing", nullptr, [&] { return rig.App()->EnumCosFile(nullptr, &size); },
         tableRead("CApplicationObject::EnumCosFile")},
        {"creation", nullptr, [&] { return rig.App()->CreateCosFile("new", 8, 0xFF, 0xFF); },
         tableRead("CApplicationObject::CreateCosFile")},
    };
    ExpectFailureLines(rig.bus, cases, Pick{"CApplicationObject::"});
    EXPECT_EQ(rig.App()->EnumCosFile(nullptr, &size), KV_ERR_FILE_NO_EXISTS);
    EXPECT_EQ(size, 0u);
}

// A failure in a helper of a data-object operation writes one line, under the operation's name
// and the helper's step; an object the operation passes over writes none.
TEST_F(DataObjectTest, FailureLinesNameTheOperationAndItsStepOncePerFailure)
{
    const ULONG anyone = SECURE_ANYONE_ACCOUNT;
    ASSERT_EQ(rig.App()->CreateCosFile("guarded", 16, SECURE_USER_ACCOUNT, anyone), SAR_OK);
    ASSERT_EQ(rig.App()->CreateCosFile("lost", 16, anyone, anyone), SAR_OK);
    ASSERT_EQ(rig.App()->CreateCosFile("small", 16, anyone, anyone), SAR_OK);
    ASSERT_EQ(rig.App()->CreateCosFile("big", 0x6001, anyone, anyone), SAR_OK);
    const TraceProvider provider;
    ASSERT_EQ(rig.bus.Trace().Enable(TRACE_FLAG_ERROR | TRACE_FLAG_INFO, 0), ERROR_SUCCESS);

    const Bytes data = Pattern(0x6001, 7);
    BYTE out[16];
    ULONG length = 0;
    FILEATTRIBUTE info = {};
    const FailureCase cases[] = {
        {"read of a name no object has",
         nullptr,
         [&] { return rig.App()->ReadCosFile("none", 0, 0, nullptr, &length); },
         {{"CApplicationObject::ReadCosFile", "IsRecordExist", "YentSKF/ApplicationObjectFiles.cpp",
           "SAR_FAIL_IF(index < 0, \"IsRecordExist\", SAR_FILE_NOT_EXIST);"}}},
        {"read of a read-protected object before a login",
         nullptr,
         [&] {
             length = sizeof out;
             return rig.App()->ReadCosFile("guarded", 0, 0, out, &length);
         },
         {{"CApplicationObject::ReadCosFile", "CHECK read right", "YentSKF/ApplicationObjectFiles.cpp"}}},
        {"size of an object whose first part is gone",
         [&] { ASSERT_EQ(Files()->DeleteCosFile(DataObjectPartId(1, 0)), KV_ERR_OK); },
         [&] { return rig.App()->GetCosFileInfo("lost", &info); },
         {{"CApplicationObject::GetCosFileInfo", "GetCosFileInfo", "YentSKF/ApplicationObjectFiles.cpp",
           "SAR_STEP(\"GetCosFileInfo\", queried0);"}}},
        {"raw write beyond the object's part",
         nullptr,
         [&] { return rig.App()->WriteCosFile("small", 0, data.data(), 32); },
         {{"CApplicationObject::WriteObject",
           "CHECK part room",
           "YentSKF/ApplicationObjectFiles.cpp",
           {},
           "HRESULT CApplicationObject::CheckRawWrite("},
          {"CApplicationObject::WriteCosFile", "WriteObject", "YentSKF/ApplicationObjectFiles.cpp"}}},
        {"stream write into a part cut short",
         [&] {
             ASSERT_EQ(Files()->DeleteCosFile(DataObjectPartId(3, 1)), KV_ERR_OK);
             ASSERT_EQ(Files()->CreateCosFile(DataObjectPartId(3, 1), 1), KV_ERR_OK);
         },
         [&] { return rig.App()->WriteCosFile("big", 0, data.data(), 0x6001); },
         {{"CApplicationObject::WriteObject",
           "CHECK part room",
           "YentSKF/ApplicationObjectFiles.cpp",
           {},
           "HRESULT CApplicationObject::CheckStreamFits("},
          {"CApplicationObject::WriteCosFile", "WriteObject", "YentSKF/ApplicationObjectFiles.cpp"}}},
        {"size of a stream whose second part is gone",
         [&] { ASSERT_EQ(Files()->DeleteCosFile(DataObjectPartId(3, 1)), KV_ERR_OK); },
         [&] { return rig.App()->GetCosFileInfo("big", &info); },
         {{"CApplicationObject::GetCosFileInfo", "GetCosFileInfo", "YentSKF/ApplicationObjectFiles.cpp",
           "SAR_STEP(\"GetCosFileInfo\", queried);", "HRESULT CApplicationObject::ProbeObjectContent("}}},
    };
    ExpectFailureLines(rig.bus, cases, Pick{"CApplicationObject::"});

    // An object that is gone and one whose stream lacks a part are left out of a listing and
    // dropped from the table written by a deletion, with no failure line.
    rig.bus.Trace().ClearRecords();
    EXPECT_EQ(List(), (std::vector<std::string>{"guarded", "small"}));
    EXPECT_EQ(rig.App()->DeleteCosFile("small"), SAR_OK);
    ExpectFailureLines(rig.bus, Pick{"CApplicationObject::"}, {});
    // Nor does the device operator, whose missing file the operation takes as its answer.
    ExpectFailureLines(rig.bus, Pick{"CDeviceOperator::"}, {});
}

}  // namespace
}  // namespace yent::test
