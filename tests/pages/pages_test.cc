/*
 * Tests the block and bypass pages: the template text itself (line ends, style rules, element
 * order, embedded logo), the rendered pages with awkward names and messages, the bypass page's
 * script, the render fallbacks, and the Template engine's escaping by context and its parse-time
 * rejections. The script tests write the page to a temporary file and run it under node through a
 * harness. Its JSON report lists the requests made, where the page navigated, whether it closed
 * and the errors logged, and RunPageScript, Member and Str read that report. The logo is checked
 * both by parsing its WebP header here and by decoding it with dwebp.
 */
#include "pages/pages.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "pages/template.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace halvoran::pages {
namespace {

// Reverses the HTML escaping a browser undoes when it shows text.
std::string DecodeEntities(std::string_view s) {
  // Only these seven entities are undone, in one left-to-right pass: "&amp;lt;" becomes "&lt;",
  // not "<", because the output is never rescanned.
  static const std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&amp;", "&"},   {"&lt;", "<"},  {"&gt;", ">"},  {"&#34;", "\""},
      {"&quot;", "\""}, {"&#39;", "'"}, {"&#x27;", "'"}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    bool matched = false;
    for (const auto& [entity, text] : kEntities) {
      if (s.substr(i).starts_with(entity)) {
        out += text;
        i += entity.size();
        matched = true;
        break;
      }
    }
    if (!matched) out += s[i++];
  }
  return out;
}

std::string Between(std::string_view s, std::string_view from, std::string_view to) {
  // Takes the text after the first `from` up to the next `to`; the two sentinels tell which bound
  // was missing.
  size_t a = s.find(from);
  if (a == std::string_view::npos) return "<missing start>";
  a += from.size();
  size_t b = s.find(to, a);
  if (b == std::string_view::npos) return "<missing end>";
  return std::string(s.substr(a, b - a));
}

std::string Base64Decode(std::string_view b64) {
  // The buffer allows three bytes per four characters plus slack. EVP_DecodeBlock also counts the
  // bytes that padding stands for, so each trailing '=' is taken off: "QQ==" decodes to 3 bytes,
  // pad is 2, and 1 byte remains. A decode error gives an empty string.
  std::string out(b64.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  if (n < 0) return "";
  size_t pad = 0;
  while (pad < b64.size() && b64[b64.size() - 1 - pad] == '=') pad++;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

uint32_t Le24(std::string_view s, size_t at) {
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + k])); };
  // Reads a little-endian 24-bit value at `at`: bytes 1F 03 00 give 0x31F, which is 799.
  return b(0) | (b(1) << 8) | (b(2) << 16);
}

TEST(PageTemplatesTest, AreCompleteDocumentsWithCRLFLineEnds) {
  for (std::string_view t : {BlockPageTemplate, BypassPageTemplate}) {
    // Both templates must be whole documents, starting with the doctype and ending with the
    // closing html tag and a CRLF.
    EXPECT_TRUE(t.starts_with("<!DOCTYPE html>\r\n"));
    EXPECT_TRUE(t.ends_with("</html>\r\n"));
    // Every LF must follow a CR and every CR must precede an LF, so no line ends with a lone
    // character.
    for (size_t i = 0; i < t.size(); i++) {
      if (t[i] == '\n') {
        ASSERT_TRUE(i > 0 && t[i - 1] == '\r') << "bare LF at byte " << i;
      }
      if (t[i] == '\r') {
        ASSERT_TRUE(i + 1 < t.size() && t[i + 1] == '\n') << "bare CR at byte " << i;
      }
    }
    EXPECT_NE(t.find("<title>Halvoran Agent Bypass Page</title>"), std::string_view::npos);
    EXPECT_NE(t.find("<h1>AI Workforce Policy</h1>"), std::string_view::npos);
  }
  // The rendered pages keep the line ends.
  std::string page = GetBypassPage("m", "n", "website", "https://x/", 8082, "redirect");
  EXPECT_TRUE(page.ends_with("</html>\r\n"));
  // The first LF of the rendered page sits right after its first CR.
  EXPECT_EQ(page.find("\n"), page.find("\r\n") + 1);
}

