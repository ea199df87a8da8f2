/*
 * Sorts a provider failure into an error kind by searching its lower-cased text for fixed phrases
 * and combining that with the HTTP status.
 */
#include "local-providers/http/classify.hpp"

#include <array>
#include <string>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace orv {
namespace {

// Phrases in both tables must be written in lower case, because they are searched for in lowered
// text; one with a capital would never match.
constexpr std::array<std::string_view, 13> usage_phrases = {
    "usage limit",         "usage_limit",       "usagelimitexceeded", "rate limit",           "rate_limit",
    "quota",               "limit reached",     "hit your limit",     "resource_exhausted",   "too many requests",
    "insufficient credits", "insufficient_quota", "out of credits",
};

constexpr std::array<std::string_view, 10> auth_phrases = {
    "not logged in", "log in",          "login required",  "please run", "unauthorized",
    "authentication", "invalid api key", "invalid_api_key", "sign in",    "auth required",
};

// Full Unicode lower-casing (so that, say, U+212A KELVIN SIGN reads as "k");
// pure ASCII takes the quick path.
std::string lower(std::string_view text) {
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  std::string out;
  if (ascii) {
    out.reserve(text.size());
    for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return out;
  }
  // The root locale keeps the lowering independent of the user's language settings.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

template <std::size_t N>
bool contains_any(const std::string& text, const std::array<std::string_view, N>& phrases) {
  for (auto phrase : phrases) {
    // Matches anywhere, even inside a word: "quota" is found in "quotas".
    if (text.find(phrase) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// The order decides mixed cases: status 401 with "rate limit" in the text gives UsageLimit, and
// status 503 with "please run" gives AuthRequired. Without a status only the phrases count, and a
// text without any gives Protocol.
EngineErrorKind classify_failure(std::string_view text, std::optional<std::uint16_t> status) {
  const std::string lowered = lower(text);
  if (status && (*status == 402 || *status == 429)) return EngineErrorKind::UsageLimit;
  if (contains_any(lowered, usage_phrases)) return EngineErrorKind::UsageLimit;
  if (status && (*status == 401 || *status == 403)) return EngineErrorKind::AuthRequired;
  if (contains_any(lowered, auth_phrases)) return EngineErrorKind::AuthRequired;
  if (status && *status >= 500) return EngineErrorKind::Unavailable;
  return EngineErrorKind::Protocol;
}

}  // namespace orv
