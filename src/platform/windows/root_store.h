// The Windows trusted roots for OpenSSL: the certificates of the "ROOT"
// system stores of the current user and of the machine, added to an OpenSSL
// certificate store so that TLS peers are verified against what Windows
// trusts.
#pragma once

#include <openssl/x509.h>

#include "base/result.h"

namespace halvoran::platform {

// Adds every certificate of the ROOT store to `store`; returns how many were
// added. Certificates OpenSSL cannot parse are skipped.
Result<int> AddWindowsRootCerts(X509_STORE* store);

}  // namespace halvoran::platform
