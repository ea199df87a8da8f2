/*
 * Turns failure texts and optional HTTP statuses into error kinds and compares them with a table.
 * Each row goes through classify_failure on its own, with no shared state. Rows that match two
 * rules fix their order: usage phrases win over status 401, and authentication phrases over 503.
 */
#include "local-providers/http/classify.hpp"

#include <gtest/gtest.h>

namespace orv {
namespace {

using K = EngineErrorKind;

struct Case {
  const char* text;
  std::optional<std::uint16_t> status;
  K kind;
};

TEST(ClassifyFailure, StatusAndPhrasesInTheirOrder) {
  // Lower-casing does not strip accents, so "räte limit" matches nothing and falls to Protocol.
  // The Kelvin sign literal is split before "ey" because e would extend the hex escape.
  const Case cases[] = {
      {"", 429, K::UsageLimit},
      {"", 402, K::UsageLimit},
      {"", 401, K::AuthRequired},
      {"", 403, K::AuthRequired},
      {"", 503, K::Unavailable},
      {"", 500, K::Unavailable},
      {"", 404, K::Protocol},
      {"", 301, K::Protocol},
      {"", std::nullopt, K::Protocol},
      // Usage phrases come before the authentication status.
      {"quota exceeded", 401, K::UsageLimit},
      // An authentication phrase comes before a server-error status.
      {"Unauthorized", 503, K::AuthRequired},
      {"PLEASE RUN `codex login`", std::nullopt, K::AuthRequired},
      {"You exceeded your current QUOTA", std::nullopt, K::UsageLimit},
      {"rate limit hit, please log in again", std::nullopt, K::UsageLimit},
      {"Resource_Exhausted", std::nullopt, K::UsageLimit},
      {"you have hit your limit", std::nullopt, K::UsageLimit},
      {"Insufficient_Quota", std::nullopt, K::UsageLimit},
      {"invalid_api_key", std::nullopt, K::AuthRequired},
      {"Please sign in", std::nullopt, K::AuthRequired},
      {"the model crashed", std::nullopt, K::Protocol},
      {"the model crashed", 502, K::Unavailable},
      // Unicode lower-casing: U+212A KELVIN SIGN reads as "k".
      {"invalid api \xE2\x84\xAA" "ey", std::nullopt, K::AuthRequired},
      {"r\xC3\xA4te limit", std::nullopt, K::Protocol},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_failure(c.text, c.status), c.kind)
        << c.text << " status " << (c.status ? std::to_string(*c.status) : "none");
  }
}

}  // namespace
}  // namespace orv
