// Differential test against Node's WHATWG `URL`: a table of tricky inputs
// (addresses this application handles, the IPv4 and IPv6 forms, IDNA,
// userinfo, ports, dot segments, relative references) plus generated
// combinations goes through one `node` run, and every part must agree.
#include "local-providers/url/url.hpp"
#include "tests/url/node_peer.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <unicode/uchar.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

struct Case {
  std::string input;
  std::optional<std::string> base;
};

using orv::test::find_node;
using orv::test::TempDir;

// Inputs named by the application's own rules and the classic traps.
const std::vector<std::string> named_inputs = {
    // The chat site, the downloads site and the application's own pages.
    "https://chat.example", "https://chat.example:443/", "https://chat.example:8443/",
    "https://CHAT.Example./c/1", "https://downloads.example/desktop/linux-x86_64/latest.json",
    "http://orvesta-offline.localhost/update-required?s=3", "http://orvesta-offline.localhost:80/retry",
    "orvesta-offline://localhost/retry?x=1", "orvesta-offline://LOCALHOST/", "orvesta-offline:retry",
    "orvesta://chat/c/abc?model=x#top", "orvesta://CHAT/path", "orvesta:chat", "orvesta://chat",
    "orvesta:///chat", "blob:https://chat.example/0b1c-4d2e", "blob:http://x:81/y", "blob:file:///x",
    "blob:not a url", "blob:orvesta://chat/x", "about:blank", "about:blank#x", "about:srcdoc?q",
    // Proxies and local model servers.
    "socks5://user:pass@127.0.0.1:1080", "socks5h://proxy.example", "socks5://[::1]:1080",
    "socks5://PROXY.example:1080/", "socks5h://u:p@h:0", "http://proxy:3128", "http://proxy:80",
    "https://user:p%40ss@proxy.example:8443/", "http://user@proxy", "http://:secret@proxy/",
    "https://u:@proxy:443", "ftp://files.example/", "http://127.0.0.1:11434/v1", "http://127.0.0.1:1234/v1",
    "http://127.0.0.1:8080/v1", "http://localhost:11434/v1/", "http://LocalHost:1/", "http://[::1]:8080/",
    "http://[0::1]/", "http://[0:0:0:0:0:0:0:1]:80/", "http://127.000.000.001/", "http://0/", "http://0.0.0.0/",
    "ws://127.0.0.1:9222/devtools/browser/x", "wss://relay.example/desktop/relay?device_id=a b+c%",
    "ws://127.0.0.1:/x", "wss://h:443/", "ws://h:80/",
    // Blanks, tabs and newlines.
    " https://chat.example/ ", "\thttps://chat.example/\n", "\x01\x1fhttps://chat.example/\x7f",
    "https://ch\tat.exa\nmple/pa\rth", "https://chat.example/ a ", "\x0c\x0bhttp://h/",
    // IPv4 number forms.
    "http://0x7f.1/", "http://2130706433/", "http://0177.0.0.1/", "http://127.1/", "http://127.0.1/",
    "http://0x7f.0x0.0x0.0x1/", "http://0X7F.1/", "http://4294967295/", "http://4294967296/",
    "http://0xffffffff/", "http://0x100000000/", "http://1.0x100/", "http://1.2.65536/", "http://1.2.65535/",
    "http://999999999999999999999/", "http://1.2.3.4./", "http://1.2.3.4../", "http://1.2.3.09/",
    "http://09.2.3.4/", "http://0x/", "http://0x.0x.0/", "http://00000000000000000000000001/",
    "http://1.2.3.4.5/", "http://1.2.3.a/", "http://a.1.2.3/", "http://%30x7f.1/", "http://0%2e0%2e0%2e1/",
    "http://%31%32%37.1/", "http://１２７.0.0.1/", "http://127。0。0。1/",
    // IPv6.
    "http://[::127.0.0.1]/", "http://[::ffff:192.168.0.1]/", "http://[1:2:3:4:5:6:7:8]/",
    "http://[1:2:3:4:5:6:7:8:9]/", "http://[::1::]/", "http://[1::2::3]/", "http://[::ffff:1.2.3]/",
    "http://[::1.2.3.4.5]/", "http://[g::1]/", "http://[2001:DB8::1:0:0:1]/", "http://[1:0:0:2::3:0]/",
    "http://[0:0:1:0:0:1:0:0]/", "http://[::]/", "http://[::1]:65535/", "http://[::1]x/", "http://[::1/",
    "http://::1]/", "http://[1:2:3:4:5:6:1.2.3.4]/", "http://[1:2:3:4:5:6:7:1.2.3.4]/", "http://[::01.2.3.4]/",
    "http://[0001:0002::]/", "http://[%3A%3A1]/", "sc://[::1]/", "sc://[::1/",
    // Hosts, IDNA and forbidden code points.
    "http://exa%41mple.com", "http://a%00b/", "http://ex ample/", "http://a<b/", "http://a>b/", "http://a^b/",
    "http://a|b/", "http://a%25b/", "http://a%/", "http://\u2603.net/", "http://fa\u00df.de/",
    "http://xn--zca.de/", "http://\uff21\uff22\uff23.com/", "http://a\u3002b\uff0ec\uff61d/", "http://-x.example/",
    "http://a_b.example/", "http://x-.example/", "http://ab--c.example/", "http://\u00fc-.example/",
    "http://B\u00dcCHER.example/", "http://xn--bcher-kva.example/", "http://\u4f8b\u3048.\u30c6\u30b9\u30c8/",
    "http://\u0627\u0644\u0639\u0631\u0628\u064a\u0629.example/", "http://a\u200db.example/",
    "http://\u00e9\u0301.example/", "http://e\u0301.example/", "http://%C3%A9.example/", "http://%C3.example/",
    "http://%EF%BF%BD.example/", "http://\u2665.example/", "http://a..b/", "http://.a/", "http://a./",
    "http://xn--n3h.example/", "sc://\u00f1/", "sc://%/", "sc://a b/", "sc://a%20b/", "sc://a<b/", "sc://\u00fc.x/",
    "sc://x:y/", "sc://x:/", "sc://:1/",
    // Userinfo, ports and authority edge cases.
    "http://user:pass:word@host/", "http://a@b@c/", "http://:@h/", "http://@h/", "http://u\u00e9:p\u00e9@h/",
    "http://u s:p s@h/", "http://u%zz@h/", "http://@/", "http://user@/", "http://h:0/", "http://h:00080/",
    "http://h:65536/", "http://h:-1/", "http://h:8a/", "http://h: 8/", "http://h:99999999999999999/",
    "https://h:443/", "https://h:80/", "http://h:443/", "file://h:80/",
    // Paths, queries, fragments and dot segments.
    "https://chat.example/a/../../b/./c", "https://chat.example/%2e/%2E%2E/x", "https://chat.example/.%2e/y",
    "https://chat.example/a/..", "https://chat.example/a/.", "https://chat.example?x", "https://chat.example#",
    "https://chat.example/?", "https://h/a b/\u00e4?\u00e4 '#\u00e4 `", "https://h/{}|`\"<>",
    "https://h/%zz%2", "https://h/a%2Fb", "https://h/\\a\\b", "sc://h/\\a\\b", "sc://h/a/../b",
    "sc://h/?'", "https://h/?'", "sc:/a/../b", "sc:/.//x", "sc:a b c", "sc:a/../b", "sc:\u00e9",
    "mailto:a@b.c", "javascript:alert(1)", "data:text/plain,hi there", "tel:+1 555",
    // Schemes, slashes and backslashes.
    "http:\\\\evil.example\\path", "https:/\\/x/y", "HTTPS://EXAMPLE.COM/A?B#C", "Http://h", "h-t.t+p://x/",
    "1http://h/", "ht tp://h/", "http:h/x", "http:/h/x", "http:///x", "http://", "https://:443/", "http:",
    "non-special://host:99/x", "non-special://[::1]/", "non-special:", "non-special://", "non-special:///x",
    "non-special://@h", "invalid", "", "//no-scheme", "/path", "?q", "#f",
    // Files.
    "file:///tmp/a b", "file://localhost/etc/passwd", "file://LOCALHOST/x", "file:c:\\x", "file:///C|/x",
    "file://host/share/x", "file:///C:/../..", "file:/C|/", "file://C:/x", "file:", "file:?q#f", "file:////x",
    "file://x%41y/", "file://[::1]/", "file://1.2.3.4/", "file://\u00fc/", "file:..", "file:\\\\h\\s",
    // IDNA across scripts, mappings and context rules.
    "https://\u0395\u039b\u039b\u0391\u03a3.gr/", "https://\u03c3\u03bf\u03c6\u03bf\u03c2.gr/",
    "https://\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444/", "https://\u0e44\u0e17\u0e22.th/",
    "https://\u0939\u093f\u0928\u094d\u0926\u0940.in/", "https://\u05e2\u05d1\u05e8\u05d9\u05ea.il/",
    "https://\u05d0-1.il/", "https://1\u05d0.il/", "https://a.\u05d0/", "https://\u05d0.a1/",
    "https://\u0627\u0661\u06f1.eg/", "https://i\u0307.tr/", "https://\u0131.tr/", "https://\u0130.tr/",
    "https://\ufb01le.example/", "https://\u216b.example/", "https://x\u00b2.example/", "https://\u210c.example/",
    "https://\u338f.example/", "https://\u24d0\u24d1.example/", "https://so\u00adft.example/",
    "https://zw\u200bsp.example/", "https://vs\ufe0f.example/", "https://\u0915\u094d\u200d\u0937.in/",
    "https://a\u094d\u200cb.example/", "https://\u0644\u200c\u0627.example/", "https://\U0001F600.example/",
    "https://\U0001F1FA\U0001F1F8.example/", "https://\u2764.example/", "https://\u0301a.example/",
    "https://a\u0301.example/", "https://\u00c5.example/", "https://A\u030a.example/",
    "https://\u3000.example/", "https://a\u3000b.example/", "https://\uff05.example/",
    "https://\uff0f.example/", "https://\u2100.example/", "https://\u2488.example/", "https://\ufe63.example/",
    "https://xn--abc-.example/", "https://\u00e4.xn--zca/", "https://\u00e4.xn--0/", "https://\u00e4.XN--ZCA/",
    "https://" + std::string(70, 'a') + "\u00e4.example/", "https://\u00e4." + std::string(70, 'b') + "/",
    "https://\u0660\u0661.example/", "https://\u00b7.example/", "https://l\u00b7l.example/",
    "https://\u30fb.example/", "https://\u30a2\u30fb.example/", "https://\u0375\u03b1.example/",
    "https://\u05f3.example/", "https://\u05d0\u05f3.example/",
    // Where Node 20 is not right (see below).
    "https://h/a^b", "sc:a b ?x", "https://xn--/", "http://a.b.c.XN--pokxncvks/", "https://xn--1ug.example/",
    "sc:/..",
};

