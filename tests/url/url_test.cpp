// The parser's own interface: host kinds and addresses, ports, origins,
// error values, and inputs that are not valid UTF-8.
#include "local-providers/url/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using orv::url::HostKind;
using orv::url::ParseError;
using orv::url::parse;

TEST(Url, TellsHostKindsApart) {
  struct Row {
    const char* input;
    HostKind kind;
    const char* hostname;
  };
  const Row rows[] = {
      {"https://Chat.Example./x", HostKind::Domain, "chat.example."},
      {"https://b\xC3\xBC" "cher.example/", HostKind::Domain, "xn--bcher-kva.example"},
      {"http://0x7f.1/", HostKind::Ipv4, "127.0.0.1"},
      {"http://2130706433/", HostKind::Ipv4, "127.0.0.1"},
      {"http://0177.0.0.1/", HostKind::Ipv4, "127.0.0.1"},
      {"http://127.1/", HostKind::Ipv4, "127.0.0.1"},
      {"http://[0:0::1]/", HostKind::Ipv6, "[::1]"},
      {"http://[::ffff:1.2.3.4]/", HostKind::Ipv6, "[::ffff:102:304]"},
      {"socks5://Proxy.Example:1080", HostKind::Opaque, "Proxy.Example"},
      {"orvesta://chat/c/1", HostKind::Opaque, "chat"},
      {"socks5://[::1]:1080", HostKind::Ipv6, "[::1]"},
      {"file:///etc/hosts", HostKind::Empty, ""},
      {"file://localhost/etc/hosts", HostKind::Empty, ""},
      {"sc:///x", HostKind::Empty, ""},
      {"about:blank", HostKind::None, ""},
      {"blob:https://chat.example/1", HostKind::None, ""},
  };
  for (const auto& row : rows) {
    const auto url = parse(row.input);
    ASSERT_TRUE(url) << row.input;
    EXPECT_EQ(url->host_kind(), row.kind) << row.input;
    EXPECT_EQ(url->hostname(), row.hostname) << row.input;
    EXPECT_EQ(url->has_host(), row.kind != HostKind::None) << row.input;
  }
}

TEST(Url, GivesTheAddressOfAnIpHost) {
  EXPECT_EQ(parse("http://0x7f.1/")->ipv4(), 0x7F000001u);
  EXPECT_EQ(parse("http://example/")->ipv4(), std::nullopt);
  const auto v6 = parse("http://[2001:db8::ffff:1.2.3.4]/")->ipv6();
  ASSERT_TRUE(v6);
  EXPECT_EQ(*v6, (orv::url::Ipv6Address{0x2001, 0xdb8, 0, 0, 0, 0xffff, 0x0102, 0x0304}));
  EXPECT_EQ(parse("http://1.2.3.4/")->ipv6(), std::nullopt);
}

TEST(Url, DropsTheDefaultPortAndKnowsIt) {
  struct Row {
    const char* input;
    std::optional<std::uint16_t> written;
    std::optional<std::uint16_t> effective;
    const char* href;
  };
  const Row rows[] = {
      {"https://h:443/", std::nullopt, 443, "https://h/"},
      {"https://h:0443/", std::nullopt, 443, "https://h/"},
      {"https://h:8443/", 8443, 8443, "https://h:8443/"},
      {"http://h/", std::nullopt, 80, "http://h/"},
      {"http://h:443/", 443, 443, "http://h:443/"},
      {"ws://h:80/", std::nullopt, 80, "ws://h/"},
      {"wss://h/", std::nullopt, 443, "wss://h/"},
      {"socks5://h:1080", 1080, 1080, "socks5://h:1080"},
      {"socks5h://h", std::nullopt, std::nullopt, "socks5h://h"},
      {"http://h:0/", 0, 0, "http://h:0/"},
      {"http://h:65535/", 65535, 65535, "http://h:65535/"},
  };
  for (const auto& row : rows) {
    const auto url = parse(row.input);
    ASSERT_TRUE(url) << row.input;
    EXPECT_EQ(url->port_number(), row.written) << row.input;
    EXPECT_EQ(url->port_or_default(), row.effective) << row.input;
    EXPECT_EQ(url->href(), row.href);
  }
  EXPECT_EQ(parse("http://h:65536/").error(), ParseError::InvalidPort);
  EXPECT_EQ(parse("http://h:99999999999999999999/").error(), ParseError::InvalidPort);
  EXPECT_EQ(parse("http://h:8a/").error(), ParseError::InvalidPort);
}

