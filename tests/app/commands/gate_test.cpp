#include "app/commands/gate.hpp"

#include <gtest/gtest.h>

#include "orv/app_settings.hpp"

namespace orv::commands {
namespace {

bool allowed(std::string_view text, std::span<const std::string_view> hosts) {
  auto parsed = url::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed && is_allowed_https_url(*parsed, hosts);
}

TEST(IsAllowedHttpsUrl, Table) {
  const std::string_view chat[] = {"chat.example.com"};
  struct Case {
    std::string_view url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://chat.example.com", true},
      {"https://chat.example.com/", true},
      {"https://chat.example.com:443/deep/path?q=1#frag", true},  // the default port is dropped
      {"https://CHAT.Example.COM/", true},                        // the parser lower-cases
      {"https://chat%2Eexample.com/", true},                      // and percent-decodes the host
      {"https://chat.example.com:8443/", false},
      {"https://chat.example.com:80/", false},
      {"https://user@chat.example.com/", false},
      {"https://:secret@chat.example.com/", false},
      {"https://user:secret@chat.example.com/", false},
      {"http://chat.example.com/", false},
      {"wss://chat.example.com/", false},
      {"https://sub.chat.example.com/", false},
      {"https://evilchat.example.com/", false},
      {"https://chat.example.com.evil.test/", false},
      {"https://chat.example.com./", false},  // the trailing dot is another name
      {"https://example.com/", false},
      {"orvesta-offline://localhost/retry", false},
      {"http://orvesta-offline.localhost/retry", false},
      {"about:blank", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed(c.url, chat), c.allowed) << c.url;
}

TEST(IsAllowedHttpsUrl, AddressesAreNeverDomains) {
  const std::string_view hosts[] = {"127.0.0.1", "[::1]", "::1", "2130706433"};
  for (std::string_view u : {"https://127.0.0.1/", "https://[::1]/", "https://2130706433/", "https://0x7f.1/"}) {
    EXPECT_FALSE(allowed(u, hosts)) << u;
  }
}

TEST(IsAllowedHttpsUrl, InternationalNamesCompareInAsciiForm) {
  const std::string_view hosts[] = {"xn--bcher-kva.example", "other.example"};
  EXPECT_TRUE(allowed("https://bücher.example/", hosts));
  EXPECT_TRUE(allowed("https://other.example/", hosts));
  EXPECT_FALSE(allowed("https://bucher.example/", hosts));
  EXPECT_FALSE(allowed("https://other.example/", std::span<const std::string_view>()));
}

webview::Caller caller(std::string label, std::optional<std::string> url) {
  return webview::Caller{.window_label = "main", .webview_label = std::move(label), .url = std::move(url), .document = 1};
}

TEST(CheckCaller, Table) {
  const std::string_view chat[] = {"chat.example.com"};
  struct Case {
    std::string_view what;
    webview::Caller caller;
    bool update_required;
    std::optional<EngineError> error;
  };
  const EngineError update{EngineErrorKind::Unavailable, "app update required"};
  const EngineError refused{EngineErrorKind::InvalidRequest, "this page may not use the desktop app"};
  const Case cases[] = {
      {"main window on the chat site", caller("main", "https://chat.example.com/c/1?x#y"), false, std::nullopt},
      {"explicit port 443", caller("main", "https://chat.example.com:443/"), false, std::nullopt},
      {"update required, good caller", caller("main", "https://chat.example.com/"), true, update},
      {"update required, bad caller", caller("browser", "https://evil.test/"), true, update},
      {"update required, no address", caller("main", std::nullopt), true, update},
      {"no committed address", caller("main", std::nullopt), false, refused},
      {"address that does not parse", caller("main", "not a url"), false, refused},
      {"browser panel on the chat site", caller("browser", "https://chat.example.com/"), false, refused},
      {"label differs in case", caller("Main", "https://chat.example.com/"), false, refused},
      {"local page", caller("main", "orvesta-offline://localhost/update-required"), false, refused},
      {"port 8443", caller("main", "https://chat.example.com:8443/"), false, refused},
      {"user name", caller("main", "https://u@chat.example.com/"), false, refused},
      {"plain http", caller("main", "http://chat.example.com/"), false, refused},
      {"sub-domain", caller("main", "https://a.chat.example.com/"), false, refused},
  };
  for (const auto& c : cases) {
    auto result = check_caller(c.caller, c.update_required, chat);
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.what;
      EXPECT_EQ(result.error(), *c.error) << c.what;
    } else {
      EXPECT_TRUE(result.has_value()) << c.what;
    }
  }
}

TEST(CheckCaller, TheWindowLabelDoesNotCount) {
  // Only the calling webview's own label is judged.
  webview::Caller c{.window_label = "main", .webview_label = "browser", .url = "https://" + std::string(app_build::kChatHost) + "/", .document = 1};
  EXPECT_FALSE(check_caller(c, false).has_value());
  c.webview_label = "main";
  c.window_label = "elsewhere";
  EXPECT_TRUE(check_caller(c, false).has_value());
}

TEST(CheckCaller, RefusalsInPageForm) {
  auto update = check_caller(caller("main", std::nullopt), true);
  ASSERT_FALSE(update.has_value());
  EXPECT_EQ(update.error().page_json(), R"({"kind":"unavailable","message":"app update required"})");
  auto refused = check_caller(caller("main", "http://x.test/"), false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().page_json(), R"({"kind":"invalid_request","message":"this page may not use the desktop app"})");
}

}  // namespace
}  // namespace orv::commands
