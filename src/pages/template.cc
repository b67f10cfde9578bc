/*
 * Turns template text into a list of pieces and fills them with escaped field values. Parse cuts
 * the text at each placeholder and feeds the literal text before it to a single ContextScanner,
 * whose HTML and script state runs across the whole template. For each placeholder it stores the
 * literal, the field name and the context the scanner reports. Placeholder text is never fed to
 * the scanner, so a value is taken to add nothing to the markup around it. Execute walks the
 * pieces in order, writing each literal and then the named field through the escaper its context
 * selects.
 */
#include "pages/template.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace halvoran::pages {
namespace {

bool IsASCIIAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsASCIIDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHTMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The prefix must be lowercase, and i must be at most s.size() for the length subtraction to hold.
bool StartsWithFold(std::string_view s, size_t i, std::string_view prefix) {
  if (s.size() - i < prefix.size()) return false;
  for (size_t k = 0; k < prefix.size(); k++) {
    if (Lower(s[i + k]) != prefix[k]) return false;
  }
  return true;
}

// Length of the valid UTF-8 sequence at s[i] (its code point in `cp`), or 0
// when the bytes there are not valid UTF-8 (overlong forms, surrogates and
// values above U+10FFFF included).
size_t UTF8Len(std::string_view s, size_t i, uint32_t& cp) {
  // Needs i < s.size(). cont() checks the remaining length, so a sequence cut short by the end
  // returns 0 instead of reading past s. Lead bytes C0, C1 and F5 and above match no branch, since
  // they could only start overlong or out-of-range forms.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  size_t left = s.size() - i;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    cp = ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    cp = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    // For example, E0 80 80 decodes to 0, an overlong form, and ED A0 80 decodes to 0xD800, a
    // surrogate; both return 0.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    cp = ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";

// Attributes whose values are URLs, scripts or style sheets: a placeholder
// there would need more than HTML escaping, so templates may not use one.
bool IsSpecialAttribute(std::string_view name) {
  // The scanner lowercases names, so the list is lowercase. Any name longer than "on" that starts
  // with it counts, which covers event handlers such as onclick.
  static constexpr std::array<std::string_view, 17> kSpecial = {
      "href",     "src",      "action",     "formaction", "srcset", "poster",
      "cite",     "data",     "background", "xlink:href", "ping",   "manifest",
      "codebase", "longdesc", "usemap",     "style",      "srcdoc"};
  if (name.size() > 2 && name.substr(0, 2) == "on") return true;
  return std::find(kSpecial.begin(), kSpecial.end(), name) != kSpecial.end();
}

// Follows the HTML (and script) around the placeholders.
class ContextScanner {
 public:
  // State carries over between calls, so Parse must feed the literal chunks in template order.
  // Step may move i forward to consume characters, or back one to read a character again.
  void Feed(std::string_view s) {
    for (size_t i = 0; i < s.size(); i++) Step(s, i);
  }

  // The context of a placeholder at the current position.
  Result<Context> PlaceholderContext() const {
    // A placeholder in a script string right after a backslash is refused, because the value's
    // first character would join that escape.
    switch (state_) {
      case State::kText:
        return Context::kHTMLText;
      case State::kAttrDQ:
      case State::kAttrSQ:
        if (IsSpecialAttribute(attr_)) {
          return Error("placeholder in the value of attribute \"" + attr_ + "\"");
        }
        return Context::kHTMLAttribute;
      case State::kScriptSQ:
      case State::kScriptDQ:
        if (js_escape_) return Error("placeholder after a backslash in a script string");
        return Context::kJSString;
      case State::kScriptCode:
        return Context::kJSCode;
      default:
        return Error("placeholder in an unsupported place");
    }
  }

 private:
  // kLessThan and kLessThanSlash follow "<" and "</" until the tag name starts. kDecl runs to the
  // next '>' for "<!", "<?" and end tags that do not start with a letter.
  enum class State {
    kText,
    kLessThan,
    kLessThanSlash,
    kTagName,
    kInTag,
    kAttrName,
    kAfterAttrName,
    kBeforeAttrValue,
    kAttrDQ,
    kAttrSQ,
    kAttrUnquoted,
    kComment,
    kDecl,
    kStyle,
    kScriptCode,
    kScriptSQ,
    kScriptDQ,
    kScriptTemplate,
    kScriptLineComment,
    kScriptBlockComment,
  };

  // Only a start tag switches to raw text. "<script/>" still does, since '/' merely returns to
  // kInTag.
  void EndOfTag() {
    if (!end_tag_ && tag_ == "script") {
      state_ = State::kScriptCode;
    } else if (!end_tag_ && tag_ == "style") {
      state_ = State::kStyle;
    } else {
      state_ = State::kText;
    }
  }

  // "</script" (or "</style") ends the raw text whatever state the script
  // is in, as HTML parsers do.
  bool EndsRawText(std::string_view s, size_t& i, std::string_view name) {
    // The "</" test runs first, so i + 2 is in range for the name test. The name must be followed
    // by a space, '/', '>' or the end of the chunk: "</SCRIPT >" matches, "</scripts" does not.
    // Setting i to after - 1 lets Feed's increment land just past the name. kInTag then reads on
    // to '>', where EndOfTag sees end_tag_ and returns to kText.
    if (s[i] != '<' || !StartsWithFold(s, i, "</") || !StartsWithFold(s, i + 2, name)) {
      return false;
    }
    size_t after = i + 2 + name.size();
    if (after < s.size() && !IsHTMLSpace(s[after]) && s[after] != '/' && s[after] != '>') {
      return false;
    }
    tag_ = std::string(name);
    end_tag_ = true;
    state_ = State::kInTag;
    i = after - 1;
    return true;
  }

  void Step(std::string_view s, size_t& i) {
    char c = s[i];
    auto next = [&](size_t k) -> char { return i + k < s.size() ? s[i + k] : '\0'; };
    switch (state_) {
      case State::kText:
        if (c == '<') state_ = State::kLessThan;
        return;
      case State::kLessThan:
        if (IsASCIIAlpha(c)) {
          state_ = State::kTagName;
          tag_.assign(1, Lower(c));
          end_tag_ = false;
        } else if (c == '/') {
          state_ = State::kLessThanSlash;
        } else if (s.substr(i).starts_with("!--")) {
          state_ = State::kComment;
          i += 2;
        } else if (c == '!' || c == '?') {
          state_ = State::kDecl;
        } else {
          state_ = State::kText;
          // At i == 0 the unsigned index wraps, and Feed's i++ brings it back to 0.
          i--;  // look at this character again as text
        }
        return;
      case State::kLessThanSlash:
        if (IsASCIIAlpha(c)) {
          state_ = State::kTagName;
          tag_.assign(1, Lower(c));
          end_tag_ = true;
        } else {
          state_ = State::kDecl;  // a bogus comment up to the next '>'
        }
        return;
      case State::kTagName:
        if (IsHTMLSpace(c) || c == '/') {
          state_ = State::kInTag;
        } else if (c == '>') {
          EndOfTag();
        } else {
          tag_.push_back(Lower(c));
        }
        return;
      case State::kInTag:
        if (IsHTMLSpace(c) || c == '/') return;
        if (c == '>') {
          EndOfTag();
          return;
        }
        state_ = State::kAttrName;
        attr_.assign(1, Lower(c));
        return;
      case State::kAttrName:
        if (IsHTMLSpace(c)) {
          state_ = State::kAfterAttrName;
        } else if (c == '=') {
          state_ = State::kBeforeAttrValue;
        } else if (c == '>') {
          EndOfTag();
        } else if (c == '/') {
          state_ = State::kInTag;
        } else {
          attr_.push_back(Lower(c));
        }
        return;
      case State::kAfterAttrName:
        if (IsHTMLSpace(c)) return;
        if (c == '=') {
          state_ = State::kBeforeAttrValue;
        } else if (c == '>') {
          EndOfTag();
        } else if (c == '/') {
          state_ = State::kInTag;
        } else {
          state_ = State::kAttrName;
          attr_.assign(1, Lower(c));
        }
        return;
      case State::kBeforeAttrValue:
        if (IsHTMLSpace(c)) return;
        if (c == '"') {
          state_ = State::kAttrDQ;
        } else if (c == '\'') {
          state_ = State::kAttrSQ;
        } else if (c == '>') {
          EndOfTag();
        } else {
          state_ = State::kAttrUnquoted;
        }
        return;
      case State::kAttrDQ:
        if (c == '"') state_ = State::kInTag;
        return;
      case State::kAttrSQ:
        if (c == '\'') state_ = State::kInTag;
        return;
      case State::kAttrUnquoted:
        if (IsHTMLSpace(c)) {
          state_ = State::kInTag;
        } else if (c == '>') {
          EndOfTag();
        }
        return;
      case State::kComment:
        if (s.substr(i).starts_with("-->")) {
          state_ = State::kText;
          i += 2;
        }
        return;
      case State::kDecl:
        if (c == '>') state_ = State::kText;
        return;
      case State::kStyle:
        EndsRawText(s, i, "style");
        return;
      case State::kScriptCode:
        // This test runs before the quote tests, so "</script" ends the element even in the middle
        // of a statement.
        if (EndsRawText(s, i, "script")) return;
        if (c == '\'') {
          state_ = State::kScriptSQ;
        } else if (c == '"') {
          state_ = State::kScriptDQ;
        } else if (c == '`') {
          state_ = State::kScriptTemplate;
        } else if (c == '/' && next(1) == '/') {
          state_ = State::kScriptLineComment;
          i++;
        } else if (c == '/' && next(1) == '*') {
          state_ = State::kScriptBlockComment;
          i++;
        }
        return;
      case State::kScriptSQ:
      case State::kScriptDQ:
      case State::kScriptTemplate: {
        // The character after a backslash counts as escaped whatever it is, including the closing
        // quote.
        if (js_escape_) {
          js_escape_ = false;
          return;
        }
        if (EndsRawText(s, i, "script")) return;
        char quote = state_ == State::kScriptSQ ? '\'' : state_ == State::kScriptDQ ? '"' : '`';
        if (c == '\\') {
          js_escape_ = true;
        } else if (c == quote || (c == '\n' && quote != '`')) {
          state_ = State::kScriptCode;
        }
        return;
      }
      case State::kScriptLineComment:
        if (EndsRawText(s, i, "script")) return;
        if (c == '\n') state_ = State::kScriptCode;
        return;
      case State::kScriptBlockComment:
        if (EndsRawText(s, i, "script")) return;
        if (c == '*' && next(1) == '/') {
          state_ = State::kScriptCode;
          i++;
        }
        return;
    }
  }

  State state_ = State::kText;
  std::string tag_;
  // True when the current tag began with "</"; EndOfTag reads it to choose raw text or kText.
  bool end_tag_ = false;
  std::string attr_;
  // A backslash in a script string or template literal sets it, and the next character clears it.
  bool js_escape_ = false;
};

// Parses the inside of "{{ ... }}" into a field name.
Result<std::string> ParseAction(std::string_view inner) {
  while (!inner.empty() && (inner.front() == ' ' || inner.front() == '\t')) inner.remove_prefix(1);
  while (!inner.empty() && (inner.back() == ' ' || inner.back() == '\t')) inner.remove_suffix(1);
  // Spaces and tabs are trimmed first, so "{{ .UIMessage }}" yields "UIMessage". "{{.}}" and
  // "{{.1a}}" are errors, as is a name without the leading dot.
  if (inner.size() < 2 || inner[0] != '.' || !IsASCIIAlpha(inner[1])) {
    return Error("unsupported action {{" + std::string(inner) + "}}");
  }
  for (char c : inner.substr(1)) {
    if (!IsASCIIAlpha(c) && !IsASCIIDigit(c) && c != '_') {
      return Error("unsupported action {{" + std::string(inner) + "}}");
    }
  }
  return std::string(inner.substr(1));
}

void AppendUnicodeEscape(std::string& out, uint32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  char buf[6] = {
      '\\',          'u', kHex[(cp >> 12) & 0xF], kHex[(cp >> 8) & 0xF], kHex[(cp >> 4) & 0xF],
      kHex[cp & 0xF]};
  out.append(buf, sizeof(buf));
}

void AppendInt(std::string& out, int64_t v) {
  // Any int64_t fits in 24 bytes; the longest, -9223372036854775808, has 20 characters, so
  // to_chars cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}

}  // namespace

// Replaces the five markup characters and NUL one byte at a time and copies each valid UTF-8
// sequence whole. A byte that starts no valid sequence becomes one U+FFFD, and scanning resumes at
// the next byte. For example, "a<\xFF" gives "a&lt;" followed by U+FFFD.
void AppendHTMLEscaped(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size());
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    switch (c) {
      case '&':
        out += "&amp;";
        i++;
        continue;
      case '<':
        out += "&lt;";
        i++;
        continue;
      case '>':
        out += "&gt;";
        i++;
        continue;
      case '"':
        out += "&#34;";
        i++;
        continue;
      case '\'':
        out += "&#39;";
        i++;
        continue;
      case '\0':
        out += kReplacementUTF8;
        i++;
        continue;
      default:
        break;
    }
    uint32_t cp;
    size_t n = UTF8Len(s, i, cp);
    if (n == 0) {
      out += kReplacementUTF8;
      i++;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
}

void AppendJSStringEscaped(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\\':
        out += "\\\\";
        i++;
        continue;
      case '/':
        out += "\\/";
        i++;
        continue;
      case '\n':
        out += "\\n";
        i++;
        continue;
      case '\r':
        out += "\\r";
        i++;
        continue;
      case '\t':
        out += "\\t";
        i++;
        continue;
      case '\'':
      case '"':
      case '`':
      case '<':
      case '>':
      case '&':
      case '+':
      case '=':
        AppendUnicodeEscape(out, c);
        i++;
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      AppendUnicodeEscape(out, c);
      i++;
      continue;
    }
    uint32_t cp;
    size_t n = UTF8Len(s, i, cp);
    if (n == 0) {
      AppendUnicodeEscape(out, 0xFFFD);
      i++;
    } else if (cp == 0x2028 || cp == 0x2029) {
      AppendUnicodeEscape(out, cp);
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
}

Result<Template> Template::Parse(std::string_view text) {
  Template t;
  ContextScanner scanner;
  std::string literal;
  size_t pos = 0;
  // The <= gives a template that ends right after "}}" one more pass; find then fails, and the
  // empty rest is appended before the break.
  while (pos <= text.size()) {
    size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) {
      literal.append(text.substr(pos));
      break;
    }
    std::string_view before = text.substr(pos, open - pos);
    literal.append(before);
    scanner.Feed(before);
    // The search for "}}" starts after the "{{", so "{{}}" gives an empty action, which
    // ParseAction rejects.
    size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      return Error("unclosed action at byte " + std::to_string(open));
    }
    Result<std::string> name = ParseAction(text.substr(open + 2, close - open - 2));
    if (!name) return name.error();
    Result<Context> ctx = scanner.PlaceholderContext();
    if (!ctx) {
      return Error(ctx.error().message() + " at byte " + std::to_string(open));
    }
    t.pieces_.push_back(Piece{std::move(literal), std::move(*name), *ctx});
    // Clearing gives the moved-from string a known empty state before the next literal is built.
    literal.clear();
    pos = close + 2;
  }
  // Text after the last placeholder becomes a piece with an empty field, which Execute writes
  // without a lookup.
  if (!literal.empty()) t.pieces_.push_back(Piece{std::move(literal), "", Context::kHTMLText});
  return t;
}

Status Template::Execute(std::span<const Field> data, std::string& out) const {
  for (const Piece& p : pieces_) {
    out.append(p.literal);
    if (p.field.empty()) continue;
    auto f = std::find_if(data.begin(), data.end(),
                          [&](const Field& field) { return field.name == p.field; });
    if (f == data.end()) return Error("no field " + p.field + " in the page data");
    if (const int64_t* n = std::get_if<int64_t>(&f->value)) {
      AppendInt(out, *n);
      continue;
    }
    std::string_view v = std::get<std::string_view>(f->value);
    switch (p.context) {
      case Context::kHTMLText:
      case Context::kHTMLAttribute:
        AppendHTMLEscaped(out, v);
        break;
      case Context::kJSString:
        AppendJSStringEscaped(out, v);
        break;
      case Context::kJSCode:
        out.push_back('"');
        AppendJSStringEscaped(out, v);
        out.push_back('"');
        break;
    }
  }
  return Status::Ok();
}

}  // namespace halvoran::pages
