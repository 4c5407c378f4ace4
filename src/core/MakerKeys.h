// The maker's verification public keys, in the records the host public-key functions take,
// built from the issuer's provisioned values.
#pragma once

#include "softcrypto/SoftCrypto.h"

const KV_SM2_PUBKEY& MakerSm2VerificationKey();
const KV_RSA_PUBKEY& MakerRsaVerificationKey();
