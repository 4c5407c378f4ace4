/* The public header as a C program includes it: the sizes and places it gives a C compiler. */
#include <stddef.h>

#include "skf.h"

const size_t kSkfLayoutInC[] = {
    sizeof(DEVINFO),
    offsetof(DEVINFO, AlgSymCap),
    offsetof(DEVINFO, MaxBufferSize),
    sizeof(RSAPUBLICKEYBLOB),
    sizeof(RSAPRIVATEKEYBLOB),
    sizeof(ECCPUBLICKEYBLOB),
    sizeof(ECCPRIVATEKEYBLOB),
    sizeof(ECCCIPHERBLOB),
    offsetof(ECCCIPHERBLOB, CipherLen),
    sizeof(ECCSIGNATUREBLOB),
    sizeof(BLOCKCIPHERPARAM),
    sizeof(ENVELOPEDKEYBLOB),
    offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob),
    sizeof(FILEATTRIBUTE),
};
const size_t kSkfLayoutInCCount = sizeof kSkfLayoutInC / sizeof kSkfLayoutInC[0];
