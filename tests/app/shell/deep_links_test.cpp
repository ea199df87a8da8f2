// Links of the application's own scheme and what a later start hands over.
#include "app/shell/deep_links.hpp"

#include <gtest/gtest.h>

namespace orv::shell {
namespace {

// Checks how links of the orvesta scheme turn into pages of the chat site, and which link a start
// hands over. The mapping tests feed link texts through one helper, which parses them and gives
// the resulting address as text; the other tests call own_scheme_link_url, link_of_arguments and
// first_link_target directly. The tests share nothing but the chat origin below.
constexpr std::string_view kChat = "https://chat.example.com";

// Folds the three outcomes into one string, so that a table row can name any of them: text that
// does not parse, a URL without a target, or the address of the target.
std::string opened_by(const std::string& link) {
  auto parsed = url::parse(link);
  if (!parsed) return "(not a url)";
  auto target = own_scheme_link_url(*parsed, kChat);
  return target ? target->href() : "(none)";
}

TEST(OwnSchemeLink, MapsRoutesAndSendsTheRestToTheRoot) {
  const std::string root = "https://chat.example.com/";
  struct Case {
    std::string link;
    std::string opened;
  };
  // An own-scheme link opens the root when its route, host, port or user part does not fit, while
  // a URL of another scheme gives nothing. Routes differ in depth: chat takes one more segment, so
  // chat/abc/def falls back, and library takes several. The query is kept and the fragment
  // dropped. The two long rows sit on the length limit: the text before the q's has 24 characters,
  // so 2048 - 24 of them make a link of 2048, which passes, and one more makes 2049, which opens
  // the root.
  const std::vector<Case> cases = {
      {"orvesta://chat/settings?tab=keys", "https://chat.example.com/settings?tab=keys"},
      {"orvesta://chat/chat/abc", "https://chat.example.com/chat/abc"},
      {"orvesta://chat/chat", "https://chat.example.com/chat"},
      {"orvesta://chat/chat/abc/def", root},
      {"orvesta://chat/library/a/b/c", "https://chat.example.com/library/a/b/c"},
      {"orvesta://chat/library", "https://chat.example.com/library"},
      {"orvesta://chat/catalog", "https://chat.example.com/catalog"},
      {"orvesta://chat/knowledge/join", "https://chat.example.com/knowledge/join"},
      {"orvesta://chat/knowledge/x/y", root},
      {"orvesta://chat/s/share-1?x=1&y=2", "https://chat.example.com/s/share-1?x=1&y=2"},
      {"orvesta://chat/skills/catalog", "https://chat.example.com/skills/catalog"},
      {"orvesta://chat/team-terms", "https://chat.example.com/team-terms"},
      {"orvesta://chat/unknown", root},
      {"orvesta://chat/Settings", root},
      {"orvesta://chat/settings/", root},
      {"orvesta://chat//settings", root},
      {"orvesta://chat/chat/a%20b", root},
      {"orvesta://chat/chat/a b", root},
      {"orvesta://chat/chat/a\\b", root},
      // The URL parser resolves dot segments before the link is looked at.
      {"orvesta://chat/chat/./x", "https://chat.example.com/chat/x"},
      {"orvesta://chat/./settings", "https://chat.example.com/settings"},
      {"orvesta://chat/chat/..", root},
      {"orvesta://chat/chat/%2e%2e/settings", "https://chat.example.com/settings"},
      {"orvesta://other/settings", root},
      {"orvesta://chat:8080/settings", root},
      {"orvesta://user@chat/settings", root},
      {"orvesta://user:pw@chat/settings", root},
      {"orvesta://chat", root},
      {"orvesta://chat/", root},
      {"orvesta://chat/?q=1", "https://chat.example.com/?q=1"},
      {"orvesta:chat/settings", root},
      {"orvesta://chat/settings#frag", "https://chat.example.com/settings"},
      {"orvesta://chat/settings?tab=keys#frag", "https://chat.example.com/settings?tab=keys"},
      {"orvesta://chat/settings?a='b'", "https://chat.example.com/settings?a=%27b%27"},
      {"orvesta://chat/settings?" + std::string(2048 - 24, 'q'), "https://chat.example.com/settings?" + std::string(2048 - 24, 'q')},
      {"orvesta://chat/settings?" + std::string(2048 - 23, 'q'), root},
      {"https://chat.example.com/settings", "(none)"},
      {"mailto:a@b", "(none)"},
  };
  for (const auto& c : cases) EXPECT_EQ(opened_by(c.link), c.opened) << c.link;
}

// The route is appended to both addresses, so a named route that fell back to the root would show
// up as a missing path.
TEST(OwnSchemeLink, EveryRouteOpens) {
  for (const char* route :
       {"", "account", "balance", "catalog/x/y", "chat", "chat/1", "company", "data-protection", "discover", "discover/1",
        "join", "kit", "knowledge", "knowledge/1", "knowledge/join", "library/a", "preferences", "pricing", "privacy", "s/1",
        "settings", "signin", "skills", "skills/1", "skills/catalog", "subscriptions", "support", "team-terms", "terms"}) {
    EXPECT_EQ(opened_by(std::string("orvesta://chat/") + route), std::string("https://chat.example.com/") + route) << route;
  }
}

TEST(OwnSchemeLink, AChatOriginThatDoesNotParseGivesNothing) {
  auto link = url::parse("orvesta://chat/settings");
  ASSERT_TRUE(link);
  // The link itself is good, so the empty result comes from the origin alone.
  EXPECT_EQ(own_scheme_link_url(*link, "not a url"), std::nullopt);
}

TEST(DeepLinks, OnlyOneOwnLinkArgumentIsALink) {
  EXPECT_EQ(link_of_arguments({"/usr/bin/app", "orvesta://chat/chat/abc"}), "orvesta://chat/chat/abc");
  EXPECT_EQ(link_of_arguments({"/usr/bin/app"}), std::nullopt);
  // Two links in one command line give none, not the first of them.
  EXPECT_EQ(link_of_arguments({"/usr/bin/app", "orvesta://chat/a", "orvesta://chat/b"}), std::nullopt);
  EXPECT_EQ(link_of_arguments({"/usr/bin/app", "https://chat.example.com/"}), std::nullopt);
  EXPECT_EQ(link_of_arguments({"/usr/bin/app", "--flag"}), std::nullopt);
}

TEST(DeepLinks, TheFirstOwnLinkWins) {
  // The foreign URL and the unparsable text are passed over; pricing then wins over terms by its
  // place in the list.
  auto target = first_link_target({"https://example.org/", "not a url", "orvesta://chat/pricing", "orvesta://chat/terms"}, kChat);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->href(), "https://chat.example.com/pricing");
  EXPECT_EQ(first_link_target({"https://example.org/"}, kChat), std::nullopt);
}

}  // namespace
}  // namespace orv::shell
