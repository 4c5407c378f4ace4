// A data object's size comes from the token's two-byte file-size answer; an answer cut short is
// no size, and the operations that read it fail rather than report a size the token never gave.
#include <cstdint>
#include <functional>

#include "ObjectRig.h"

namespace yent::test {
namespace {

constexpr uint8_t kInsFileInfo = 0x36;
constexpr uint8_t kFileInfoSize = 0x00;

// The exchange, counted from the start of run, that carries its first file-size query.
unsigned FirstSizeQuery(ObjectRig& rig, const std::function<void()>& run)
{
    const size_t mark = rig.token->Decoded().size();
    run();
    const std::vector<sim::DecodedCommand> all = rig.token->Decoded();
    for (size_t i = mark; i < all.size(); ++i) {
        if (all[i].ins == kInsFileInfo && all[i].p1 == kFileInfoSize) return static_cast<unsigned>(i - mark);
    }
    ADD_FAILURE() << "no file-size query";
    return 0;
}

TEST(FileSizeAnswer, CutShortFailsTheReadTheInformationAndTheListing)
{
    ObjectRig rig{Sm2Token()};
    rig.Open();
    const Bytes content = Pattern(0x120, 0x21);
    ASSERT_EQ(rig.App()->CreateCosFile("obj", 0x120, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_OK);
    ASSERT_EQ(rig.App()->WriteCosFile("obj", 0, content.data(), 0x120), SAR_OK);

    Bytes out(0x200, 0xEE);
    ULONG outLength = 0;
    FILEATTRIBUTE info = {};
    ULONG listSize = 0;
    const struct {
        const char* name;
        std::function<HRESULT()> run;
    } operations[] = {
        {"ReadCosFile",
         [&] {
             outLength = static_cast<ULONG>(out.size());
             return rig.App()->ReadCosFile("obj", 0, 0, out.data(), &outLength);
         }},
        {"GetCosFileInfo", [&] { return rig.App()->GetCosFileInfo("obj", &info); }},
        {"EnumCosFile",
         [&] {
             listSize = 77;
             return rig.App()->EnumCosFile(nullptr, &listSize);
         }},
    };
    for (const auto& operation : operations) {
        SCOPED_TRACE(operation.name);
        const unsigned query = FirstSizeQuery(rig, [&] { ASSERT_EQ(operation.run(), SAR_OK); });
        for (uint8_t kept : {0, 1}) {
            SCOPED_TRACE(static_cast<int>(kept));
            rig.token->AlterReply(query, [kept](std::vector<uint8_t>& reply) {
                reply.resize(4 + kept);
                reply[2] = 0;
                reply[3] = kept;
            });
            std::fill(out.begin(), out.end(), 0xEE);
            info = {};
            EXPECT_EQ(operation.run(), KV_ERR_DEVICE_FAIL);
            EXPECT_EQ(std::count(out.begin(), out.end(), 0xEE), std::ssize(out));
            EXPECT_EQ(info.FileSize, 0u);
        }
    }
    EXPECT_EQ(outLength, 0u);
    EXPECT_EQ(listSize, 0u);

    // The object is still there, whole, once the token answers in full.
    outLength = static_cast<ULONG>(out.size());
    ASSERT_EQ(rig.App()->ReadCosFile("obj", 0, 0, out.data(), &outLength), SAR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + outLength), content);
    ASSERT_EQ(rig.App()->GetCosFileInfo("obj", &info), SAR_OK);
    EXPECT_EQ(info.FileSize, 0x120u);
}

}  // namespace
}  // namespace yent::test