TEST(Url, SerialisesOrigins) {
  struct Row {
    const char* input;
    const char* origin;
  };
  const Row rows[] = {
      {"https://user:pw@Chat.Example:443/a?b#c", "https://chat.example"},
      {"http://127.1:8080/", "http://127.0.0.1:8080"},
      {"wss://[::1]:9/", "wss://[::1]:9"},
      {"blob:https://chat.example:8443/uuid", "https://chat.example:8443"},
      {"blob:file:///x", "null"},
      {"blob:nonsense", "null"},
      {"file:///x", "null"},
      {"orvesta-offline://localhost/retry", "null"},
      {"about:blank", "null"},
  };
  for (const auto& row : rows) {
    const auto url = parse(row.input);
    ASSERT_TRUE(url) << row.input;
    EXPECT_EQ(url->origin(), row.origin) << row.input;
    EXPECT_EQ(orv::url::serialize_origin(*url), row.origin) << row.input;
  }
}

TEST(Url, ReportsWhyATextIsNotAUrl) {
  struct Row {
    const char* input;
    ParseError error;
  };
  const Row rows[] = {
      {"no scheme", ParseError::MissingScheme},
      {"", ParseError::MissingScheme},
      {"https://", ParseError::HostMissing},
      {"http://user@/x", ParseError::HostMissing},
      {"http://a b/", ParseError::InvalidHost},
      {"http://a%00b/", ParseError::InvalidHost},
      {"sc://a^b/", ParseError::InvalidHost},
      {"http://1.2.3.256/", ParseError::InvalidIpv4},
      {"http://0x100000000/", ParseError::InvalidIpv4},
      {"http://1.2.3.4.5/", ParseError::InvalidIpv4},
      {"http://[1::2::3]/", ParseError::InvalidIpv6},
      {"http://[::1/", ParseError::InvalidIpv6},
      {"http://a\xE2\x80\x8D" "b.example/", ParseError::InvalidDomain},
      {"http://h:1x/", ParseError::InvalidPort},
  };
  for (const auto& row : rows) {
    const auto url = parse(row.input);
    ASSERT_FALSE(url) << row.input << " parsed as " << url->href();
    EXPECT_EQ(url.error(), row.error) << row.input << ": " << orv::url::error_text(url.error());
  }
}

TEST(Url, ReadsInvalidUtf8AsReplacementCharacters) {
  // A lone continuation byte and a cut-off sequence, in the path and the
  // host: U+FFFD is percent-encoded in the path and refused in a domain.
  const auto url = parse("https://h/a\x80z\xE2\x82");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->pathname(), "/a%EF%BF%BDz%EF%BF%BD");
  EXPECT_EQ(parse("https://a\xFF.example/").error(), ParseError::InvalidDomain);
  EXPECT_EQ(parse("https://a%FF.example/").error(), ParseError::InvalidDomain);
}

TEST(Url, ResolvesAgainstABase) {
  const auto base = parse("https://chat.example/c/1?x#y");
  ASSERT_TRUE(base);
  struct Row {
    const char* input;
    const char* href;
  };
  const Row rows[] = {
      {"", "https://chat.example/c/1?x"},
      {"2", "https://chat.example/c/2"},
      {"../d", "https://chat.example/d"},
      {"../../../d", "https://chat.example/d"},
      {"?z", "https://chat.example/c/1?z"},
      {"#z", "https://chat.example/c/1?x#z"},
      {"//other/p", "https://other/p"},
      {"\\\\other\\p", "https://other/p"},
      {"https:rel", "https://chat.example/c/rel"},
      {"orvesta://chat/x", "orvesta://chat/x"},
  };
  for (const auto& row : rows) {
    const auto url = parse(row.input, &*base);
    ASSERT_TRUE(url) << row.input;
    EXPECT_EQ(url->href(), row.href) << row.input;
  }
  EXPECT_EQ(parse("x", "about:blank").error(), ParseError::MissingScheme);
  EXPECT_EQ(parse("#x", "about:blank")->href(), "about:blank#x");
  EXPECT_EQ(parse("x", "not a base").error(), ParseError::MissingScheme);
}

TEST(Url, KeepsAnEmptyQueryAndFragmentApartFromNone) {
  const auto none = parse("https://h/p");
  const auto empty = parse("https://h/p?#");
  ASSERT_TRUE(none && empty);
  EXPECT_EQ(none->query(), std::nullopt);
  EXPECT_EQ(none->fragment(), std::nullopt);
  EXPECT_EQ(empty->query(), "");
  EXPECT_EQ(empty->fragment(), "");
  EXPECT_EQ(empty->search(), "");
  EXPECT_EQ(empty->hash(), "");
  EXPECT_EQ(empty->href(), "https://h/p?#");
}

