/*
 * Builds the manifest's address from an endpoint template and turns the JSON answer into a
 * Release. Parsing is strict first; then each object that is read is checked for doubled keys
 * before its members are looked up. The url and signature come from the platform's own entry if
 * there is one, else from the top level.
 */
#include "platform/updater/manifest.hpp"

#include <optional>
#include <set>

#include "local-providers/core/json.hpp"

namespace orv::updater {
namespace {

// The search goes on behind the inserted text, so a `to` that contains `from` is not expanded
// again. `from` must not be empty, or the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The members of an object with no doubled key, or none.
const json::Object* unique_members(const json::Value& value) {
  const json::Object* members = value.as_object();
  if (members == nullptr) return nullptr;
  std::set<std::string_view> seen;
  for (const auto& m : *members) {
    if (!seen.insert(m.key).second) return nullptr;
  }
  return members;
}

// The result points into the parsed tree and is valid only as long as that is.
const json::Value* member(const json::Object& members, std::string_view key) {
  for (const auto& m : members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// A missing member and one that is not a string both give none; an empty string is returned, so
// callers test for it.
std::optional<std::string> text_member(const json::Object& members, std::string_view key) {
  const json::Value* value = member(members, key);
  if (value == nullptr || value->as_string() == nullptr) return std::nullopt;
  return *value->as_string();
}

}  // namespace

std::string manifest_address(std::string_view endpoint, std::string_view target, std::string_view arch) {
  return replace_all(replace_all(std::string(endpoint), "{{target}}", target), "{{arch}}", arch);
}

Result<Release> parse_manifest(std::string_view body, std::string_view platform_key) {
  auto malformed = [] { return fail(EngineErrorKind::Unavailable, kMalformedManifest); };
  auto tree = json::parse_strict(body);
  if (!tree) return malformed();
  const json::Object* top = unique_members(*tree);
  if (top == nullptr) return malformed();
  Release release;
  auto version = text_member(*top, "version");
  if (!version || version->empty()) return malformed();
  release.version = std::move(*version);

  // For the key "linux-x86_64", an entry of that name wins over the top level. Without one, a
  // top-level "url" is used; without that too, the manifest offers nothing for this platform.
  const json::Object* source = top;
  if (const json::Value* platforms = member(*top, "platforms")) {
    const json::Object* all = unique_members(*platforms);
    if (all == nullptr) return malformed();
    if (const json::Value* mine = member(*all, platform_key)) {
      source = unique_members(*mine);
      if (source == nullptr) return malformed();
    } else if (member(*top, "url") == nullptr) {
      return fail(EngineErrorKind::Unavailable, "the update manifest offers nothing for " + std::string(platform_key));
    }
  }
  // Both are read from the same object, so an entry's url is not paired with a top-level
  // signature.
  auto url = text_member(*source, "url");
  auto signature = text_member(*source, "signature");
  if (!url || !signature || url->empty() || signature->empty()) return malformed();
  release.url = std::move(*url);
  release.signature = std::move(*signature);
  return release;
}

}  // namespace orv::updater
