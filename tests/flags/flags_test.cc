#include "flags/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvoran::flags {
namespace {

using Outcome = FlagSet::Outcome;

struct Values {
  std::string* token;
  std::string* port;
  bool* debug;
  bool* install;
};

Values Define(FlagSet& fs) {
  Values v;
  v.token = fs.String("token", "", "Project token (required)");
  v.port = fs.String("proxy_port", "8081", "Proxy port");
  v.debug = fs.Bool("debug", false, "Enable debug mode");
  v.install = fs.Bool("install_cert", false, "Install");
  return v;
}

struct OkCase {
  std::vector<std::string> args;
  std::string token;
  std::string port;
  bool debug;
  bool install;
  std::vector<std::string> rest;
};

TEST(FlagSetTest, ParsesAcceptedForms) {
  const OkCase cases[] = {
      {{}, "", "8081", false, false, {}},
      {{"-token", "abc"}, "abc", "8081", false, false, {}},
      {{"--token", "abc"}, "abc", "8081", false, false, {}},
      {{"-token=abc"}, "abc", "8081", false, false, {}},
      {{"--token=a=b"}, "a=b", "8081", false, false, {}},
      {{"-token="}, "", "8081", false, false, {}},
      // A text flag takes the next argument whatever it looks like.
      {{"-token", "-debug"}, "-debug", "8081", false, false, {}},
      {{"-token", "--"}, "--", "8081", false, false, {}},
      {{"-debug"}, "", "8081", true, false, {}},
      {{"--debug"}, "", "8081", true, false, {}},
      {{"-debug=1"}, "", "8081", true, false, {}},
      {{"-debug=t"}, "", "8081", true, false, {}},
      {{"-debug=T"}, "", "8081", true, false, {}},
      {{"-debug=true"}, "", "8081", true, false, {}},
      {{"-debug=TRUE"}, "", "8081", true, false, {}},
      {{"-debug=True"}, "", "8081", true, false, {}},
      {{"-debug", "-debug=0"}, "", "8081", false, false, {}},
      {{"-debug", "-debug=f"}, "", "8081", false, false, {}},
      {{"-debug", "-debug=F"}, "", "8081", false, false, {}},
      {{"-debug", "-debug=false"}, "", "8081", false, false, {}},
      {{"-debug", "-debug=FALSE"}, "", "8081", false, false, {}},
      {{"-debug", "-debug=False"}, "", "8081", false, false, {}},
      // A separate argument is never a boolean's value: it ends the flags.
      {{"-debug", "false", "-token", "x"}, "", "8081", true, false, {"false", "-token", "x"}},
      {{"-token", "a", "-token", "b"}, "b", "8081", false, false, {}},
      {{"-proxy_port", "70000", "-install_cert"}, "", "70000", false, true, {}},
      {{"--", "-token", "x"}, "", "8081", false, false, {"-token", "x"}},
      {{"-debug", "--", "--"}, "", "8081", true, false, {"--"}},
      {{"-", "-debug"}, "", "8081", false, false, {"-", "-debug"}},
      {{"install", "-debug"}, "", "8081", false, false, {"install", "-debug"}},
      {{"", "-debug"}, "", "8081", false, false, {"", "-debug"}},
  };
  for (const OkCase& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    FlagSet fs("prog");
    Values v = Define(fs);
    auto r = fs.Parse(c.args);
    EXPECT_EQ(r.outcome, Outcome::kOk) << label << " " << r.message;
    EXPECT_EQ(r.output, "") << label;
    EXPECT_EQ(*v.token, c.token) << label;
    EXPECT_EQ(*v.port, c.port) << label;
    EXPECT_EQ(*v.debug, c.debug) << label;
    EXPECT_EQ(*v.install, c.install) << label;
    EXPECT_EQ(fs.Args(), c.rest) << label;
  }
}

TEST(FlagSetTest, ReportsErrorsWithUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-verbose"}, "flag provided but not defined: -verbose"},
      {{"--verbose=1"}, "flag provided but not defined: -verbose"},
      {{"-Token", "x"}, "flag provided but not defined: -Token"},
      {{"-token"}, "flag needs an argument: -token"},
      {{"-debug", "--proxy_port"}, "flag needs an argument: -proxy_port"},
      {{"---token", "x"}, "bad flag syntax: ---token"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-debug=yes"}, "invalid boolean value \"yes\" for -debug: parse error"},
      {{"-debug="}, "invalid boolean value \"\" for -debug: parse error"},
      {{"-debug=\"\n"}, "invalid boolean value \"\\\"\\n\" for -debug: parse error"},
      {{"-token", "x", "-install_cert=2"},
       "invalid boolean value \"2\" for -install_cert: parse error"},
  };
  for (const Case& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    FlagSet fs("/usr/bin/prog");
    Define(fs);
    auto r = fs.Parse(c.args);
    EXPECT_EQ(r.outcome, Outcome::kError) << label;
    EXPECT_EQ(r.message, c.message) << label;
    EXPECT_EQ(r.output, c.message + "\n" + fs.Usage()) << label;
  }
}

TEST(FlagSetTest, HelpAndUsageListing) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-h"}, {"-help"}, {"--help"}, {"-h=x"}, {"-token", "a", "--h"}}) {
    FlagSet fs("./prog");
    fs.String("token", "", "Token (required)");
    fs.String("region", "eu-west-1", "Region identifier (default: eu-west-1)");
    fs.Bool("debug", false, "Enable debug mode");
    fs.Bool("v", true, "Verbose\nsecond line");
    auto r = fs.Parse(args);
    EXPECT_EQ(r.outcome, Outcome::kHelp) << ::testing::PrintToString(args);
    EXPECT_EQ(r.output,
              "Usage of ./prog:\n"
              "  -debug\n"
              "    \tEnable debug mode\n"
              "  -region string\n"
              "    \tRegion identifier (default: eu-west-1) (default \"eu-west-1\")\n"
              "  -token string\n"
              "    \tToken (required)\n"
              "  -v\tVerbose\n"
              "    \tsecond line (default true)\n");
  }
  // A flag after the first non-flag is not looked at, not even -h.
  FlagSet fs("prog");
  auto r = fs.Parse({"x", "-h"});
  EXPECT_EQ(r.outcome, Outcome::kOk);
  EXPECT_EQ(fs.Usage(), "Usage of prog:\n");
}

TEST(QuoteTest, EscapesSpecialCharacters) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"\xff\xc3", "\"\\xff\\xc3\""},
      {"\xc0\x80", "\"\\xc0\\x80\""},           // overlong
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // surrogate
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xc2\x85\xc2\xa0\xe2\x80\xa8\xef\xbb\xbf", "\"\\u0085\\u00a0\\u2028\\ufeff\""},
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace halvoran::flags
