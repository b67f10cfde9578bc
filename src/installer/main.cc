// halvoran-installer: provisions a device for halvoran-agent (config.json,
// the device's root CA and its trust store entry) and cleans it up again.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "installer/certs.h"
#include "installer/installer.h"
#include "installer/system.h"
#include "installer/trust_store.h"

int main(int argc, char** argv) {
  using namespace halvoran::installer;
  std::vector<std::string> args(argv, argv + argc);
  const char* program_data = std::getenv("ProgramData");
  std::unique_ptr<TrustStoreOpener> store = NewSystemTrustStoreOpener();
  Environment env;
  env.data_dir = ProgramDataHalvoran(program_data ? program_data : "", DefaultProgramData());
  env.is_admin = [] { return IsAdmin(); };
  env.trust_store = store.get();
  env.uuid4 = [] { return halvoran::NewUUID4(); };
  env.generate_ca = [] { return GenerateSelfSignedCARoot(); };
  return Run(args, env, std::cout, std::cerr);
}
