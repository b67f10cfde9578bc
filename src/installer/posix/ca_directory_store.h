// A trust store kept as a directory of PEM certificates ("*.crt", searched
// recursively), made effective by a refresh command, e.g.
// /usr/local/share/ca-certificates with update-ca-certificates.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "installer/trust_store.h"

namespace halvoran::installer {

struct CaDirectoryOptions {
  std::filesystem::path dir;
  // Program and arguments run after every change; empty runs nothing.
  std::vector<std::string> refresh_command;
};

std::unique_ptr<TrustStoreOpener> NewCaDirectoryTrustStoreOpener(CaDirectoryOptions options);

// The system's local CA directory and refresh command. The environment
// variables HALVORAN_CA_STORE_DIR and HALVORAN_CA_UPDATE_COMMAND (program
// and arguments separated by spaces; empty for none) name others, for
// systems that keep their anchors elsewhere.
CaDirectoryOptions SystemCaDirectoryOptions();

}  // namespace halvoran::installer