TEST(PageTemplatesTest, CarryTheSettledStyle) {
  const char* kShared[] = {"all: unset;",
                           "display: revert;",
                           "--white: #e1e3e3;",
                           "--dark-green: #071f20;",
                           "--medium-green: #0a3639;",
                           "--orange: #f28705;",
                           "width: 100%;",
                           "height: 100%;",
                           "background-color: var(--dark-green);",
                           "color: var(--white);",
                           "font-family: sans-serif;",
                           "font-size: 16px;",
                           "line-height: 1.5;",
                           "justify-content: center;",
                           "align-items: center;",
                           "padding: 32px;",
                           "border-radius: 16px;",
                           "border: 1px solid var(--white);",
                           "width: 400px;",
                           "flex-direction: column;",
                           "gap: 16px;",
                           "width: 300px;",
                           "margin-bottom: -25px;",
                           "font-size: 24px;",
                           "text-align: end;",
                           "text-align: justify;",
                           "background-color: var(--medium-green);"};
  const char* kButton[] = {"align-self: center;",
                           "font-size: 18px;",
                           "font-weight: bold;",
                           "padding: 4px;",
                           "border-radius: 4px;",
                           "background-color: var(--orange);",
                           "color: var(--medium-green);",
                           "transition: transform 100ms linear;",
                           "button:hover",
                           "transform: scale(1.1);"};
  // Every shared rule must appear in both templates, and the button rules only in the bypass one.
  for (const char* rule : kShared) {
    EXPECT_NE(BlockPageTemplate.find(rule), std::string_view::npos) << rule;
    EXPECT_NE(BypassPageTemplate.find(rule), std::string_view::npos) << rule;
  }
  for (const char* rule : kButton) {
    EXPECT_NE(BypassPageTemplate.find(rule), std::string_view::npos) << rule;
  }
  // The block page has no button and no script at all.
  EXPECT_EQ(BlockPageTemplate.find("button"), std::string_view::npos);
  EXPECT_EQ(BlockPageTemplate.find("<script"), std::string_view::npos);
  // The style sheets differ only by the button rules.
  std::string block_style(Between(BlockPageTemplate, "<style>", "</style>"));
  std::string bypass_style(Between(BypassPageTemplate, "<style>", "</style>"));
  // Cutting the bypass sheet from "button {" to its end must leave exactly the block sheet, so the
  // button rules have to come last.
  size_t at = bypass_style.find("button {");
  ASSERT_NE(at, std::string::npos);
  bypass_style.erase(at, bypass_style.size() - at);
  EXPECT_EQ(block_style, bypass_style);
}

TEST(PageTemplatesTest, CardHoldsLogoHeadingParagraphAndButtonInOrder) {
  std::string body = Between(BypassPageTemplate, "<body>\r\n", "</body>");
  // The body opens with the section and the logo as an inline WebP data URI.
  EXPECT_TRUE(body.starts_with("<section>\r\n<img src=\"data:image/webp;base64,"));
  size_t img = body.find("<img"), h1 = body.find("<h1>"), p = body.find("<p>"),
         button = body.find("<button"), script = body.find("<script>");
  EXPECT_LT(img, h1);
  EXPECT_LT(h1, p);
  EXPECT_LT(p, button);
  // Each element must come before the next: logo, heading, paragraph, button, then script.
  EXPECT_LT(button, script);
  EXPECT_TRUE(body.ends_with("</section>\r\n"));
  EXPECT_NE(body.find(">Bypass</button>"), std::string::npos);
}

