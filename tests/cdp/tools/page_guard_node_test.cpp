// Differential test of the page-address check against Node's WHATWG `URL`:
// Node parses each address and accepts it by the same rules (protocol http:
// or https:, a non-empty host name, no user name or password); the check
// must accept the same addresses and, where both accept, serialize them the
// same way.
#include "local-providers/cdp/tools/page_guard.hpp"
#include "tests/url/node_peer.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace json = boost::json;

std::vector<std::string> build_table() {
  std::vector<std::string> table;
  const std::vector<std::string> schemes = {"http", "https", "HTTP", "HtTpS", "file", "javascript", "data", "ws"};
  const std::vector<std::string> hosts = {
      "example.com", "EXAMPLE.com.", "b\u00fccher.example", "xn--bcher-kva.example", "\u2603.net", "fa\u00df.de",
      "\uff45\uff58.com", "0x7f.1", "2130706433", "0177.0.0.1", "127.1.", "\u2460\u2461\u2466.0.0.1",
      "\uff11\uff12\uff17.0.0.1", "0x7f000001", "127.0.0.1.", "127.0.0.1..", "256.0.0.1", "4294967296", "0x",
      "[::1]", "[::ffff:7f00:1]", "[::ffff:127.0.0.1]", "[0:0:0:0:0:0:0:1]", "[::1", "localhost", "a..b",
      "exa mple.com", "%41.com", "a%2Eb", "-x.example", "",
  };
  for (const auto& scheme : schemes) {
    for (const auto& host : hosts) table.push_back(scheme + "://" + host + "/p");
  }
  // Opaque and single-slash forms of the same schemes.
  for (const auto& scheme : schemes) {
    table.push_back(scheme + ":example.com/p");
    table.push_back(scheme + ":/example.com/p");
    table.push_back(scheme + ":alert(1)");
  }

  const std::vector<std::string> userinfo = {"user@", "user:pass@", ":pass@", "@", ":@", "u%40x:p@", "a@b@"};
  for (const std::string scheme : {"http", "https"}) {
    for (const auto& info : userinfo) {
      table.push_back(scheme + "://" + info + "example.com/");
      table.push_back(scheme + "://" + info + "[::1]:8080/");
    }
  }

  const std::vector<std::string> ports = {"0", "80", "443", "08080", "65535", "65536", "", "-1", "8a"};
  for (const std::string scheme : {"http", "https", "ws"}) {
    for (const auto& port : ports) {
      table.push_back(scheme + "://example.com:" + port + "/");
      table.push_back(scheme + "://127.0.0.1:" + port + "/x");
    }
  }

  const std::vector<std::string> paths = {
      "",          "/",         "/a/./b/../c", "/%2e%2E/x", "/.%2e/y",  "/a%2Fb",     "/%zz%2",  "/a b",
      "/\u00e4/\u20ac", "/{}|`\"<>", "\\a\\b",  "//double",  "/C:/x",    "?q=1&r= s",  "#frag ment", "/?'#`",
      "/%00",      "/\x7f",     "/%c3%a4",     "?\u00e4#\u00e4",
  };
  for (const std::string prefix : {"https://example.com", "http://[::1]"}) {
    for (const auto& path : paths) table.push_back(prefix + path);
  }

  // White space, controls and backslashes around and inside the address.
  const std::vector<std::string> wrapped = {
      " https://example.com/ ", "\thttps://example.com/\n", "\x01\x1fhttps://example.com/\x7f",
      "https://exa\tmple.com/pa\rth\n", "\r\nhttp://example.com", "https://example.com/ a ",
      "\x0c\x0bhttp://h/", "http:\\\\example.com\\path", "https:/\\/example.com/y", "https:\\example.com",
      "http://example.com\\@evil.example/", "http:///example.com", "http://", "https://:443/", "http:",
      "//example.com", "/path", "", " ", "example.com", "http://@example.com", "https://example.com:443@x/",
  };
  table.insert(table.end(), wrapped.begin(), wrapped.end());

  // The length bound, right at the edge: 8192 bytes are read, not more.
  const std::string head = "https://example.com/";
  table.push_back(head + std::string(orv::cdp::kMaxPageUrlBytes - head.size(), 'a'));
  return table;
}

