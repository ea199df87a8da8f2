/*
 * Checks a key's text before it is wrapped as a secret, and finds the saved key for an entry by
 * its id, so each profile has its own.
 */
#include "local-providers/engine/key_store.hpp"

#include <algorithm>

#include "local-providers/core/utf8.hpp"
#include "local-providers/engine/catalogue.hpp"

namespace orv {
namespace {

constexpr std::string_view api_key_message = "the key must be 8 to 512 visible characters";
constexpr std::size_t min_api_key_bytes = 8;
constexpr std::size_t max_api_key_bytes = 512;

}  // namespace

Result<SecretString> check_api_key(std::string_view text) {
  auto refuse = [] { return fail(EngineErrorKind::InvalidRequest, api_key_message); };
  // Must come first, as trimming expects valid UTF-8.
  if (!utf8::is_valid(text)) return refuse();
  auto key = utf8::trim_white_space(text);
  // Bytes beyond ASCII fail whether char is signed or not; an empty key passes here but fails the
  // length test.
  bool visible = std::ranges::all_of(key, [](char c) { return c >= 0x21 && c <= 0x7E; });
  if (key.size() < min_api_key_bytes || key.size() > max_api_key_bytes || !visible) return refuse();
  return SecretString(key);
}

Result<std::optional<SecretString>> provider_api_key(KeyStore& store, const ProviderEntry& entry) {
  if (entry.origin == ProviderOrigin::Server) return store.key_store_read(entry.id);
  if (entry.kind != ProviderKind::ApiKey) return std::optional<SecretString>();
  auto key = store.key_store_read(entry.id);
  // A failed read is passed on unchanged; only a successful read without a key becomes
  // AuthRequired.
  if (key && !*key) return fail(EngineErrorKind::AuthRequired, "no " + entry.title + " key is saved");
  return key;
}

}  // namespace orv
