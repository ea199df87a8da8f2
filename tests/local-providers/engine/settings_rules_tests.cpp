#include "local-providers/engine/settings_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orv {
namespace {

TEST(CheckModelId, AcceptsPlainNamesUpTo128Bytes) {
  struct Case {
    std::string id;
    bool ok;
  };
  const Case cases[] = {
      {"gpt-5.5", true},
      {"org/model:tag@v2+q_1", true},
      {"Z", true},
      {"7b", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"-x", false},
      {".hidden", false},
      {"gpt 5", false},
      {"gpt\t5", false},
      {" gpt", false},  // nothing is trimmed
      {"mod\xC3\xA8le", false},
      {"a;b", false},
  };
  for (const auto& c : cases) {
    auto result = check_model_id(c.id);
    EXPECT_EQ(result.has_value(), c.ok) << c.id;
    if (!result) {
      EXPECT_EQ(result.error().kind, EngineErrorKind::InvalidRequest);
      EXPECT_EQ(result.error().message, "the model id is not a plain model name");
    }
  }
}

TEST(CheckName, TrimsWhiteSpaceAndCountsCharacters) {
  std::string e_acute_48;
  for (int i = 0; i < 48; ++i) e_acute_48 += "\xC3\xA9";
  struct Case {
    std::string text;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"  Work  ", "Work"},
      {"\xC2\xA0Work\xE3\x80\x80", "Work"},  // no-break space and ideographic space
      {"Home lab", "Home lab"},
      {e_acute_48, e_acute_48},               // 48 characters, 96 bytes
      {e_acute_48 + "x", std::nullopt},
      {std::string(49, 'n'), std::nullopt},
      {"", std::nullopt},
      {" \t\n", std::nullopt},
      {"a\tb", std::nullopt},
      {"a\x7F" "b", std::nullopt},
      {"a\xC2\x9F" "b", std::nullopt},        // U+009F
      {"bad\xFF", std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = check_name(c.text);
    ASSERT_EQ(result.has_value(), c.name.has_value()) << c.text;
    if (result) {
      EXPECT_EQ(*result, *c.name);
    } else {
      EXPECT_EQ(result.error().message, "a name takes 1 to 48 characters");
    }
  }
}

TEST(CheckServerAddress, GivesTheNormalForm) {
  const std::string long_path = "https://api.example.com/" + std::string(512 - 24, 'p');
  ASSERT_EQ(long_path.size(), 512u);
  // Each '"' in a path becomes "%22": short typed texts whose normal form
  // is exactly 512 bytes, and one byte more.
  const std::string quoted = "https://api.example.com/" + std::string(162, '"');
  const std::string quoted_normal = "https://api.example.com/" + [] {
    std::string out;
    for (int i = 0; i < 162; ++i) out += "%22";
    return out;
  }();
  ASSERT_EQ(quoted_normal.size() + 2, 512u);
  struct Case {
    std::string text;
    std::optional<std::string> normal;
  };
  const Case cases[] = {
      {"https://api.example.com/v1/", "https://api.example.com/v1"},
      {"  https://API.Example.COM  ", "https://api.example.com"},
      {"https://api.example.com:443/v1", "https://api.example.com/v1"},
      {"https://api.example.com:8443/v1///", "https://api.example.com:8443/v1"},
      {"http://127.0.0.1:8000/v1", "http://127.0.0.1:8000/v1"},
      {"http://LocalHost:1234", "http://localhost:1234"},
      {"http://[::1]:8080/v1", "http://[::1]:8080/v1"},
      {"http://0x7f.1:8000/v1", "http://127.0.0.1:8000/v1"},
      {long_path, long_path},
      {long_path + "q", std::nullopt},
      {quoted + "pp", quoted_normal + "pp"},
      {quoted + "ppp", std::nullopt},
      {"http://api.example.com/v1", std::nullopt},
      {"http://127.0.0.2:8000", std::nullopt},
      {"https://user:pw@api.example.com", std::nullopt},
      {"https://user@api.example.com", std::nullopt},
      {"http://user@127.0.0.1:8000", std::nullopt},
      {"https://api.example.com/v1?", std::nullopt},
      {"https://api.example.com/v1#", std::nullopt},
      {"https://api.example.com/v1?x=1", std::nullopt},
      {"ftp://api.example.com", std::nullopt},
      {"api.example.com", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = check_server_address(c.text);
    ASSERT_EQ(result.has_value(), c.normal.has_value()) << c.text;
    if (result) {
      EXPECT_EQ(*result, *c.normal);
    } else {
      EXPECT_EQ(result.error().kind, EngineErrorKind::InvalidRequest);
      EXPECT_EQ(result.error().message,
                "a server address is https://... or http://127.0.0.1:<port>/... without a password");
    }
  }
}

TEST(IsLoopbackHttpUrl, SeesTheParsersHost) {
  struct Case {
    const char* text;
    bool loopback;
  };
  const Case cases[] = {
      {"http://localhost:11434/v1", true},
      {"http://LOCALHOST/x?y#z", true},
      {"http://127.1:1234", true},
      {"http://2130706433/", true},
      {"http://[0:0::1]:1", true},
      {"http://[::1]:1234/v1", true},
      {"https://127.0.0.1:1234", false},
      {"http://u@127.0.0.1", false},
      {"http://:p@127.0.0.1", false},
      {"http://127.0.0.2", false},
      {"http://localhost.:1", false},
      {"http://localhost.example", false},
      {"ws://localhost", false},
      {"localhost:1234", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_http_url(c.text), c.loopback) << c.text;
}

TEST(NumberRule, OneTo65535WithoutLeadingZero) {
  struct Case {
    const char* text;
    const char* prefix;
    bool ok;
  };
  const Case cases[] = {
      {"custom:1", "custom:", true},
      {"custom:65535", "custom:", true},
      {"custom:+7", "custom:", true},
      {"codex@7", "codex@", true},
      {"byok:openai@2", "byok:openai@", true},
      {"custom:0", "custom:", false},
      {"custom:01", "custom:", false},
      {"custom:65536", "custom:", false},
      {"custom:99999999999999999999", "custom:", false},
      {"custom:", "custom:", false},
      {"custom:+", "custom:", false},
      {"custom:-", "custom:", false},
      {"custom:-7", "custom:", false},
      {"custom:++7", "custom:", false},
      {"custom:1a", "custom:", false},
      {"custom: 1", "custom:", false},
      {"Custom:1", "custom:", false},
      {"codex@1", "claude@", false},
  };
  for (const auto& c : cases) EXPECT_EQ(passes_number_rule(c.text, c.prefix), c.ok) << c.text;
}

}  // namespace
}  // namespace orv
