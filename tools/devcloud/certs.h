// A throw-away certificate authority for the development cloud: created at
// start, kept in memory only, and used to sign server certificates for its
// own HTTPS listener and for the fake AI services.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace halvoran::devcloud {

struct IssuedCert {
  std::string cert_pem;  // leaf first, then the CA certificate
  std::string key_pem;
};

class CertAuthority {
 public:
  static Result<std::unique_ptr<CertAuthority>> New(std::string_view common_name);
  ~CertAuthority();

  const std::string& cert_pem() const { return cert_pem_; }
  // A server certificate for `names`: IP literals become IP address
  // entries, everything else DNS names. Valid from an hour ago for 30 days.
  Result<IssuedCert> Issue(const std::vector<std::string>& names) const;

 private:
  CertAuthority() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string cert_pem_;
};

}  // namespace halvoran::devcloud