// Where the check deliberately differs from Node's plain parse, or where
// Node 20 follows an older edition of the URL Standard (see the URL parser's
// own Node test); Node's answer is not compared and ours must be `href`
// (nothing: refused).
struct Deliberate {
  std::string input;
  std::optional<std::string> href;
};
std::vector<Deliberate> deliberate_differences() {
  const std::string head = "https://example.com/";
  const std::string full = head + std::string(orv::cdp::kMaxPageUrlBytes - head.size(), 'a');
  return {
      // The bound counts the text as given, before blanks are trimmed.
      {" " + full, std::nullopt},
      {full + "a", std::nullopt},
      // Unicode white space around the address is trimmed as well, not only
      // the C0 controls and space that the URL parser strips.
      {"\u00a0https://example.com/\u3000", "https://example.com/"},
      {"\u2028https://example.com/p\u00a0", "https://example.com/p"},
      // Node 20: "^" is not yet in the path percent-encode set.
      {"https://example.com/{}|`\"<>^", "https://example.com/%7B%7D|%60%22%3C%3E%5E"},
      {"http://[::1]/a^b", "http://[::1]/a%5Eb"},
      // Node 20: ASCII "xn--" labels are decoded and checked, not only
      // lower-cased.
      {"https://xn--/p", "https://xn--/p"},
      {"HTTP://XN--/p", "http://xn--/p"},
  };
}

std::optional<std::vector<json::object>> node_answers(const std::filesystem::path& node,
                                                      const std::vector<std::string>& table) {
  orv::test::TempDir dir;
  if (dir.path.empty()) return std::nullopt;
  {
    std::ofstream in(dir.path / "in.jsonl", std::ios::binary);
    for (const auto& input : table) {
      json::object record;
      record["input"] = input;
      record["base"] = nullptr;
      in << json::serialize(record) << '\n';
    }
  }
  if (!orv::test::run_node(node, ORV_URL_NODE_SCRIPT, dir.path / "in.jsonl", dir.path / "out.jsonl")) {
    return std::nullopt;
  }
  std::ifstream out(dir.path / "out.jsonl", std::ios::binary);
  std::vector<json::object> answers;
  std::string line;
  while (std::getline(out, line)) answers.push_back(json::parse(line).as_object());
  return answers;
}

bool node_accepts(const json::object& u) {
  if (u.contains("failure")) return false;
  const auto& protocol = u.at("protocol").as_string();
  return (protocol == "http:" || protocol == "https:") && !u.at("hostname").as_string().empty() &&
         u.at("username").as_string().empty() && u.at("password").as_string().empty();
}

TEST(PageGuardNodeDifferential, AcceptsWhatNodeAcceptsByTheSameRules) {
  const auto node = orv::test::find_node();
  if (!node) GTEST_SKIP() << "node is not installed";

  const auto table = build_table();
  const auto deliberate = deliberate_differences();
  for (const auto& d : deliberate) {
    ASSERT_TRUE(std::ranges::find(table, d.input) == table.end()) << "compared and excluded at once";
  }
  ASSERT_GT(table.size(), 300u);
  const auto answers = node_answers(*node, table);
  ASSERT_TRUE(answers) << "node did not run";
  ASSERT_EQ(answers->size(), table.size()) << "node answered another number of lines than it was given";

  std::size_t accepted = 0, refused = 0;
  for (std::size_t index = 0; index < table.size(); ++index) {
    const auto& input = table[index];
    const auto& want = (*answers)[index];
    const std::string label = json::serialize(json::value(input));
    const auto got = orv::cdp::parse_page_url(input);
    const bool node_ok = node_accepts(want);
    if (!node_ok) {
      EXPECT_FALSE(got) << label << " accepted as " << got->href() << "; node refuses it";
      ++refused;
      continue;
    }
    ++accepted;
    if (!got) {
      ADD_FAILURE() << label << " refused; node accepts it as " << want.at("href");
      continue;
    }
    EXPECT_EQ(got->href(), std::string(want.at("href").as_string())) << label;
    EXPECT_EQ(std::string(got->hostname()), std::string(want.at("hostname").as_string())) << label;
    EXPECT_EQ(got->port(), std::string(want.at("port").as_string())) << label;
  }
  // Both sides of the rule must be well represented, or the table has rotted.
  EXPECT_GT(accepted, 100u);
  EXPECT_GT(refused, 100u);

  for (const auto& d : deliberate) {
    const auto got = orv::cdp::parse_page_url(d.input);
    const std::string label = json::serialize(json::value(d.input));
    if (!d.href) {
      EXPECT_FALSE(got) << label;
    } else if (!got) {
      ADD_FAILURE() << label << " refused";
    } else {
      EXPECT_EQ(got->href(), *d.href) << label;
    }
  }
}

}  // namespace