TEST(Url, SplitsAHierarchicalPathAndKeepsAnOpaqueOneWhole) {
  const auto tree = parse("https://h/a/b/../c/");
  ASSERT_TRUE(tree);
  EXPECT_FALSE(tree->has_opaque_path());
  EXPECT_EQ(std::vector<std::string>(tree->path_segments().begin(), tree->path_segments().end()),
            (std::vector<std::string>{"a", "c", ""}));
  const auto opaque = parse("mailto:Someone@Example.com");
  ASSERT_TRUE(opaque);
  EXPECT_TRUE(opaque->has_opaque_path());
  EXPECT_TRUE(opaque->path_segments().empty());
  EXPECT_EQ(opaque->pathname(), "Someone@Example.com");
}

TEST(Url, KnowsTheSpecialSchemes) {
  for (const char* scheme : {"http", "https", "ws", "wss", "file", "ftp"}) {
    EXPECT_TRUE(orv::url::is_special_scheme(scheme)) << scheme;
  }
  for (const char* scheme : {"socks5", "socks5h", "blob", "about", "orvesta", "HTTP", ""}) {
    EXPECT_FALSE(orv::url::is_special_scheme(scheme)) << scheme;
  }
  EXPECT_TRUE(parse("HTTPS://h")->is_special());
  EXPECT_FALSE(parse("socks5://h:1")->is_special());
}

TEST(Url, ConvertsDomainsToAscii) {
  struct Row {
    const char* input;
    std::optional<std::string> output;
  };
  const Row rows[] = {
      {"EXAMPLE.com", "example.com"},
      {"fa\xC3\x9F.de", "xn--fa-hia.de"},                   // non-transitional: ß stays
      {"\xE2\x98\x83.net", "xn--n3h.net"},                   // a symbol IDNA2008 would refuse
      {"-x.\xC3\x9F", "-x.xn--zca"},                         // no hyphen rules
      {"a\xE3\x80\x82" "b", "a.b"},                          // ideographic full stop
      {"xn--ls8h=", "xn--ls8h="},                            // ASCII is only lower-cased
      {"a\xE2\x80\x8D" "b", std::nullopt},                   // a joiner out of context
      {"a%b", std::nullopt},                                 // forbidden domain code point
      {"\xD7\x90" "1.com", "xn--1-zhc.com"},                 // bidi label ending in a digit
      {"\xD8\xA7\xD9\xA1\xDB\xB1.eg", std::nullopt},           // Arabic-Indic and European digits mixed
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    const auto got = orv::url::domain_to_ascii(row.input);
    if (row.output) {
      ASSERT_TRUE(got) << row.input;
      EXPECT_EQ(*got, *row.output) << row.input;
    } else {
      EXPECT_FALSE(got) << row.input << " gave " << *got;
    }
  }
}

}  // namespace

// Expected addresses are Node's answers to the same setter calls.
TEST(Url, SetsPathAndQueryAsTheUrlInterfaceDoes) {
  struct Case {
    std::string_view start, pathname, search, href;
  };
  const Case cases[] = {
      {"https://chat.example.com/x?y#f", "/settings", "?tab=keys", "https://chat.example.com/settings?tab=keys#f"},
      {"https://h/", "a/b/../c", "a b", "https://h/a/c?a%20b"},
      // A leading "//" stays in the path: the host never changes.
      {"https://h/", "//evil.com/x", "?q='\"#", "https://h//evil.com/x?q=%27%22%23"},
      {"https://h/", R"(\\a\\b)", "?", "https://h//a//b?"},
      {"https://h/", "/a/%2e%2E/b/.", "x#y", "https://h/b/?x%23y"},
      {"https://h/", "/a?b#c", "\xC3\xA9", "https://h/a%3Fb%23c?%C3%A9"},
      {"orvesta://chat/p", "/x/y/", "q='", "orvesta://chat/x/y/?q='"},
      {"orvesta://chat/p", "", "", "orvesta://chat"},
      {"mailto:a@b", "/x", "q", "mailto:a@b?q"},
      {"https://h/", "/a/./", "q\t\n", "https://h/a/?q"},
  };
  for (const auto& c : cases) {
    auto url = parse(c.start);
    ASSERT_TRUE(url.has_value()) << c.start;
    url->set_pathname(c.pathname);
    url->set_search(c.search);
    EXPECT_EQ(url->href(), c.href) << c.start << " " << c.pathname << " " << c.search;
    // The result reads back as the same URL.
    auto again = parse(url->href());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->href(), c.href);
  }
}
