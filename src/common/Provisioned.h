// The token issuer's values the library is provisioned with: USB ids, the master key from which
// every token's external-authentication key is derived, the maker's verification public keys and
// the product tag. The build generates them from the issuer file it is given.
#pragma once

#include "common/IssuerValues.h"
