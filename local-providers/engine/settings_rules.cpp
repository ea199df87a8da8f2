/*
 * Decides whether a model id, a display name, a server address or a numbered value is acceptable,
 * from its text alone. Names and addresses go through the same steps: UTF-8 validity first, then
 * trimming, then the limits. Those two checks return the cleaned text, and that is the form a
 * caller should keep. A failed check gives one fixed message for its rule and does not say which
 * part was wrong.
 */
#include "local-providers/engine/settings_rules.hpp"

#include <algorithm>
#include <cstdint>

#include "local-providers/core/utf8.hpp"
#include "local-providers/url/url.hpp"

namespace orv {
namespace {

constexpr std::string_view model_id_message = "the model id is not a plain model name";
constexpr std::string_view name_message = "a name takes 1 to 48 characters";
constexpr std::string_view server_address_message =
    "a server address is https://... or http://127.0.0.1:<port>/... without a password";

constexpr std::size_t max_model_id_bytes = 128;
constexpr std::size_t max_name_characters = 48;
constexpr std::size_t max_server_address_bytes = 512;

bool is_ascii_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_control(char32_t c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Decodes one scalar value of valid UTF-8 at `text[i]` and advances `i`.
char32_t next_scalar(std::string_view text, std::size_t& i) noexcept {
  auto byte = static_cast<unsigned char>(text[i++]);
  if (byte < 0x80) return byte;
  // The lead byte tells how many bytes follow, and the shifted mask keeps just its payload bits.
  // For E2 82 AC, extra is 2 and the mask 0x0F leaves 2; the two rounds then give 130 and 8364,
  // which is U+20AC.
  int extra = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : 1;
  char32_t value = byte & (0x3F >> extra);
  for (; extra > 0 && i < text.size(); --extra) value = (value << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
  return value;
}

bool is_loopback_url(const url::Url& parsed) {
  if (parsed.scheme() != "http" || parsed.has_credentials()) return false;
  auto host = parsed.hostname();
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

}  // namespace

Result<void> check_model_id(std::string_view text) {
  // The empty test has to come first, because front() on an empty view is undefined.
  bool ok = !text.empty() && text.size() <= max_model_id_bytes && is_ascii_alnum(text.front()) &&
            std::ranges::all_of(text, [](char c) { return is_ascii_alnum(c) || std::string_view("._:/@+-").contains(c); });
  if (!ok) return fail(EngineErrorKind::InvalidRequest, model_id_message);
  return {};
}

Result<std::string> check_name(std::string_view text) {
  if (!utf8::is_valid(text)) return fail(EngineErrorKind::InvalidRequest, name_message);
  auto name = utf8::trim_white_space(text);
  std::size_t count = 0;
  // Counts scalar values and not bytes, so 48 two-byte letters still fit, while a combining mark
  // counts as a character of its own.
  for (std::size_t i = 0; i < name.size();) {
    if (is_control(next_scalar(name, i))) return fail(EngineErrorKind::InvalidRequest, name_message);
    ++count;
  }
  if (count == 0 || count > max_name_characters) return fail(EngineErrorKind::InvalidRequest, name_message);
  return std::string(name);
}

Result<std::string> check_server_address(std::string_view text) {
  auto refuse = [] { return fail(EngineErrorKind::InvalidRequest, server_address_message); };
  if (!utf8::is_valid(text)) return refuse();
  auto trimmed = utf8::trim_white_space(text);
  if (trimmed.size() > max_server_address_bytes) return refuse();
  auto parsed = url::parse(trimmed);
  if (!parsed) return refuse();
  bool https_with_host = parsed->scheme() == "https" && !parsed->hostname().empty();
  if (!https_with_host && !is_loopback_url(*parsed)) return refuse();
  // Credentials are tested again here because is_loopback_url looks for them only on http
  // addresses.
  if (parsed->has_credentials() || parsed->query() || parsed->fragment()) return refuse();
  auto normal = parsed->href();
  while (!normal.empty() && normal.back() == '/') normal.pop_back();
  // Percent-encoding can make the normal form longer than the typed text; it
  // is bounded as well, so that a saved address passes this check again.
  if (normal.size() > max_server_address_bytes) return refuse();
  return normal;
}

bool is_loopback_http_url(std::string_view text) {
  auto parsed = url::parse(text);
  return parsed && is_loopback_url(*parsed);
}

bool passes_number_rule(std::string_view text, std::string_view prefix) noexcept {
  if (!text.starts_with(prefix) || text.size() == prefix.size()) return false;
  auto rest = text.substr(prefix.size());
  if (rest.front() == '0') return false;
  if (rest.front() == '+') rest.remove_prefix(1);
  // A lone "+" would otherwise skip the loop and pass as a number.
  if (rest.empty()) return false;
  std::uint32_t value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit means value is at most 655359 when it is refused, so a long run of
    // digits cannot overflow 32 bits.
    if (value > 0xFFFF) return false;
  }
  return true;
}

}  // namespace orv
