// Feeds argument lists (NUL-separated) to a flag set shaped like the
// installer's and checks what the parser promises about its results.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "flags/flags.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i <= input.size(); i++) {
    if (i == input.size() || input[i] == '\0') {
      args.push_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  if (args.size() > 64) return 0;

  halvoran::flags::FlagSet fs("prog");
  fs.String("token", "", "Project token");
  fs.String("proxy_port", "8081", "Proxy port");
  fs.Bool("debug", false, "Enable debug mode");
  fs.Bool("x", false, "one letter");
  using Outcome = halvoran::flags::FlagSet::Outcome;
  auto r = fs.Parse(args);
  std::string usage = fs.Usage();
  switch (r.outcome) {
    case Outcome::kOk: {
      const auto& rest = fs.Args();
      Check(rest.size() <= args.size());
      for (size_t k = 0; k < rest.size(); k++) {
        Check(rest[k] == args[args.size() - rest.size() + k]);
      }
      Check(r.output.empty());
      break;
    }
    case Outcome::kHelp:
      Check(r.output == usage);
      break;
    case Outcome::kError:
      Check(!r.message.empty());
      Check(r.message.find('\n') == std::string::npos ||
            r.message.rfind("bad flag syntax: ", 0) == 0 ||
            r.message.rfind("flag provided but not defined: ", 0) == 0);
      Check(r.output == r.message + "\n" + usage);
      break;
  }
  std::string q = halvoran::flags::Quote(input);
  Check(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  for (char c : q) Check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  return 0;
}
