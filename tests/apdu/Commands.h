// Every command object of one token on a scripted link, with an output buffer for the reading
// commands.
#pragma once

#include "FakeLink.h"
#include "apdu/APDUChipYent.h"
#include "apdu/APDUContainer.h"
#include "apdu/APDUCrypto.h"
#include "apdu/APDUFile.h"
#include "apdu/APDUKey.h"
#include "apdu/APDUPinYent.h"

namespace yent::test {

// The authorisation code the tests send: A0 A1 ... AF.
inline const Bytes kAuthCode = Hex("A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF");
inline const std::string kAuthCodeHex = "A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF";

struct Commands : LinkedRecord {
    CAPDUChip chip{&record};
    CAPDUChipYent chipYent{&record};
    CAPDUPin pin{&record};
    CAPDUPinYent pinYent{&record};
    CAPDUContainer container{&record};
    CAPDUFile file{&record};
    CAPDUKey key{&record};
    CAPDUCrypto crypto{&record};

    const BYTE* code = kAuthCode.data();
    BYTE out[4096] = {};
    ULONG outLen = sizeof out;
    BYTE out2[4096] = {};
};

}  // namespace yent::test