TEST(PageTemplatesTest, LogoIsTheSameWideWebPWithAlphaOnBothPages) {
  // Both pages must embed the same base64 text.
  std::string b64 = Between(BlockPageTemplate, "src=\"data:image/webp;base64,", "\"");
  EXPECT_EQ(b64, Between(BypassPageTemplate, "src=\"data:image/webp;base64,", "\""));
  std::string webp = Base64Decode(b64);
  // At least 30 bytes keep the header offsets read below in range.
  ASSERT_GT(webp.size(), 30u);
  EXPECT_GT(webp.size(), 12000u);
  EXPECT_LT(webp.size(), 20000u);
  EXPECT_EQ(webp.substr(0, 4), "RIFF");
  // Bytes 8 to 15 hold the WEBP form type and a VP8X chunk, the extended header that carries flags
  // and canvas size.
  EXPECT_EQ(webp.substr(8, 8), "WEBPVP8X");
  // Bit 0x10 of the VP8X flags byte marks an alpha channel.
  EXPECT_NE(webp[20] & 0x10, 0) << "alpha flag";
  // VP8X stores the canvas width minus one at offset 24 and the height minus one at offset 27, so
  // 799 and 190 mean 800 by 191.
  EXPECT_EQ(Le24(webp, 24) + 1, 800u);
  EXPECT_EQ(Le24(webp, 27) + 1, 191u);

  // Debian's decoder agrees.
  test::TempDir dir;
  std::string in = dir.Write("logo.webp", webp);
  std::string out = dir.File("logo.pam");
  // dwebp writes a PAM file whose text header gives width, height and tuple type, which are
  // checked below.
  auto r = test::RunCommand({"dwebp", "-quiet", in, "-pam", "-o", out});
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->exit_code, 0) << r->err;
  std::string pam = dir.Read("logo.pam");
  EXPECT_NE(pam.find("WIDTH 800\n"), std::string::npos);
  EXPECT_NE(pam.find("HEIGHT 191\n"), std::string::npos);
  EXPECT_NE(pam.find("TUPLTYPE RGB_ALPHA\n"), std::string::npos);
}

