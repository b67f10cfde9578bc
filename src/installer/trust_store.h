// The machine's store of trusted root certificates, behind an interface so
// the installer's flows are written once for every platform. The Windows
// implementation is the Crypt32 "ROOT" system store; on Linux it is a
// directory of local CA certificates refreshed by update-ca-certificates.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace halvoran::installer {

// An open store. A certificate matches a subject text when its subject,
// written as a simple name string (attribute values only, in encoded order,
// joined with ", "), contains the text without regard to letter case.
class TrustStore {
 public:
  virtual ~TrustStore() = default;
  // Adds a DER certificate; the same certificate already present is replaced.
  virtual Status Add(const std::vector<uint8_t>& der) = 0;
  // Searches once from the beginning; a failed search counts as not found.
  virtual bool Contains(std::string_view subject_text) = 0;
  // Deletes matching certificates one by one, each found by a fresh search
  // from the beginning, until none is left. Stops at the first failed
  // deletion; certificates deleted before it stay deleted.
  virtual Status DeleteAll(std::string_view subject_text) = 0;
};

class TrustStoreOpener {
 public:
  virtual ~TrustStoreOpener() = default;
  // Opens the "ROOT" store of the local machine, or of the current user when
  // `local_machine` is false.
  virtual Result<std::unique_ptr<TrustStore>> OpenRoot(bool local_machine) = 0;
};

// The store the platform uses for trusted roots.
std::unique_ptr<TrustStoreOpener> NewSystemTrustStoreOpener();

// The subject of a DER certificate as a simple name string, e.g.
// "Halvoran, Halvoran Root CA"; an error when the bytes are no certificate.
Result<std::string> SubjectSimpleName(const std::vector<uint8_t>& der);

// Whether `haystack` contains `needle`, ASCII letters compared without case.
bool ContainsFold(std::string_view haystack, std::string_view needle);

}  // namespace halvoran::installer