// What relative references resolve against.
const std::vector<std::string> bases = {
    "https://chat.example/a/b?q#f", "file:///C:/dir/file", "orvesta://chat/route/x", "about:blank",
    "http://u:p@h:8080/x/y/", "file://host/share/f",
};
const std::vector<std::string> relatives = {
    "", "..", "../..", "./c", "//other/x", "?y", "#g", "/abs", "c:d", "https:rel", "\\\\x\\y", "http:x",
    "..\\..\\z", "%2e%2e/w", "?", "#", "x?y#z", " \t/sp ", "///triple", "C|/drive", "/C:/d", "..//x",
    "file:rel", "orvesta:other", "sc:x", ";p", "@a", "https://other.example", "//", "\\",
};

std::vector<Case> build_table() {
  std::vector<Case> table;
  for (const auto& input : named_inputs) table.push_back({input, std::nullopt});

  const std::vector<std::string> schemes = {"http",    "https",   "ws",      "wss",           "file",
                                            "socks5",  "socks5h", "orvesta", "orvesta-offline", "HTTP"};
  const std::vector<std::string> authorities = {
      "example.com", "EXAMPLE.COM.", "user:pass@example.com", "user@example.com", ":pass@h",
      "u%40x:p%3Ay@h", "127.1", "0x7f.1", "2130706433", "0177.0.0.1", "0x7f000001", "127.0.0.1.", "[::1]",
      "[::ffff:192.168.0.1]", "[2001:db8::1:0:0:1]", "b\u00fccher.example", "fa\u00df.de", "a%2Eb",
      "%41%42.com", "localhost", "256.0.0.1", "1.2.3.4.5", "[::1", "exa mple.com", "h:0", "h:80", "h:443",
      "h:08080", "h:65536", "h:1080", "", "@h", "user@", "0x", "\uff45\uff58.com", "a..b", "a%zzb",
  };
  for (const auto& scheme : schemes) {
    for (const auto& authority : authorities) table.push_back({scheme + "://" + authority + "/p", std::nullopt});
  }

  const std::vector<std::string> paths = {"",       "/",         "/a/./b/../c", "/%2e%2E/x", "\\a\\b",
                                          "/a b",   "/\u00e4/\u20ac", "/{}`|",  "/..",       "/./",
                                          "//double", "/C:/x",   "/a%2fb"};
  const std::vector<std::string> tails = {"", "?q=1&r= s", "?'\"<>", "#frag ment", "?#", "?\u00e4#\u00e4", "#`x"};
  for (const std::string prefix : {"https://h", "orvesta://chat", "file://"}) {
    for (const auto& path : paths) {
      for (const auto& tail : tails) table.push_back({prefix + path + tail, std::nullopt});
    }
  }

  for (const auto& base : bases) {
    for (const auto& relative : relatives) table.push_back({relative, base});
  }
  return table;
}

