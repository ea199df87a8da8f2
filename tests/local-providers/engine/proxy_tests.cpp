#include "local-providers/engine/proxy.hpp"

#include <gtest/gtest.h>

#include <string>

#include "local-providers/engine/key_store_memory.hpp"
#include "orv/engine_build_settings.hpp"

namespace orv {
namespace {

constexpr std::string_view not_a_url = "the proxy is not a URL";
constexpr std::string_view scheme = "the proxy must be an http, https, socks5 or socks5h URL";
constexpr std::string_view host_port = "the proxy needs a host and a port";
constexpr std::string_view path = "the proxy URL takes no path, query or fragment";
constexpr std::string_view own = "Orvesta provides no proxy: use your own VPN or proxy";

TEST(CheckProxyUrl, GivesTheClientAndDisplayForms) {
  struct Case {
    std::string text;
    std::string client;
    std::string display;
  };
  const Case cases[] = {
      {"http://proxy.example:3128", "http://proxy.example:3128", "http://proxy.example:3128"},
      {"http://alice:s3cret@proxy.example:3128", "http://alice:s3cret@proxy.example:3128", "http://proxy.example:3128"},
      {"http://proxy.example:3128/", "http://proxy.example:3128", "http://proxy.example:3128"},
      {"http://proxy.example", "http://proxy.example:80", "http://proxy.example:80"},
      {"http://proxy.example:80", "http://proxy.example:80", "http://proxy.example:80"},
      {"https://proxy.example", "https://proxy.example:443", "https://proxy.example:443"},
      {"socks5h://proxy.example:1080", "socks5h://proxy.example:1080", "socks5h://proxy.example:1080"},
      {"socks5://bob@proxy.example:1080", "socks5://bob@proxy.example:1080", "socks5://proxy.example:1080"},
      {"http://:pw@proxy.example:8080", "http://:pw@proxy.example:8080", "http://proxy.example:8080"},
      {"http://alice:@proxy.example:1", "http://alice@proxy.example:1", "http://proxy.example:1"},
      {"http://p%40ul:p%3Ass@proxy.example:1", "http://p%40ul:p%3Ass@proxy.example:1", "http://proxy.example:1"},
      {"  \tHTTP://Proxy.Example:3128\n", "http://proxy.example:3128", "http://proxy.example:3128"},
      {"http://[::1]:3128", "http://[::1]:3128", "http://[::1]:3128"},
      {"http://0x7f.1:3128", "http://127.0.0.1:3128", "http://127.0.0.1:3128"},
      {"http://not" + std::string(build::service_domains[0]) + ":3128",
       "http://not" + std::string(build::service_domains[0]) + ":3128",
       "http://not" + std::string(build::service_domains[0]) + ":3128"},
  };
  for (const auto& c : cases) {
    auto proxy = check_proxy_url(c.text);
    ASSERT_TRUE(proxy) << c.text << ": " << proxy.error().message;
    EXPECT_EQ(proxy->client_url.view(), c.client) << c.text;
    EXPECT_EQ(proxy->display_url, c.display) << c.text;
  }
}

TEST(CheckProxyUrl, RefusesInTheRulesOrder) {
  const std::string base = "http://proxy.example:3128/";
  struct Case {
    std::string text;
    std::string_view message;
  };
  std::vector<Case> cases = {
      {"", not_a_url},
      {"not a url", not_a_url},
      {"http://exa mple:1", not_a_url},
      {"http://proxy.example:99999", not_a_url},
      {base + std::string(2049 - base.size(), 'p'), not_a_url},  // parses, but is too long
      {base + std::string(2048 - base.size(), 'p'), path},
      {"ftp://proxy.example:21", scheme},
      {"socks4://proxy.example:1080", scheme},
      {"file:///tmp/proxy", scheme},
      {"socks5://proxy.example", host_port},
      {"socks5h://proxy.example", host_port},
      {"socks5://:1080", not_a_url},  // a port needs a host
      {"http://proxy.example:3128/path", path},
      {"http://proxy.example:3128?x=1", path},
      {"http://proxy.example:3128/?", path},
      {"http://proxy.example:3128#", path},
      {"socks5://proxy.example:1080/x", path},
      {"socks5://proxy.example/x", host_port},
  };
  for (std::string_view domain : build::service_domains) {
    std::string upper(domain);
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const std::string& host : {std::string(domain), upper, std::string(domain) + ".",
                                    std::string(domain) + "..", "api." + std::string(domain), "a.B." + upper + "."}) {
      cases.push_back({"http://" + host + ":3128", own});
      cases.push_back({"socks5://user:pw@" + host + ":1080", own});  // an opaque host keeps its letter case
    }
    // The parser maps an ideographic full stop to "." in a special URL's host.
    std::string ideographic(domain);
    ideographic.replace(ideographic.find('.'), 1, "\xE3\x80\x82");
    cases.push_back({"https://" + ideographic, own});
  }
  for (const auto& c : cases) {
    auto proxy = check_proxy_url(c.text);
    ASSERT_FALSE(proxy) << c.text;
    EXPECT_EQ(proxy.error().kind, EngineErrorKind::InvalidRequest) << c.text;
    EXPECT_EQ(proxy.error().message, c.message) << c.text;
  }
}

TEST(ProxySlot, HoldsSystemCustomOrBroken) {
  ProxySlot slot;
  auto system = read_proxy_setting(slot);
  ASSERT_TRUE(system);
  EXPECT_FALSE(*system);
  EXPECT_EQ(proxy_setting_page_json(*system), R"({"mode":"system"})");

  store_proxy_setting(slot, *check_proxy_url("http://alice:s3cret@proxy.example:3128"));
  auto custom = read_proxy_setting(slot);
  ASSERT_TRUE(custom && *custom);
  EXPECT_EQ((*custom)->client_url.view(), "http://alice:s3cret@proxy.example:3128");
  EXPECT_EQ(proxy_setting_page_json(*custom), R"({"mode":"custom","url":"http://proxy.example:3128"})");

  auto broken = new_engine_error(EngineErrorKind::Unavailable, "the saved proxy setting is invalid");
  store_proxy_setting(slot, broken);
  EXPECT_EQ(read_proxy_setting(slot).error(), broken);
  EXPECT_EQ(read_proxy_setting(slot).error(), broken);  // every reader gets it

  store_proxy_setting(slot, SystemProxy{});
  EXPECT_FALSE(*read_proxy_setting(slot));
}

TEST(SavedProxySetting, StartUpRead) {
  MemoryKeyStore store;
  ProxySlotValue missing = saved_proxy_setting(store);
  EXPECT_TRUE(std::holds_alternative<SystemProxy>(missing));

  ASSERT_TRUE(store.key_store_save(proxy_account, SecretString("socks5h://u:p@proxy.example:1080")));
  auto custom = saved_proxy_setting(store);
  ASSERT_TRUE(std::holds_alternative<CustomProxy>(custom));
  EXPECT_EQ(std::get<CustomProxy>(custom).client_url.view(), "socks5h://u:p@proxy.example:1080");
  EXPECT_EQ(std::get<CustomProxy>(custom).display_url, "socks5h://proxy.example:1080");

  // A saved text that no longer passes the rule breaks the slot.
  ASSERT_TRUE(store.key_store_save(proxy_account, SecretString("socks5://proxy.example")));
  auto invalid = saved_proxy_setting(store);
  ASSERT_TRUE(std::holds_alternative<EngineError>(invalid));
  EXPECT_EQ(std::get<EngineError>(invalid),
            new_engine_error(EngineErrorKind::Unavailable, "the saved proxy setting is invalid"));

  store.make_unavailable();
  auto failed = saved_proxy_setting(store);
  ASSERT_TRUE(std::holds_alternative<EngineError>(failed));
  EXPECT_EQ(std::get<EngineError>(failed).message, "the credential store is unavailable");
}

// The saved setting is read by the first reader; a store that failed is asked
// again by the next reader, so a store unlocked after the start is used
// without a restart; an answer of the store is kept.
TEST(ProxySlot, ALaterLoadIsRetriedWhileTheStoreFails) {
  MemoryKeyStore store;
  ASSERT_TRUE(store.key_store_save(proxy_account, SecretString("http://proxy.example:3128")));
  store.make_unavailable();
  ProxySlot slot;
  int loads = 0;
  load_proxy_setting_later(slot, [&] {
    ++loads;
    return saved_proxy_setting(store);
  });
  EXPECT_EQ(loads, 0);  // nothing is read until someone asks
  EXPECT_EQ(read_proxy_setting(slot).error().message, "the credential store is unavailable");
  EXPECT_EQ(read_proxy_setting(slot).error().message, "the credential store is unavailable");
  EXPECT_EQ(loads, 2);
  store.heal();
  auto custom = read_proxy_setting(slot);
  ASSERT_TRUE(custom && *custom);
  EXPECT_EQ((*custom)->display_url, "http://proxy.example:3128");
  EXPECT_TRUE(read_proxy_setting(slot));
  EXPECT_EQ(loads, 3);  // kept from now on

  // An invalid saved setting is the store's answer: it is kept, not re-read.
  ASSERT_TRUE(store.key_store_save(proxy_account, SecretString("ftp://nowhere")));
  load_proxy_setting_later(slot, [&] {
    ++loads;
    return saved_proxy_setting(store);
  });
  EXPECT_EQ(read_proxy_setting(slot).error().message, "the saved proxy setting is invalid");
  EXPECT_EQ(read_proxy_setting(slot).error().message, "the saved proxy setting is invalid");
  EXPECT_EQ(loads, 4);

  // A setting the person saves replaces a pending load.
  load_proxy_setting_later(slot, [&] {
    ++loads;
    return saved_proxy_setting(store);
  });
  store_proxy_setting(slot, SystemProxy{});
  EXPECT_FALSE(*read_proxy_setting(slot));
  EXPECT_EQ(loads, 4);
}

}  // namespace
}  // namespace orv
