/*
 * Checks the page guard in three stages: the classification of single addresses, the check of an
 * address text without any lookup, and the full check that also resolves the host name. The tables
 * drive the first two stages directly. The third runs on a runtime with a scripted resolver, which
 * makes the answers fixed and records whether and how it was asked. Two different refusal
 * messages, kNotPublicPage and kHostNotPublic, let the tests tell which stage said no. The last
 * test asks the system resolver itself, using only literals and localhost.
 */
#include "local-providers/cdp/tools/page_guard.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <string>
#include <vector>

#include "local-providers/runtime/runtime.hpp"

namespace orv::cdp {
namespace {

IpAddress ip(const char* text) {
  in_addr a4{};
  if (inet_pton(AF_INET, text, &a4) == 1) return IpAddress(std::uint32_t{ntohl(a4.s_addr)});
  in6_addr a6{};
  EXPECT_EQ(inet_pton(AF_INET6, text, &a6), 1) << text;
  url::Ipv6Address pieces{};
  for (std::size_t i = 0; i < 8; ++i) {
    // The bytes are in network order, high byte first: 0x20 and 0x01 become the piece 0x2001.
    pieces[i] = static_cast<std::uint16_t>((a6.s6_addr[2 * i] << 8) | a6.s6_addr[2 * i + 1]);
  }
  return IpAddress(pieces);
}

TEST(PageGuard, AddressTable) {
  struct Case {
    const char* address;
    bool is_public;
  };
  const Case cases[] = {
      {"8.8.8.8", true},          {"0.0.0.0", false},         {"0.255.1.1", false},       {"10.1.2.3", false},
      {"100.63.255.255", true},   {"100.64.0.0", false},      {"100.127.255.255", false}, {"100.128.0.0", true},
      {"127.0.0.1", false},       {"127.255.255.254", false}, {"169.254.169.254", false}, {"172.15.255.255", true},
      {"172.16.0.0", false},      {"172.31.255.255", false},  {"172.32.0.0", true},       {"192.0.0.9", false},
      {"192.0.1.0", true},        {"192.0.2.7", false},       {"192.168.1.1", false},     {"198.17.255.255", true},
      {"198.18.0.1", false},      {"198.19.255.255", false},  {"198.20.0.0", true},       {"198.51.100.1", false},
      {"203.0.113.9", false},     {"203.0.114.0", true},      {"224.0.0.1", false},       {"239.255.255.255", false},
      {"240.0.0.1", false},       {"255.255.255.255", false}, {"223.255.255.255", true},
      // IPv6, and the forms that carry an IPv4 address.
      {"::", false},              {"::1", false},             {"::8.8.8.8", false},       {"::ffff:10.0.0.1", false},
      {"::ffff:8.8.8.8", true},   {"64:ff9b::7f00:1", false}, {"64:ff9b::808:808", true}, {"64:ff9b:1::1", false},
      {"2002:0a00:0001::1", false}, {"2002:0808:0808::1", true}, {"2001::1", false},      {"2001:db8::1", false},
      {"2001:4860:4860::8888", true}, {"fc00::1", false},     {"fdff::1", false},         {"fe80::1", false},
      {"fec0::1", false},         {"ff02::1", false},         {"2606:4700::1111", true},  {"fe00::1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_public_ip(ip(c.address)), c.is_public) << c.address;
}

TEST(PageGuard, UrlTable) {
  struct Case {
    std::string text;
    bool passes;
  };
  // A row that passes has only cleared the check of the text; no name is resolved here. In the
  // number forms, the last part fills all remaining bytes and a leading 0 means octal: 0x7f.1 is
  // 127 followed by 0.0.1, 0177 is 127, and 2130706433 is 0x7F000001. These rows fail if the guard
  // looks at the host as typed instead of as parsed.
  const std::vector<Case> cases = {
      {"https://example.com/", true},
      {"  http://example.com/a?b#c \n", true},
      {"https://8.8.8.8/", true},
      {"https://[2606:4700::1111]/", true},
      {"https://[::ffff:8.8.8.8]/", true},
      {"https://a.local.example.com/", true},  // the suffix only in the middle goes on to the lookup
      {"http://127.0.0.1/", false},
      {"http://[::1]/", false},
      {"http://10.1.2.3/", false},
      {"http://169.254.169.254/latest", false},
      {"http://[::ffff:10.0.0.1]/", false},
      {"http://[::ffff:7f00:1]/", false},
      // Number forms of the URL standard all name a loopback address.
      {"http://0x7f.1/", false},
      {"http://2130706433/", false},
      {"http://0177.0.0.1/", false},
      {"http://127.1./", false},
      {"http://\xE2\x91\xA0\xE2\x91\xA1\xE2\x91\xA6.0.0.1/", false},  // circled digits
      {"http://localhost/", false},
      {"http://LOCALHOST/", false},
      {"http://localhost./", false},
      {"http://localhost../", false},
      {"http://nas.local/", false},
      {"http://nas.local./", false},
      {"http://x.test/", false},
      {"http://x.internal/", false},
      {"http://router.home/", false},
      {"http://a.example/", false},
      {"http://1.0.0.127.in-addr.arpa/", false},
      {"http://printer.lan/", false},
      {"http://a.localdomain/", false},
      {"http://a.invalid/", false},
      {"http://x.localhost/", false},
      {"http://user@example.com/", false},
      {"http://:pw@example.com/", false},
      {"https://u:p@example.com/", false},
      {"ftp://example.com/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"about:blank", false},
      {"example.com", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto checked = check_public_url(c.text);
    EXPECT_EQ(checked.has_value(), c.passes) << c.text;
    // The reason is not revealed: a wrong scheme, a user name and a private address all give the
    // same kind and message.
    if (!checked) {
      EXPECT_EQ(checked.error().kind, EngineErrorKind::InvalidRequest);
      EXPECT_EQ(checked.error().message, kNotPublicPage);
    }
  }
}

// The head is 20 bytes, so 8172 filler bytes reach the bound of 8192 exactly, and one more is
// refused. The padded text has 8193 bytes and would fit if the blank were trimmed before counting.
TEST(PageGuard, LengthIsCountedBeforeTrimming) {
  const std::string head = "https://example.com/";
  std::string exact = head + std::string(kMaxPageUrlBytes - head.size(), 'a');
  ASSERT_EQ(exact.size(), 8192u);
  EXPECT_TRUE(parse_page_url(exact));
  EXPECT_FALSE(parse_page_url(exact + "a"));
  std::string padded = " " + head + std::string(kMaxPageUrlBytes - head.size(), 'a');
  EXPECT_FALSE(parse_page_url(padded)) << "white space counts toward the bound";
  // The href is the normalized form: scheme and host in lower case, and port 443 left out as the
  // default of https.
  EXPECT_EQ(parse_page_url("HTTPS://Example.COM:443/x")->href(), "https://example.com/x");
}

using Script = std::vector<std::vector<const char*>>;

// A resolver that answers from a script and records what it was asked.
struct ScriptedResolver {
  explicit ScriptedResolver(Script script) : answers(std::move(script)) {}

  Script answers;  // one per call; empty = the lookup fails
  // Atomic because the lookup runs on a runtime thread while the test reads the count from its
  // own. The two plain fields below are read only after check_host has returned.
  std::atomic<int> calls{0};
  std::string last_host;
  std::uint16_t last_port = 0;

  HostResolver get() {
    // The returned function keeps a pointer to this object, so the ScriptedResolver must outlive
    // every lookup made through it.
    return [this](std::string host,
                  std::uint16_t port) -> boost::asio::awaitable<std::expected<std::vector<IpAddress>, std::error_code>> {
      const int n = calls++;
      last_host = host;
      last_port = port;
      // The script starts again when it runs out, so a script of one answer serves any number of
      // calls. It needs at least one entry, since the remainder is taken by its size.
      const auto& answer = answers.at(static_cast<std::size_t>(n) % answers.size());
      if (answer.empty()) co_return std::unexpected(std::make_error_code(std::errc::io_error));
      std::vector<IpAddress> out;
      for (const char* a : answer) out.push_back(ip(a));
      co_return out;
    };
  }
};

// The resolver is captured by reference. That holds because wait_blocking keeps this call, and
// with it a temporary such as r.get(), alive until the task has finished.
Result<url::Url> check_host(rt::Runtime& runtime, const std::string& text, const HostResolver& resolver) {
  auto task = runtime.spawn([text, &resolver]() -> boost::asio::awaitable<Result<url::Url>> {
    co_return co_await check_public_host(text, resolver);
  });
  return *task.wait_blocking();
}

TEST(PageGuard, HostLookup) {
  rt::Runtime runtime({.task_threads = 2, .blocking_threads = 2});
  {
    ScriptedResolver r(Script{{"93.184.216.34", "2606:2800:220:1::1"}});
    auto ok = check_host(runtime, "https://Example.com/x", r.get());
    ASSERT_TRUE(ok) << ok.error().message;
    // The resolver is asked for the parsed host in lower case, together with the port the scheme
    // implies when the address names none.
    EXPECT_EQ(r.last_host, "example.com");
    EXPECT_EQ(r.last_port, 443);
  }
  {
    ScriptedResolver r(Script{{"93.184.216.34"}});
    EXPECT_TRUE(check_host(runtime, "http://example.com/", r.get()));
    EXPECT_EQ(r.last_port, 80);
    EXPECT_TRUE(check_host(runtime, "http://example.com:8080/", r.get()));
    EXPECT_EQ(r.last_port, 8080);
  }
  // One private address among public ones refuses the whole host, as the browser might connect to
  // any of them. The other two scripts are a loopback answer alone and a failed lookup; all three
  // end in the same error.
  for (const auto& answers : Script{{"93.184.216.34", "10.0.0.1"}, {"::1"}, {}}) {
    ScriptedResolver r(Script{answers});
    auto refused = check_host(runtime, "https://example.com/", r.get());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, EngineErrorKind::InvalidRequest);
    EXPECT_EQ(refused.error().message, kHostNotPublic);
  }
  {
    // A name that resolves to nothing at all.
    HostResolver none = [](std::string, std::uint16_t)
        -> boost::asio::awaitable<std::expected<std::vector<IpAddress>, std::error_code>> {
      co_return std::vector<IpAddress>{};
    };
    // Here the lookup succeeds with an empty list, unlike an empty script entry, which is an
    // error. Having no private address in the answer is not enough to pass.
    EXPECT_FALSE(check_host(runtime, "https://example.com/", none));
  }
  {
    // Literals and refused names are never looked up.
    ScriptedResolver r(Script{{"93.184.216.34"}});
    EXPECT_TRUE(check_host(runtime, "https://8.8.8.8/", r.get()));
    // The script would answer a public address for this name, so a guard that went on to the
    // lookup would accept it. The message shows that the text check refused it first.
    auto local = check_host(runtime, "http://localhost./", r.get());
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error().message, kNotPublicPage);
    EXPECT_FALSE(check_host(runtime, "http://[::1]/", r.get()));
    EXPECT_EQ(r.calls.load(), 0);
  }
}

TEST(PageGuard, SystemResolver) {
  rt::Runtime runtime({.task_threads = 2, .blocking_threads = 2});
  HostResolver resolve = make_host_resolver(runtime);
  // Runs one lookup to its end on the runtime. The wait also keeps the captured reference to
  // resolve valid.
  auto ask = [&](std::string host) {
    auto task = runtime.spawn([&resolve, host]() -> boost::asio::awaitable<std::expected<std::vector<IpAddress>, std::error_code>> {
      co_return co_await resolve(host, 443);
    });
    return *task.wait_blocking();
  };
  auto literal = ask("10.0.0.1");
  ASSERT_TRUE(literal);
  // Exactly one entry: a literal must not come back repeated.
  ASSERT_EQ(literal->size(), 1u);
  EXPECT_EQ(std::get<std::uint32_t>((*literal)[0]), 0x0A000001u);
  auto literal6 = ask("::1");
  ASSERT_TRUE(literal6);
  ASSERT_EQ(literal6->size(), 1u);
  EXPECT_FALSE(is_public_ip((*literal6)[0]));
  // "localhost" comes from the hosts file, so no network is needed.
  auto local = ask("localhost");
  ASSERT_TRUE(local);
  // Without this an empty answer would let the loop below pass without checking anything.
  ASSERT_FALSE(local->empty());
  for (const auto& a : *local) EXPECT_FALSE(is_public_ip(a));
}

}  // namespace
}  // namespace orv::cdp
