#include "app/commands/permissions.hpp"

#include <gtest/gtest.h>

#include "app/commands/registry.hpp"

namespace orv::commands {
namespace {

TEST(RemoteUrlPattern, WidenedFromTheOrigin) {
  auto p = UrlPattern::from_origin("https://chat.example.com");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->protocol, "https");
  EXPECT_EQ(p->username, "*");
  EXPECT_EQ(p->password, "*");
  EXPECT_EQ(p->hostname, "chat.example.com");
  EXPECT_EQ(p->port, "");
  EXPECT_EQ(p->pathname, "*");
  EXPECT_EQ(p->search, "*");
  EXPECT_EQ(p->hash, "*");
  auto with_slash = UrlPattern::from_origin("https://chat.example.com/");
  ASSERT_TRUE(with_slash.has_value());
  EXPECT_EQ(with_slash->pathname, "*");
  auto with_path = UrlPattern::from_origin("https://chat.example.com/app");
  ASSERT_TRUE(with_path.has_value());
  EXPECT_EQ(with_path->pathname, "/app");
  EXPECT_FALSE(UrlPattern::from_origin("not an origin").has_value());
}

TEST(LabelPatterns, Globs) {
  EXPECT_TRUE(label_matches("main", "main"));
  EXPECT_FALSE(label_matches("main", "main2"));
  EXPECT_FALSE(label_matches("main", "mai"));
  EXPECT_FALSE(label_matches("main", ""));
  EXPECT_TRUE(label_matches("*", ""));
  EXPECT_TRUE(label_matches("m*n", "main"));
  EXPECT_TRUE(label_matches("ma?n", "main"));
  EXPECT_FALSE(label_matches("ma?n", "maiin"));
  EXPECT_TRUE(label_matches("*-panel-*", "a-panel-b"));
}

struct AdmissionCase {
  std::string_view what;
  std::string_view command;
  std::string_view window;
  std::string_view webview;
  std::optional<std::string> url;
  bool admitted;
};

TEST(Admission, Table) {
  auto authority = Authority::for_chat_origin("https://chat.example.com");
  ASSERT_TRUE(authority.has_value());
  const AdmissionCase cases[] = {
      {"chat site, deep path, query and fragment", "window_frame", "main", "main", "https://chat.example.com/c/42/x?y=1#z", true},
      {"chat site root", "probe_provider", "main", "main", "https://chat.example.com", true},
      {"explicit default port", "window_frame", "main", "main", "https://chat.example.com:443/", true},
      {"user info is left to the gate", "window_frame", "main", "main", "https://u:p@chat.example.com/", true},
      {"panel inside main on the chat site is left to the gate", "window_frame", "main", "browser", "https://chat.example.com/", true},
      {"plain http", "window_frame", "main", "main", "http://chat.example.com/", false},
      {"another port", "window_frame", "main", "main", "https://chat.example.com:8443/", false},
      {"sub-domain", "window_frame", "main", "main", "https://www.chat.example.com/", false},
      {"another host", "window_frame", "main", "main", "https://example.org/", false},
      {"update-required page", "window_frame", "main", "main", "orvesta-offline://localhost/update-required?s=1", false},
      {"offline page", "window_frame", "main", "main", "orvesta-offline://localhost/retry", false},
      {"local page in its http form", "window_frame", "main", "main", "http://orvesta-offline.localhost/retry", false},
      {"panel inside main on another origin", "window_frame", "main", "browser", "https://example.org/", false},
      {"another window", "window_frame", "settings", "settings", "https://chat.example.com/", false},
      {"no committed address", "window_frame", "main", "main", std::nullopt, false},
      {"about:blank", "window_frame", "main", "main", "about:blank", false},
      {"framework event command", "plugin:event|listen", "main", "main", "https://chat.example.com/", false},
      {"framework window command", "plugin:window|set_title", "main", "main", "https://chat.example.com/", false},
      {"opener plugin", "plugin:opener|open_url", "main", "main", "https://chat.example.com/", false},
      {"core command", "core:app:default", "main", "main", "https://chat.example.com/", false},
      {"unknown name of a registry length", "window_framez", "main", "main", "https://chat.example.com/", false},
      {"unknown name", "eval", "main", "main", "https://chat.example.com/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(authority->admits(c.command, c.window, c.webview, c.url), c.admitted) << c.what;
  }
}

TEST(Admission, EveryCommandFromTheChatSiteInMain) {
  auto authority = Authority::for_chat_origin("https://chat.example.com");
  ASSERT_TRUE(authority.has_value());
  const std::optional<std::string> chat = "https://chat.example.com/x";
  const std::optional<std::string> other = "https://example.org/x";
  for (const auto& spec : command_table()) {
    EXPECT_TRUE(authority->admits(spec.name, "main", "main", chat)) << spec.name;
    EXPECT_FALSE(authority->admits(spec.name, "main", "main", other)) << spec.name;
    EXPECT_FALSE(authority->admits(spec.name, "other", "other", chat)) << spec.name;
  }
}

TEST(Admission, DenyPermissionsAreGrantedToNobody) {
  // A capability that names a deny- permission grants nothing for it.
  const auto permissions = app_permissions();
  Capability cap = chat_origin_capability("https://chat.example.com");
  cap.permissions = {"deny-window-frame"};
  const Capability caps[] = {cap};
  auto authority = Authority::build(permissions, caps);
  ASSERT_TRUE(authority.has_value());
  EXPECT_TRUE(authority->grants().empty());
  EXPECT_FALSE(authority->admits("window_frame", "main", "main", std::optional<std::string>("https://chat.example.com/")));
  cap.permissions = {"allow-no-such-command"};
  const Capability broken[] = {cap};
  EXPECT_FALSE(Authority::build(permissions, broken).has_value());
}

}  // namespace
}  // namespace orv::commands
