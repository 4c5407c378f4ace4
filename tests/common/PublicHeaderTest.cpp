// The public header: the same byte-packed layouts of GM/T 0016 in C and in C++.
#include <gtest/gtest.h>

#include <cstddef>

#include "skf.h"

// Defined in a source compiled as C, so these are the numbers a C compiler arrived at; the C
// linkage lets the names resolve to those definitions.
extern "C" const size_t kSkfLayoutInC[];
extern "C" const size_t kSkfLayoutInCCount;

namespace {

TEST(PublicHeader, CAndCppSeeTheSameLayouts)
{
    struct Place {
        const char* what;
        size_t inCpp;
        size_t expected;
    };
    // The rows must stand in the order of kSkfLayoutInC, since the two are matched by index alone.
    const Place places[] = {
        {"DEVINFO", sizeof(DEVINFO), 294},
        {"DEVINFO.AlgSymCap", offsetof(DEVINFO, AlgSymCap), 198},
        {"DEVINFO.MaxBufferSize", offsetof(DEVINFO, MaxBufferSize), 226},
        {"RSAPUBLICKEYBLOB", sizeof(RSAPUBLICKEYBLOB), 268},
        {"RSAPRIVATEKEYBLOB", sizeof(RSAPRIVATEKEYBLOB), 1164},
        {"ECCPUBLICKEYBLOB", sizeof(ECCPUBLICKEYBLOB), 132},
        {"ECCPRIVATEKEYBLOB", sizeof(ECCPRIVATEKEYBLOB), 68},
        {"ECCCIPHERBLOB", sizeof(ECCCIPHERBLOB), 165},
        {"ECCCIPHERBLOB.CipherLen", offsetof(ECCCIPHERBLOB, CipherLen), 160},
        {"ECCSIGNATUREBLOB", sizeof(ECCSIGNATUREBLOB), 128},
        {"BLOCKCIPHERPARAM", sizeof(BLOCKCIPHERPARAM), 44},
        {"ENVELOPEDKEYBLOB", sizeof(ENVELOPEDKEYBLOB), 373},
        {"ENVELOPEDKEYBLOB.ECCCipherBlob", offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob), 208},
        {"FILEATTRIBUTE", sizeof(FILEATTRIBUTE), 44},
    };
    // Asserted before the loop, which would otherwise read past the end of a shorter C array.
    ASSERT_EQ(kSkfLayoutInCCount, std::size(places));
    for (size_t i = 0; i < std::size(places); ++i) {
        // Both languages are held to a written number, not just to each other, so a packing change
        // that alters both alike is caught too.
        EXPECT_EQ(places[i].inCpp, places[i].expected) << places[i].what;
        EXPECT_EQ(kSkfLayoutInC[i], places[i].expected) << places[i].what << " in C";
    }
}

}  // namespace