// Where Node 20 (ada 2.9) is wrong: it follows an older edition of the URL
// Standard in a few places and has a few faults of its own. For these
// inputs ours must give the standard's answer (none: failure), and Node's
// answer is not compared.
struct NodeDiffers {
  std::string_view input;
  std::optional<std::string_view> base;
  std::optional<std::string_view> href;
};
constexpr NodeDiffers node_20_differs[] = {
    // Newer edition: "^" joined the path percent-encode set.
    {"https://h/a^b", std::nullopt, "https://h/a%5Eb"},
    // Newer edition: a space that ends an opaque path before "?" or "#" is
    // encoded.
    {"sc:a b ?x", std::nullopt, "sc:a b%20?x"},
    // Newer edition: ASCII domains are only lower-cased; "xn--" labels are
    // not decoded and checked.
    {"https://xn--/", std::nullopt, "https://xn--/"},
    {"http://a.b.c.XN--pokxncvks/", std::nullopt, "http://a.b.c.xn--pokxncvks/"},
    {"https://xn--1ug.example/", std::nullopt, "https://xn--1ug.example/"},
    // Node drops the empty last segment that ".." leaves when it empties the
    // path of a non-special URL ("sc://h/a/.." keeps it there too).
    {"orvesta://chat/..", std::nullopt, "orvesta://chat/"},
    {"orvesta://chat/..?q=1&r= s", std::nullopt, "orvesta://chat/?q=1&r=%20s"},
    {"orvesta://chat/..?'\"<>", std::nullopt, "orvesta://chat/?'%22%3C%3E"},
    {"orvesta://chat/..#frag ment", std::nullopt, "orvesta://chat/#frag%20ment"},
    {"orvesta://chat/..?#", std::nullopt, "orvesta://chat/?#"},
    {"orvesta://chat/..?\u00e4#\u00e4", std::nullopt, "orvesta://chat/?%C3%A4#%C3%A4"},
    {"orvesta://chat/..#`x", std::nullopt, "orvesta://chat/#%60x"},
    {"../..", "orvesta://chat/route/x", "orvesta://chat/"},
    {"sc:/..", std::nullopt, "sc:/"},
    // Node skips the first bidi rule (RFC 5893: an RTL label starts with a
    // letter), which UTS 46's CheckBidi applies to every label of a domain
    // holding right-to-left text.
    {"https://1\u05d0.il/", std::nullopt, std::nullopt},
    {"https://\u0660\u0661.example/", std::nullopt, std::nullopt},
    // Node resolves a relative reference against a base with an opaque path
    // when it holds a query; such a base takes only a fragment.
    {"x?y#z", "about:blank", std::nullopt},
};

