#include "flags/flags.h"

#include <cstdint>

#include "base/utf8.h"

namespace halvoran::flags {

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

std::string* FlagSet::String(std::string_view name, std::string_view default_value,
                             std::string_view help) {
  Flag f;
  f.is_bool = false;
  f.help = std::string(help);
  f.default_text = std::string(default_value);
  f.text = std::make_unique<std::string>(default_value);
  std::string* p = f.text.get();
  flags_.insert_or_assign(std::string(name), std::move(f));
  return p;
}

bool* FlagSet::Bool(std::string_view name, bool default_value, std::string_view help) {
  Flag f;
  f.is_bool = true;
  f.help = std::string(help);
  f.default_text = default_value ? "true" : "false";
  f.boolean = std::make_unique<bool>(default_value);
  bool* p = f.boolean.get();
  flags_.insert_or_assign(std::string(name), std::move(f));
  return p;
}

bool ParseBool(std::string_view text, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (std::string_view t : kTrue) {
    if (text == t) {
      out = true;
      return true;
    }
  }
  for (std::string_view f : kFalse) {
    if (text == f) {
      out = false;
      return true;
    }
  }
  return false;
}

FlagSet::ParseResult FlagSet::Fail(std::string message) const {
  ParseResult r;
  r.outcome = Outcome::kError;
  r.output = message + "\n" + Usage();
  r.message = std::move(message);
  return r;
}

FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        i++;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail("bad flag syntax: " + s);
    }
    i++;
    bool has_value = false;
    std::string value;
    // An equals sign cannot be the first character of the name.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      has_value = true;
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        ParseResult r;
        r.outcome = Outcome::kHelp;
        r.output = Usage();
        return r;
      }
      return Fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.is_bool) {
      if (has_value) {
        bool b = false;
        if (!ParseBool(value, b)) {
          // The flag keeps the value it had; parsing ends here anyway.
          return Fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
        }
        *f.boolean = b;
      } else {
        *f.boolean = true;
      }
    } else {
      if (!has_value && i < args.size()) {
        value = args[i];
        has_value = true;
        i++;
      }
      if (!has_value) return Fail("flag needs an argument: -" + name);
      *f.text = std::move(value);
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return ParseResult{};
}

std::string FlagSet::Usage() const {
  std::string out;
  if (program_.empty()) {
    out = "Usage:\n";
  } else {
    out = "Usage of " + program_ + ":\n";
  }
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.is_bool) line += " string";
    // A one-letter boolean flag keeps its help on the same line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    for (char c : f.help) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line.push_back(c);
      }
    }
    if (f.is_bool) {
      if (f.default_text == "true") line += " (default true)";
    } else if (!f.default_text.empty()) {
      line += " (default " + Quote(f.default_text) + ")";
    }
    out += line;
    out += "\n";
  }
  return out;
}

namespace {

bool Printable(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  if (cp <= 0xA0) return false;                    // C1 controls and the no-break space
  if (cp == 0xAD) return false;                    // soft hyphen
  if (cp >= 0x2000 && cp <= 0x200F) return false;  // spaces, zero-width, marks
  if (cp >= 0x2028 && cp <= 0x202F) return false;  // separators, embeddings
  if (cp >= 0x205F && cp <= 0x206F) return false;  // spaces, invisible operators
  if (cp == 0x1680 || cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;  // interlinear annotation
  if ((cp & 0xFFFE) == 0xFFFE) return false;       // noncharacters
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
  if (cp >= 0xE0000) return false;  // tags, private use planes
  return true;
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  static const char kHex[] = "0123456789abcdef";
  for (int k = digits - 1; k >= 0; k--) out.push_back(kHex[(v >> (4 * k)) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp = 0;
    size_t n = DecodeUtf8(text, i, cp);
    if (n == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[i]), 2);
      i++;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (Printable(cp)) {
          out.append(text.substr(i, n));
        } else if (cp < 0x80) {
          out += "\\x";
          AppendHex(out, cp, 2);
        } else if (cp <= 0xFFFF) {
          out += "\\u";
          AppendHex(out, cp, 4);
        } else {
          out += "\\U";
          AppendHex(out, cp, 8);
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace halvoran::flags
