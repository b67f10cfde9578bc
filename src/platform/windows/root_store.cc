#include "platform/windows/root_store.h"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <openssl/err.h>

#include "platform/windows/win32.h"

namespace halvoran::platform {

Result<int> AddWindowsRootCerts(X509_STORE* store) {
  // The current user's view and the machine's; on Windows the first already
  // holds the second, elsewhere (Wine) it may not. Duplicates are harmless.
  const DWORD locations[] = {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE};
  int added = 0;
  int opened = 0;
  DWORD open_error = 0;
  for (DWORD location : locations) {
    HCERTSTORE root =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location | CERT_STORE_READONLY_FLAG, L"ROOT");
    if (root == nullptr) {
      open_error = GetLastError();
      continue;
    }
    opened++;
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(root, c)) != nullptr) {
      if (c->dwCertEncodingType != X509_ASN_ENCODING) continue;
      const unsigned char* p = c->pbCertEncoded;
      X509* x = d2i_X509(nullptr, &p, static_cast<long>(c->cbCertEncoded));
      if (x == nullptr) continue;
      if (X509_STORE_add_cert(store, x) == 1) added++;
      X509_free(x);
    }
    CertCloseStore(root, 0);
  }
  ERR_clear_error();
  if (opened == 0) return Error("CertOpenStore failed: " + win32::Message(open_error));
  return added;
}

}  // namespace halvoran::platform