const NodeDiffers* known_difference(const Case& c) {
  for (const auto& d : node_20_differs) {
    if (d.input == c.input && d.base == (c.base ? std::optional<std::string_view>(*c.base) : std::nullopt)) return &d;
  }
  return nullptr;
}

// Node's answers for `table`, one object per case; nothing when node fails.
std::optional<std::vector<json::object>> node_answers(const fs::path& node, const std::vector<Case>& table) {
  TempDir dir;
  if (dir.path.empty()) return std::nullopt;
  {
    std::ofstream in(dir.path / "in.jsonl", std::ios::binary);
    for (const auto& c : table) {
      json::object record;
      record["input"] = c.input;
      record["base"] = c.base ? json::value(*c.base) : json::value(nullptr);
      in << json::serialize(record) << '\n';
    }
  }
  if (!orv::test::run_node(node, ORV_URL_NODE_SCRIPT, dir.path / "in.jsonl", dir.path / "out.jsonl")) return std::nullopt;
  std::ifstream out(dir.path / "out.jsonl", std::ios::binary);
  std::vector<json::object> answers;
  std::string line;
  while (std::getline(out, line)) answers.push_back(json::parse(line).as_object());
  return answers;
}

TEST(UrlNodeDifferential, AgreesWithNodeOnTheWholeTable) {
  const auto node = find_node();
  if (!node) GTEST_SKIP() << "node is not installed";

  const auto table = build_table();
  ASSERT_GT(table.size(), 600u);
  const auto answers = node_answers(*node, table);
  ASSERT_TRUE(answers) << "node did not run";
  ASSERT_EQ(answers->size(), table.size()) << "node answered another number of lines than it was given";

  std::size_t compared = 0;
  for (std::size_t index = 0; index < table.size(); ++index) {
    const Case& c = table[index];
    const auto& want = (*answers)[index];
    const std::string label = json::serialize(json::value(c.input)) + (c.base ? " against " + *c.base : "");

    std::optional<orv::url::Url> base;
    if (c.base) {
      auto parsed = orv::url::parse(*c.base);
      ASSERT_TRUE(parsed) << *c.base;
      base = std::move(*parsed);
    }
    const auto got = orv::url::parse(c.input, base ? &*base : nullptr);
    ++compared;
    if (known_difference(c)) continue;  // checked below without Node
    if (want.contains("failure")) {
      EXPECT_FALSE(got) << label << " parsed as " << got->href();
      continue;
    }
    if (!got) {
      ADD_FAILURE() << label << " failed (" << orv::url::error_text(got.error()) << "); node: " << want.at("href");
      continue;
    }
    const auto expect = [&](std::string_view key, const std::string& actual) {
      EXPECT_EQ(actual, std::string(want.at(key).as_string())) << key << " of " << label;
    };
    expect("href", got->href());
    expect("origin", got->origin());
    expect("protocol", got->protocol());
    expect("username", std::string(got->username()));
    expect("password", std::string(got->password()));
    expect("host", got->host());
    expect("hostname", std::string(got->hostname()));
    expect("port", got->port());
    expect("pathname", got->pathname());
    expect("search", got->search());
    expect("hash", got->hash());
  }
  EXPECT_EQ(compared, table.size());
  // Every listed difference must stay in the table, or the list is stale.
  for (const auto& d : node_20_differs) {
    const bool in_table = std::ranges::any_of(table, [&](const Case& c) { return known_difference(c) == &d; });
    EXPECT_TRUE(in_table) << d.input;
  }
}

