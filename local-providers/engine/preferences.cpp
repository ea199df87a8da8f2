/*
 * Turns preferences into JSON text and back, and moves that text to and from disk. Loading runs
 * read, parse and clean in that order: parsing checks the shape of the document, cleaning then
 * drops entries whose values break the rules, so one bad server does not cost the person the whole
 * file. Saving writes a temporary file and renames it over the old one. Nothing here locks except
 * `default_model_for`, so a caller that saves shared preferences must hold their mutex itself.
 */
#include "local-providers/engine/preferences.hpp"

#include <array>
#include <cstdio>
#include <span>
#include <utility>

#include "local-providers/core/json.hpp"
#include "local-providers/engine/settings_io.hpp"
#include "local-providers/engine/settings_json.hpp"
#include "local-providers/engine/settings_rules.hpp"

namespace orv {
namespace {

constexpr std::string_view not_saved_message = "the settings could not be saved";

using json::FieldSpec;

// The order matters: `parse_preferences` picks the matched fields by position, 0 for servers, 1
// for profiles and 2 for default models.
constexpr std::array preferences_fields = {
    FieldSpec{.name = "servers", .has_default = true},
    FieldSpec{.name = "profiles", .has_default = true},
    FieldSpec{.name = "default_models", .has_default = true},
};
// The order here must match the targets that `read_server` and `read_profile` pass. All three
// values are strings, so a swapped pair would compile and silently fill the wrong members.
constexpr std::array server_fields = {FieldSpec{.name = "id"}, FieldSpec{.name = "title"}, FieldSpec{.name = "base"}};
constexpr std::array profile_fields = {FieldSpec{.name = "id"}, FieldSpec{.name = "base"}, FieldSpec{.name = "name"}};

constexpr std::string_view not_array = "expected an array";

// Reads a record of three required texts into `targets`, in field order.
std::expected<void, json::ReadError> read_three_texts(const json::Value& value, std::span<const FieldSpec> fields,
                                                      std::string_view record, std::array<std::string*, 3> targets) {
  auto matched = json::match_record(value, fields, record);
  if (!matched) return std::unexpected(std::move(matched.error()));
  return settings_json::read_texts(*matched, targets);
}

std::expected<Server, json::ReadError> read_server(const json::Value& value) {
  Server server;
  auto read = read_three_texts(value, server_fields, "Server", {&server.id, &server.title, &server.base});
  if (!read) return std::unexpected(std::move(read.error()));
  return server;
}

std::expected<Profile, json::ReadError> read_profile(const json::Value& value) {
  Profile profile;
  auto read = read_three_texts(value, profile_fields, "Profile", {&profile.id, &profile.base, &profile.name});
  if (!read) return std::unexpected(std::move(read.error()));
  return profile;
}

void write_text_member(std::string& out, std::string_view indent, std::string_view key, std::string_view value,
                       bool last) {
  out += indent;
  json::append_escaped(out, key);
  out += ": ";
  json::append_escaped(out, value);
  // JSON allows no comma after the last member, so the caller has to say which one is last.
  out += last ? "\n" : ",\n";
}

// One record of three texts as an indented object at the depth of a list item.
void write_record(std::string& out, std::array<std::pair<std::string_view, std::string_view>, 3> members, bool last) {
  out += "    {\n";
  for (std::size_t i = 0; i < members.size(); ++i) {
    write_text_member(out, "      ", members[i].first, members[i].second, i + 1 == members.size());
  }
  out += last ? "    }\n" : "    },\n";
}

// `members` maps a record to its three key and text pairs. The pairs are views into the record,
// which stays alive in `list` while it is written.
template <class Record, class Members>
void write_list(std::string& out, std::string_view key, const std::vector<Record>& list, Members members) {
  out += "  ";
  json::append_escaped(out, key);
  // Both forms end with a comma, which is right only because `default_models` is written after the
  // lists. A list placed last would need another ending.
  if (list.empty()) {
    out += ": [],\n";
    return;
  }
  out += ": [\n";
  for (std::size_t i = 0; i < list.size(); ++i) write_record(out, members(list[i]), i + 1 == list.size());
  out += "  ],\n";
}

}  // namespace

// The base must already equal its normal form. An address that is acceptable but would be
// rewritten by `check_server_address` makes the server invalid, so later code can compare and use
// `base` as it stands.
bool server_is_valid(const Server& server) {
  auto normal = check_server_address(server.base);
  return normal && *normal == server.base && check_name(server.title) && passes_number_rule(server.id, "custom:");
}

bool profile_is_valid(const Profile& profile) {
  // The prefix comes from the profile's own base, which ties the two members together: with base
  // "codex" the id is checked against "codex@".
  return check_name(profile.name) && passes_number_rule(profile.id, profile.base + "@");
}

// Stops at the first part that does not fit and returns its error, so a partly filled result never
// gets out. Values are not judged here; that is left to `clean_preferences`.
std::expected<Preferences, std::string> parse_preferences(std::string_view text) {
  auto document = json::parse_strict(text);
  if (!document) return std::unexpected(std::move(document.error()));
  auto fields = json::match_record(*document, preferences_fields, "Preferences");
  if (!fields) return std::unexpected(std::move(fields.error()));

  Preferences preferences;
  auto servers = settings_json::read_list<Server>((*fields)[0], not_array, read_server);
  if (!servers) return std::unexpected(std::move(servers.error()));
  preferences.servers = std::move(*servers);

  auto profiles = settings_json::read_list<Profile>((*fields)[1], not_array, read_profile);
  if (!profiles) return std::unexpected(std::move(profiles.error()));
  preferences.profiles = std::move(*profiles);

  auto models = settings_json::read_text_map((*fields)[2], "default_models must be an object");
  if (!models) return std::unexpected(std::move(models.error()));
  preferences.default_models = std::move(*models);
  return preferences;
}

Preferences clean_preferences(Preferences preferences) {
  // Invalid entries go before the lists are cut, so they use up no places. With 20 servers of
  // which 5 among the first 16 are invalid, 15 remain and all are kept; cutting first would have
  // left 11.
  std::erase_if(preferences.servers, [](const Server& server) { return !server_is_valid(server); });
  std::erase_if(preferences.profiles, [](const Profile& profile) { return !profile_is_valid(profile); });
  if (preferences.servers.size() > max_saved_servers) preferences.servers.resize(max_saved_servers);
  if (preferences.profiles.size() > max_saved_profiles) preferences.profiles.resize(max_saved_profiles);
  // Provider ids are short; a key longer than any model id names none.
  std::erase_if(preferences.default_models, [](const auto& pair) {
    return pair.first.size() > max_provider_id_bytes || !check_model_id(pair.second);
  });
  return preferences;
}

Preferences load_preferences(const std::filesystem::path& path) {
  auto text = read_own_file(path);
  if (!text) {
    // A missing file is normal before the first save, so it is passed over without a message.
    if (text.error().why != FileRefusal::Why::Missing) report_ignored_file(path, text.error().reason);
    return {};
  }
  auto parsed = parse_preferences(*text);
  if (!parsed) {
    report_ignored_file(path, "it is not a valid preferences file (" + parsed.error() + ")");
    return {};
  }
  // Cleaning changes the value in memory only; the file keeps its dropped entries until the next
  // save.
  return clean_preferences(std::move(*parsed));
}

std::string preferences_json(const Preferences& preferences) {
  std::string out = "{\n";
  write_list(out, "servers", preferences.servers, [](const Server& server) {
    return std::array<std::pair<std::string_view, std::string_view>, 3>{
        {{"id", server.id}, {"title", server.title}, {"base", server.base}}};
  });
  write_list(out, "profiles", preferences.profiles, [](const Profile& profile) {
    return std::array<std::pair<std::string_view, std::string_view>, 3>{
        {{"id", profile.id}, {"base", profile.base}, {"name", profile.name}}};
  });
  out += "  \"default_models\": ";
  if (preferences.default_models.empty()) {
    out += "{}\n";
  } else {
    out += "{\n";
    // A map gives no index, so the members still to write are counted down. With two models `left`
    // goes from 2 to 1 for the first, which gets a comma, and to 0 for the second, which does not.
    std::size_t left = preferences.default_models.size();
    for (const auto& [provider, model] : preferences.default_models) write_text_member(out, "    ", provider, model, --left == 0);
    out += "  }\n";
  }
  out += "}";
  return out;
}

Result<void> save_preferences(const Preferences& preferences, const std::filesystem::path& path) {
  auto failed = [] { return fail(EngineErrorKind::Unavailable, not_saved_message); };
  auto folder = path.parent_path();
  // A path without a folder or a file name is refused before anything on disk is touched.
  if (folder.empty() || !path.has_filename()) return failed();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return failed();
  auto temporary = path;
  // "preferences.json" becomes "preferences.json.tmp" in the same folder. Staying in one folder
  // keeps both names on one file system, which `rename` needs to replace the target in a single
  // step.
  temporary.replace_extension("json.tmp");
  // The text must be on disk before the rename. In the other order a crash could leave the final
  // name pointing at an incomplete file.
  if (!write_file_durably(temporary, preferences_json(preferences))) return failed();
  if (::rename(temporary.c_str(), path.c_str()) != 0) return failed();
  // The new file is in place; making the rename itself durable is best effort.
  sync_folder(folder);
  return {};
}

std::optional<std::string> default_model_for(const SharedPreferences& preferences, std::string_view provider_id) {
  // The lock is held until the copy has been made, so an edit on another thread cannot change the
  // map during the lookup. Callers that already hold this mutex must not call this, as it is not
  // recursive.
  std::lock_guard lock(preferences.mutex);
  const auto& models = preferences.value.default_models;
  if (auto it = models.find(std::string(provider_id)); it != models.end()) return it->second;
  return std::nullopt;
}

}  // namespace orv