TEST(BlockPageTest, ShowsTheFixedSentenceWithTheNameAndNotTheMessage) {
  // The name holds every character that needs escaping in HTML text; the message and type are
  // passed so that their absence can be checked.
  std::string page = GetBlockPage("Ask IT before using this", "Chat<GPT> & 'co' \"x\"", "website");
  // Quotes and apostrophes become numeric entities, while <, > and & become named ones.
  EXPECT_NE(page.find("<p>Usage of Chat&lt;GPT&gt; &amp; &#39;co&#39; &#34;x&#34; is blocked by "
                      "your organisation.</p>\r\n"),
            std::string::npos);
  EXPECT_EQ(page.find("Ask IT"), std::string::npos);
  EXPECT_EQ(page.find("website"), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
}

// Renders nothing itself: runs the page's script under node and returns its
// report (see bypass_script_harness.js).
json::Value RunPageScript(const std::string& page, const std::string& status, bool reject = false) {
  test::TempDir dir;
  std::string path = dir.Write("page.html", page);
  // $HALVORAN_SOURCE when the runner sets it, else this file's directory.
  const char* source = std::getenv("HALVORAN_SOURCE");
  // The harness path comes from HALVORAN_SOURCE when it is set and not empty, and otherwise from
  // the build-time HALVORAN_PAGES_TEST_DIR.
  std::string harness = source != nullptr && *source != '\0'
                            ? std::string(source) + "/tests/pages/bypass_script_harness.js"
                            : std::string(HALVORAN_PAGES_TEST_DIR) + "/bypass_script_harness.js";
  std::vector<std::string> argv = {"node", harness, path, status};
  // `status` is the answer the harness gives to the page's request; "reject" makes the request
  // fail instead.
  if (reject) argv.push_back("reject");
  auto r = test::RunCommand(argv);
  if (!r.ok()) {
    ADD_FAILURE() << r.error().message();
    // On failure it records the error and returns a default json::Value, so the callers' checks
    // fail rather than crash.
    return {};
  }
  EXPECT_EQ(r->exit_code, 0) << r->err;
  auto v = json::Parse(r->out);
  if (!v.ok()) {
    ADD_FAILURE() << "harness output: " << r->out << " " << r->err;
    return {};
  }
  return *v;
}

// Member `key` of an object; a failure and null when it is missing.
const json::Value& Member(const json::Value& v, std::string_view key) {
  // A static null lets callers keep reading a missing member without a dangling reference.
  static const json::Value kNull;
  const json::Value* m = v.Find(key);
  if (m == nullptr) {
    ADD_FAILURE() << "no member " << key;
    return kNull;
  }
  return *m;
}

std::string Str(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  // A missing or non-string member yields a sentinel that no expected value matches.
  return m && m->is_string() ? m->as_string() : "<not a string>";
}

TEST(BypassPageTest, AwkwardValuesAreShownAndSentExactlyAsGiven) {
  struct Case {
    std::string name;
    std::string message;
    std::string expected_name;  // what the page holds after UTF-8 repair
  };
  // The cases cover quotes, apostrophes, backslashes, closing tags, template and line-separator
  // characters, and bytes that are not valid UTF-8; in the last case, \xFF becomes U+FFFD.
  const Case cases[] = {
      {"Chat\"GPT\"", "Say \"hi\"", "Chat\"GPT\""},
      {"it's", "don't ' stop", "it's"},
      {"back\\slash\\", "c:\\path\\", "back\\slash\\"},
      {"</script><script>alert(1)</script>", "</p></section><script>alert(1)</script>",
       "</script><script>alert(1)</script>"},
      {"a&b<c>d `e` ${f} /g/ \n\t line\xE2\x80\xA8sep", "<!-- x --> & more",
       "a&b<c>d `e` ${f} /g/ \n\t line\xE2\x80\xA8sep"},
      {"caf\xC3\xA9 \xFF bad", "bad \xC0\xAF byte", "caf\xC3\xA9 \xEF\xBF\xBD bad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string page =
        GetBypassPage(c.message, c.name, "website", "https://x.example/", 8082, "redirect");
    // Shown as text.
    std::string para = Between(page, "<p>", "</p>\r\n<button");
    // No raw markup character may survive in the paragraph; every one must be an entity.
    EXPECT_EQ(para.find_first_of("<>\"'"), std::string::npos) << para;
    std::string want_message = c.message;
    // Each of the two invalid bytes in this message becomes its own U+FFFD.
    if (c.message == "bad \xC0\xAF byte") want_message = "bad \xEF\xBF\xBD\xEF\xBF\xBD byte";
    EXPECT_EQ(DecodeEntities(para), want_message);
    // Exactly one script element, whatever the values held.
    size_t first = page.find("<script>");
    EXPECT_NE(first, std::string::npos);
    // A second script tag would mean a value broke out of its place.
    EXPECT_EQ(page.find("<script", first + 1), std::string::npos);

    // Sent unchanged to the local API.
    json::Value run = RunPageScript(page, "200");
    const json::Value& reqs = Member(run, "requests");
    ASSERT_TRUE(reqs.is_array() && reqs.items().size() == 1);
    const json::Value& req = reqs.items()[0];
    // The page posts to localhost on the API port it was given.
    EXPECT_EQ(Str(req, "url"), "http://localhost:8082/bypass");
    EXPECT_EQ(Str(req, "method"), "POST");
    const json::Value* headers = req.Find("headers");
    ASSERT_TRUE(headers && headers->is_object());
    EXPECT_EQ(Str(*headers, "Content-Type"), "application/json");
    auto body = json::Parse(Str(req, "body"));
    ASSERT_TRUE(body.ok()) << Str(req, "body");
    // The JSON body has exactly two members, in this order: the repaired name, then bypassed set
    // to true.
    ASSERT_EQ(body->members().size(), 2u);
    EXPECT_EQ(body->members()[0].first, "consumption_name");
    EXPECT_EQ(body->members()[0].second, json::Value::String(c.expected_name));
    EXPECT_EQ(body->members()[1].first, "bypassed");
    EXPECT_EQ(body->members()[1].second, json::Value::Bool(true));
  }
}

TEST(BypassPageTest, OnExitDecidesBetweenRedirectAndClose) {
  // The destination holds an apostrophe, quotes, a closing script tag and a fragment, and all of
  // them must reach the navigation unchanged.
  const std::string dest = "https://chat.example/c/1?q=it's&x=\"1\"&y=</script>#frag";
  struct Case {
    std::string on_exit;
    bool redirects;
  };
  // Only the exact string "redirect" redirects; a change of case, a trailing space, quotes or any
  // other value makes the page close instead.
  const Case cases[] = {{"redirect", true},  {"close", false},     {"", false},
                        {"Redirect", false}, {"redirect ", false}, {"'redirect'", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.on_exit);
    json::Value run =
        RunPageScript(GetBypassPage("m", "ChatGPT", "website", dest, 41234, c.on_exit), "204");
    EXPECT_EQ(Member(run, "hasHandler"), json::Value::Bool(true));
    ASSERT_EQ(Member(run, "requests").items().size(), 1u);
    EXPECT_EQ(Str(Member(run, "requests").items()[0], "url"), "http://localhost:41234/bypass");
    if (c.redirects) {
      EXPECT_EQ(Str(run, "navigatedTo"), dest);
      EXPECT_EQ(Member(run, "closed"), json::Value::Bool(false));
    } else {
      EXPECT_TRUE(Member(run, "navigatedTo").is_null());
      EXPECT_EQ(Member(run, "closed"), json::Value::Bool(true));
    }
  }
}

TEST(BypassPageTest, RefusedOrFailedRequestLeavesThePageAsItIs) {
  std::string page = GetBypassPage("m", "ChatGPT", "website", "https://x/", 8082, "redirect");
  // A client error, a server error or a redirect status each leave the page where it is, with
  // nothing logged.
  for (const char* status : {"400", "405", "403", "500", "302"}) {
    SCOPED_TRACE(status);
    json::Value run = RunPageScript(page, status);
    EXPECT_EQ(Member(run, "requests").items().size(), 1u);
    EXPECT_TRUE(Member(run, "navigatedTo").is_null());
    EXPECT_EQ(Member(run, "closed"), json::Value::Bool(false));
    EXPECT_TRUE(Member(run, "errors").items().empty());
  }
  // A rejected request logs one error with two arguments, a label and the failure text, and the
  // page still neither navigates nor closes.
  json::Value run = RunPageScript(page, "0", /*reject=*/true);
  EXPECT_TRUE(Member(run, "navigatedTo").is_null());
  EXPECT_EQ(Member(run, "closed"), json::Value::Bool(false));
  const json::Value& errors = Member(run, "errors");
  ASSERT_EQ(errors.items().size(), 1u);
  ASSERT_EQ(errors.items()[0].items().size(), 2u);
  EXPECT_EQ(errors.items()[0].items()[0], json::Value::String("Error:"));
  EXPECT_EQ(errors.items()[0].items()[1], json::Value::String("TypeError: Failed to fetch"));
}

TEST(RenderTest, BrokenTemplatesGiveTheFixedFallbackPages) {
  // The fallback pages are fixed text, so their lengths are pinned.
  EXPECT_EQ(kTemplateParseErrorPage.size(), 92u);
  EXPECT_EQ(kTemplateExecuteErrorPage.size(), 95u);
  BlockPageData block{"m", "n", "t"};
  BypassPageData bypass{"m", "n", "t", "https://x/", 1, "close"};
  struct Case {
    std::string text;
    std::string_view want;
  };
  // An unclosed action, an if action and a placeholder in an href fail at parse time. An unknown
  // field, and the bypass template given block data, fail at execution.
  const Case cases[] = {
      {"<p>{{.UIMessage</p>", kTemplateParseErrorPage},
      {"<p>{{ if .UIMessage }}</p>", kTemplateParseErrorPage},
      {"<a href=\"{{.UIMessage}}\">x</a>", kTemplateParseErrorPage},
      {"<p>{{.NoSuchField}}</p>", kTemplateExecuteErrorPage},
      {std::string(BypassPageTemplate), kTemplateExecuteErrorPage},  // block data lacks fields
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(c.text, block), c.want) << c.text;
  }
  EXPECT_EQ(render("{{.UIMessage", bypass), kTemplateParseErrorPage);
  // An integer field renders as its decimal text.
  EXPECT_EQ(render("<p>{{.OnExit}} {{.APIPort}}</p>", bypass), "<p>close 1</p>");
  // render with the block template and data must equal what GetBlockPage builds.
  EXPECT_EQ(render(BlockPageTemplate, block), GetBlockPage("m", "n", "t"));
}

TEST(TemplateTest, EscapesEachValueForItsPlace) {
  // The value mixes quotes, markup characters, a backslash, a slash, a newline, U+2028 and an
  // invalid byte, so every escaping rule shows up in one string.
  const std::string value = "a\"b'c<d>&e\\f/g\n\xE2\x80\xA8h\xFF";
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"<p>{{.V}}</p>", "<p>a&#34;b&#39;c&lt;d&gt;&amp;e\\f/g\n\xE2\x80\xA8h\xEF\xBF\xBD</p>"},
      {"<div title=\"{{ .V }}\">",
       "<div title=\"a&#34;b&#39;c&lt;d&gt;&amp;e\\f/g\n\xE2\x80\xA8h"
       "\xEF\xBF\xBD\">"},
      {"<script>var s = \"{{.V}}\";</script>",
       "<script>var s = \"a\\u0022b\\u0027c\\u003cd\\u003e\\u0026e\\\\f\\/g\\n\\u2028h\\ufffd\";"
       "</script>"},
      {"<script>var s = {{.V}};</script>",
       "<script>var s = \"a\\u0022b\\u0027c\\u003cd\\u003e\\u0026e\\\\f\\/g\\n\\u2028h\\ufffd\";"
       "</script>"},
      {"<script>var n = {{.N}}, s = '{{.N}}';</script>", "<script>var n = -7, s = '-7';</script>"},
      // An apostrophe in a comment or an escaped quote does not end the string state.
      {"<script>// it's\nvar s = '\\'{{.W}}';</script>",
       "<script>// it's\nvar s = '\\'x\\u0027';"
       "</script>"},
      // After the script element ends, the text is HTML again.
      {"<script>var s = '</script><p>{{.W}}</p>", "<script>var s = '</script><p>x&#39;</p>"},
      {"<SCRIPT type=\"text/javascript\">f('{{.W}}')</SCRIPT ><b>{{.W}}</b>",
       "<SCRIPT type=\"text/javascript\">f('x\\u0027')</SCRIPT ><b>x&#39;</b>"},
  };
  // The fields carry a std::string, a std::string_view and an int64_t.
  const Field data[] = {{"V", value}, {"W", std::string_view("x'")}, {"N", int64_t{-7}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = Template::Parse(c.text);
    ASSERT_TRUE(t.ok()) << t.error().message();
    std::string out;
    ASSERT_TRUE(t->Execute(data, out).ok());
    EXPECT_EQ(out, c.want);
  }
}

