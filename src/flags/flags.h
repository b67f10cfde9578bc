// Command-line flag parser.
//
// Grammar of one argument list (the program name is not part of it):
//   args     := { flag } [ "--" ] { rest }
//   flag     := ("-" | "--") name [ "=" value ]
//   name     := one or more characters, not starting with "-" or "="
// A text flag takes its value after "=" or, failing that, from the next
// argument whatever it looks like. A boolean flag is set by its name alone or
// by "=" and a truth value (1 t T true TRUE True / 0 f F false FALSE False);
// the next argument is never taken as its value. Parsing stops at the first
// argument that is not a flag ("-" alone or anything without a leading dash),
// and after "--"; the remaining arguments are left for the caller. "-h" and
// "-help" ask for the usage listing unless flags of those names are defined.
//
// Parse is pure: it never writes or exits. The caller prints `output` to
// standard error and exits with status 0 for kHelp and 2 for kError.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace halvoran::flags {

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };
  struct ParseResult {
    Outcome outcome = Outcome::kOk;
    // The error message alone (empty unless kError).
    std::string message;
    // What the caller writes to standard error: the usage listing for kHelp,
    // the message line followed by the usage listing for kError.
    std::string output;
  };

  // `program` is the program's path as invoked; it heads the usage listing.
  explicit FlagSet(std::string program);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines a flag and returns where its value lives; the pointer stays valid
  // for the life of the FlagSet. Defining a name twice replaces the flag.
  std::string* String(std::string_view name, std::string_view default_value, std::string_view help);
  bool* Bool(std::string_view name, bool default_value, std::string_view help);

  ParseResult Parse(const std::vector<std::string>& args);

  // Arguments left after parsing stopped.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <program>:" and one entry per flag in name order.
  std::string Usage() const;

 private:
  struct Flag {
    bool is_bool = false;
    std::string help;
    std::string default_text;
    std::unique_ptr<std::string> text;
    std::unique_ptr<bool> boolean;
  };
  ParseResult Fail(std::string message) const;

  std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> rest_;
};

// Parses a truth value as accepted for boolean flags.
bool ParseBool(std::string_view text, bool& out);

// Double-quoted form of `text`: backslash and quote escaped, the usual C
// escapes for control characters, \xHH for bytes that are not valid UTF-8,
// \uHHHH / \UHHHHHHHH for control, format, separator and private-use
// characters; everything else as it stands.
std::string Quote(std::string_view text);

}  // namespace halvoran::flags
