// The application's own provider preferences, "preferences.json": the
// OpenAI-compatible servers and account profiles the person added and the
// default model per provider. Read at start, rewritten by the provider
// commands through save_preferences.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-providers/core/error.hpp"

namespace orv {

inline constexpr std::string_view preferences_file_name = "preferences.json";

// One added OpenAI-compatible server: id "custom:<n>", base in normal form.
struct Server {
  std::string id;
  std::string title;
  std::string base;
  friend bool operator==(const Server&, const Server&) = default;
};

// One account profile of a built-in provider: id "<base>@<n>".
struct Profile {
  std::string id;
  std::string base;
  std::string name;
  friend bool operator==(const Profile&, const Profile&) = default;
};

struct Preferences {
  std::vector<Server> servers;
  std::vector<Profile> profiles;
  std::map<std::string, std::string> default_models;  // provider id -> model id
  friend bool operator==(const Preferences&, const Preferences&) = default;
};

// Each list keeps at most this many valid entries.
inline constexpr std::size_t max_saved_servers = 16;
inline constexpr std::size_t max_saved_profiles = 16;
// A `default_models` key longer than this is dropped at load.
inline constexpr std::size_t max_provider_id_bytes = 128;

bool server_is_valid(const Server& server);
bool profile_is_valid(const Profile& profile);

// Parses the file's text (format only). The error text is for internal use.
std::expected<Preferences, std::string> parse_preferences(std::string_view text);
// The load-time cleaning: invalid servers and profiles dropped (order kept),
// the first 16 of each kept, default models with an invalid model id (or a
// provider id over `max_provider_id_bytes`) dropped.
Preferences clean_preferences(Preferences preferences);
// The start-up read: a missing, unreadable, oversized or malformed file (or
// anything but a regular file) gives empty preferences; a parsed one is
// cleaned. A file that is there but ignored gets one line on standard error.
Preferences load_preferences(const std::filesystem::path& path);

// The file's text: two-space indented JSON, keys in record order, the default
// models sorted by key, no line break at the end.
std::string preferences_json(const Preferences& preferences);

// Writes the file atomically: the text goes to "<name>.json.tmp" beside it
// (extension replaced), is flushed to disk, and is renamed over the target;
// the folder (created with its ancestors when missing) is flushed after the
// rename. Any failure gives `Unavailable` "the settings could not be saved"
// and leaves the previous file as it was.
Result<void> save_preferences(const Preferences& preferences, const std::filesystem::path& path);

// The engine's current preferences under their mutex.
struct SharedPreferences {
  mutable std::mutex mutex;
  Preferences value;
};

// The default model saved for the provider id (exact match), as a copy.
std::optional<std::string> default_model_for(const SharedPreferences& preferences, std::string_view provider_id);

}  // namespace orv
