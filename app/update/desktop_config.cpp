/*
 * Parses the service's configuration record and decides from it whether a running version must be
 * updated and which download address to offer. A body is parsed strictly into a DesktopConfig,
 * from which one platform's minimum and address are picked. The address text is taken over only if
 * it passes the URL check; otherwise the default built from the downloads host stands in. The
 * functions share no mutable state, so they can be called in any order.
 */
#include "app/update/desktop_config.hpp"

#include <array>
#include <set>

#include "app/update/version.hpp"
#include "local-providers/core/json.hpp"
#include "local-providers/core/utf8.hpp"

namespace orv::update {

std::string_view platform_name(Platform platform) noexcept {
  switch (platform) {
    case Platform::MacOs:
      return "macOS";
    case Platform::Windows:
      return "Windows";
    case Platform::Linux:
      return "Linux";
  }
  // Reached only by a value outside the enumerators, which a cast could produce.
  return "Linux";
}

std::string user_agent(std::string_view version, Platform platform) {
  std::string text = "Orvesta-Desktop/";
  text += version;
  text += ' ';
  text += platform_name(platform);
  return text;
}

namespace {

// The order is a contract: parse_desktop_config uses an entry's index for its text and passes the
// texts to DesktopConfig by position. A reordering here must be matched in that struct, or values
// land in the wrong members without a compile error. The last flag is set on the two addresses,
// which may be absent.
constexpr std::array<json::FieldSpec, 6> kFields = {{
    {"min_version_macos", false, false},
    {"recommended_version_macos", false, false},
    {"min_version_windows", false, false},
    {"recommended_version_windows", false, false},
    {"download_url_macos", false, true},
    {"download_url_windows", false, true},
}};

}  // namespace

std::optional<DesktopConfig> parse_desktop_config(std::string_view body) {
  auto tree = json::parse_strict(body);
  if (!tree) return std::nullopt;
  const json::Object* members = tree->as_object();
  if (!members) return std::nullopt;
  // A repeated key makes the record invalid, whichever key it is; unknown keys
  // are then dropped so the known ones can be matched strictly.
  std::set<std::string_view> seen;
  // Holds just the known members, so that match_record does not meet a key it has no entry for.
  json::Value known{json::Object{}};
  for (const auto& member : *members) {
    // The views in the set refer to keys owned by the tree, which stays unchanged until the
    // function returns. The test comes before the lookup in kFields, so a repeated unknown key
    // also rejects the record.
    if (!seen.insert(member.key).second) return std::nullopt;
    for (const auto& field : kFields) {
      if (field.name == member.key) known.as_object()->push_back(member);
    }
  }
  auto matched = json::match_record(known, kFields, "DesktopConfig");
  if (!matched) return std::nullopt;
  std::array<std::string, 6> texts;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    // The text stays empty, which choose_download_url later turns into the default address.
    if ((*matched)[i] == nullptr) continue;  // an absent download address
    auto text = json::read_string(*(*matched)[i]);
    if (!text) return std::nullopt;
    texts[i] = std::move(*text);
  }
  return DesktopConfig{std::move(texts[0]), std::move(texts[1]), std::move(texts[2]),
                       std::move(texts[3]), std::move(texts[4]), std::move(texts[5])};
}

std::string default_download_url(std::string_view downloads_host) {
  return "https://" + std::string(downloads_host) + "/desktop/";
}

// The host must match exactly, so a subdomain of the downloads host is refused, and the trailing
// slash in the path prefix keeps out a path such as "/desktop-old/".
bool check_download_url(const url::Url& address, std::string_view downloads_host) noexcept {
  return address.scheme() == "https" && !address.has_credentials() && !address.port_number() &&
         address.host_kind() == url::HostKind::Domain && address.hostname() == downloads_host &&
         address.pathname().starts_with("/desktop/");
}

std::string choose_download_url(std::string_view text, std::string_view downloads_host) {
  if (utf8::is_valid(text)) {
    const std::string_view trimmed = utf8::trim_white_space(text);
    // The length is counted in bytes after trimming: 2048 bytes pass and 2049 do not, while spaces
    // around the address cost nothing.
    if (!trimmed.empty() && trimmed.size() <= 2048) {
      auto parsed = url::parse(trimmed);
      // The result is written out from the parsed address rather than copied from the text, so
      // what the caller gets is what the check looked at.
      if (parsed && check_download_url(*parsed, downloads_host)) return parsed->href();
    }
  }
  return default_download_url(downloads_host);
}

ConfigDecision decide_from_record(const DesktopConfig& config, Platform platform, std::string_view running_version,
                                  std::string_view downloads_host) {
  const std::string* minimum = nullptr;
  const std::string* address = nullptr;
  switch (platform) {
    case Platform::MacOs:
      minimum = &config.min_version_macos;
      address = &config.download_url_macos;
      break;
    case Platform::Windows:
      minimum = &config.min_version_windows;
      address = &config.download_url_windows;
      break;
    case Platform::Linux:
      return {};
  }
  const auto running = version_parse(running_version);
  const auto wanted = version_parse(*minimum);
  // Equal versions are not less, so a build at exactly the minimum may go on running. A minimum or
  // running version that does not parse also yields no requirement, so a bad value in the record
  // cannot lock the application.
  if (!running || !wanted || compare_versions(*running, *wanted) != std::strong_ordering::less) return {};
  return ConfigDecision{true, *minimum, choose_download_url(*address, downloads_host)};
}

}  // namespace orv::update
