// The machine's registry on Linux: the file-backed store under the data
// directory.
#include "sysproxy/registry.h"

#include "platform/platform.h"
#include "sysproxy/posix/file_registry.h"

namespace halvoran::sysproxy {

std::unique_ptr<Registry> NewSystemRegistry() {
  return std::make_unique<FileRegistry>(platform::JoinPath(platform::DataDir(), "registry"));
}

}  // namespace halvoran::sysproxy
