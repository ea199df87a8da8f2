// Feeds arbitrary bytes to the readers of the two settings files.
// Preferences: read, clean, write and read again gives the cleaned value, and
// cleaning it again changes nothing (every kept entry passes its rule again,
// so nothing the person saved is dropped at the next start). Settings: what
// the reader accepts obeys every rule, and its object form reads back as the
// same value.
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <source_location>
#include <filesystem>
#include <string>
#include <string_view>

#include "local-providers/core/json.hpp"
#include "local-providers/core/utf8.hpp"
#include "local-providers/engine/preferences.hpp"
#include "local-providers/engine/settings.hpp"
#include "local-providers/engine/settings_rules.hpp"

namespace {

using namespace orv;

// Names the broken property before the fuzzer records the input.
void check(bool condition, std::source_location where = std::source_location::current()) {
  if (condition) return;
  std::fprintf(stderr, "property broken at %s:%u\n", where.file_name(), static_cast<unsigned>(where.line()));
  std::abort();
}

void write_map(json::Writer& w, std::string_view key, const std::map<std::string, std::string>& map) {
  w.key(key).begin_object();
  for (const auto& [k, v] : map) w.key(k).value(v);
  w.end_object();
}

std::string settings_json(const Settings& settings) {
  json::Writer w;
  w.begin_object();
  write_map(w, "binaries", settings.binaries);
  w.key("acp_agents").begin_array();
  for (const auto& agent : settings.acp_agents) {
    w.begin_object().key("id").value(agent.id).key("title").value(agent.title).key("command").value(agent.command);
    w.key("args").begin_array();
    for (const auto& arg : agent.args) w.value(arg);
    w.end_array().end_object();
  }
  w.end_array();
  write_map(w, "local_endpoints", settings.local_endpoints);
  w.end_object();
  return w.take();
}

void check_settings(std::string_view text) {
  const auto settings = parse_settings(text);
  if (!settings) {
    check(settings.error().kind == EngineErrorKind::InvalidRequest);
    return;
  }
  for (const auto& [id, path] : settings->binaries) check(std::filesystem::path(path).is_absolute());
  for (const auto& agent : settings->acp_agents) {
    check(std::filesystem::path(agent.command).is_absolute());
    check(!agent.id.empty() && agent.id.size() <= 32);
  }
  for (const auto& [id, address] : settings->local_endpoints) {
    check(id.starts_with("local:") && is_loopback_http_url(address));
  }
  const auto again = parse_settings(settings_json(*settings));
  check(again.has_value() && *again == *settings);
}

void check_preferences(std::string_view text) {
  const auto parsed = parse_preferences(text);
  if (!parsed) return;
  const Preferences cleaned = clean_preferences(*parsed);
  check(cleaned.servers.size() <= max_saved_servers && cleaned.profiles.size() <= max_saved_profiles);
  for (const auto& server : cleaned.servers) {
    check(server_is_valid(server));
    // The saved base is its own normal form.
    const auto normal = check_server_address(server.base);
    check(normal.has_value() && *normal == server.base && server.base.size() <= 512);
  }
  for (const auto& profile : cleaned.profiles) check(profile_is_valid(profile));
  for (const auto& [id, model] : cleaned.default_models) check(check_model_id(model).has_value());

  const std::string written = preferences_json(cleaned);
  check(utf8::is_valid(written));
  const auto read_back = parse_preferences(written);
  check(read_back.has_value() && *read_back == cleaned);
  check(clean_preferences(*read_back) == cleaned);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_settings(text);
  check_preferences(text);
  return 0;
}