TEST(TemplateTest, RejectsPlaceholdersWhereEscapingCannotHelp) {
  // Placeholders are rejected in tag and attribute names, unquoted attribute values, URL, event
  // and style attributes, comments, style elements, template literals, script comments, and right
  // after a backslash. Malformed actions are rejected too: no leading dot, a bare dot, no closing
  // braces, a pipeline and an expression.
  const char* kRejected[] = {
      "<{{.V}}>",
      "<a {{.V}}>",
      "<a b={{.V}}>",
      "<a href=\"{{.V}}\">",
      "<img SRC='{{.V}}'>",
      "<a onclick='{{.V}}'>",
      "<p style=\"{{.V}}\">",
      "<!-- {{.V}} -->",
      "<style>p { color: {{.V}} }</style>",
      "<script>var s = `{{.V}}`;</script>",
      "<script>/* {{.V}} */</script>",
      "<script>// {{.V}}\n</script>",
      "<script>var s = '\\{{.V}}';</script>",
      "<!DOCTYPE {{.V}}>",
      "{{V}}",
      "{{.}}",
      "{{.V",
      "{{ .V | html }}",
      "{{.V-1}}",
  };
  for (const char* text : kRejected) {
    EXPECT_FALSE(Template::Parse(text).ok()) << text;
  }
  // Literal "}}" and a lone "{" are plain text.
  auto t = Template::Parse("a }} b { c");
  ASSERT_TRUE(t.ok());
  std::string out;
  ASSERT_TRUE(t->Execute({}, out).ok());
  EXPECT_EQ(out, "a }} b { c");
}

}  // namespace
}  // namespace halvoran::pages