// Every code point of the Basic Multilingual Plane and a sample of the
// others, alone as a label and inside a left-to-right label: the same ASCII
// form as Node, or the same refusal. Node 20's character data is older than
// ICU's for three rules, so where only we refuse, the refusal must be one of
// them: a label that starts with a combining mark, a label that starts with
// an Arabic or other digit of bidi class AN/EN (bidi rule 1), or a
// right-to-left character inside a left-to-right label (bidi rule 5).
TEST(UrlNodeDifferential, AgreesWithNodeOnEveryCodePointInALabel) {
  const auto node = find_node();
  if (!node) GTEST_SKIP() << "node is not installed";

  struct Probe {
    char32_t code_point;
    bool alone;
  };
  std::vector<Probe> probes;
  std::vector<Case> table;
  const auto add = [&](char32_t cp) {
    std::string utf8;
    if (cp < 0x800) {
      utf8 = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    } else if (cp < 0x10000) {
      utf8 = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
              static_cast<char>(0x80 | (cp & 0x3F))};
    } else {
      utf8 = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
              static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    }
    probes.push_back({cp, true});
    table.push_back({"https://" + utf8 + ".example/", std::nullopt});
    probes.push_back({cp, false});
    table.push_back({"https://a" + utf8 + "b.example/", std::nullopt});
  };
  for (char32_t cp = 0xA0; cp < 0x10000; ++cp) {
    if (cp < 0xD800 || cp > 0xDFFF) add(cp);
  }
  for (char32_t cp = 0x10000; cp < 0x30000; cp += 5) add(cp);
  for (char32_t cp = 0xE0000; cp < 0xE0200; ++cp) add(cp);

  const auto answers = node_answers(*node, table);
  ASSERT_TRUE(answers) << "node did not run";
  ASSERT_EQ(answers->size(), table.size());

  int faults = 0, node_lenient = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& want = (*answers)[i];
    const auto got = orv::url::parse(table[i].input);
    const bool node_failed = want.contains("failure");
    std::string why;
    if (got && node_failed) {
      why = "node refuses, we give " + got->href();
    } else if (got && got->href() != want.at("href").as_string()) {
      why = "we give " + got->href() + ", node " + std::string(want.at("href").as_string());
    } else if (!got && !node_failed) {
      const UChar32 cp = static_cast<UChar32>(probes[i].code_point);
      const auto direction = u_charDirection(cp);
      const bool mark = (U_GET_GC_MASK(cp) & U_GC_M_MASK) != 0;
      const bool digit_first = direction == U_ARABIC_NUMBER || direction == U_EUROPEAN_NUMBER;
      const bool rtl = direction == U_RIGHT_TO_LEFT || direction == U_RIGHT_TO_LEFT_ARABIC;
      const bool explained = probes[i].alone ? (mark || digit_first) : rtl;
      if (explained) {
        ++node_lenient;
      } else {
        why = "we refuse, node gives " + std::string(want.at("href").as_string());
      }
    }
    if (!why.empty() && ++faults <= 20) ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(probes[i].code_point) << ": " << why;
  }
  EXPECT_EQ(faults, 0);
  // A few hundred at most: a large number means the rules drifted apart.
  EXPECT_LT(node_lenient, 400);
}

TEST(UrlNodeDifferential, FollowsTheStandardWhereNode20DoesNot) {
  for (const auto& d : node_20_differs) {
    const auto got = d.base ? orv::url::parse(d.input, *d.base) : orv::url::parse(d.input);
    if (!d.href) {
      EXPECT_FALSE(got) << d.input << " parsed as " << got->href();
      continue;
    }
    ASSERT_TRUE(got) << d.input;
    EXPECT_EQ(got->href(), *d.href) << d.input;
  }
}

}  // namespace
