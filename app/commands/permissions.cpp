/*
 * Turns the command table into permissions, gathers the allowing ones in one capability for the
 * chat origin, and resolves that into a flat list of grants. The grants are filled while the
 * authority is built and only read afterwards. A call is admitted when one single grant fits its
 * command, its window or webview label, and its URL together.
 */
#include "app/commands/permissions.hpp"

#include <algorithm>

#include "app/commands/registry.hpp"

namespace orv::commands {

// Both the permission set and the capability get their identifiers here. `Authority::build`
// compares them whole, so a second way of spelling them would make the build fail.
std::string permission_identifier(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  id += '-';
  for (char c : command) id += c == '_' ? '-' : c;
  return id;
}

std::vector<Permission> app_permissions() {
  std::vector<Permission> set;
  // Room for an allow and a deny entry per command, 2 * 35 = 70, so the vector grows without
  // reallocating.
  set.reserve(2 * kCommandCount);
  for (const auto& spec : command_table()) {
    set.push_back({permission_identifier("allow", spec.name), {std::string(spec.name)}, {}});
    set.push_back({permission_identifier("deny", spec.name), {}, {std::string(spec.name)}});
  }
  std::sort(set.begin(), set.end(), [](const Permission& a, const Permission& b) { return a.identifier < b.identifier; });
  return set;
}

Capability chat_origin_capability(std::string_view chat_origin) {
  Capability cap;
  cap.identifier = "chat-origin";
  // `Authority::build` skips local capabilities, so with true here no grant would come out.
  cap.local = false;
  cap.remote_urls = {std::string(chat_origin)};
  // `webviews` stays empty, and an empty pattern list fits no label, so these grants are reached
  // through the window label alone.
  cap.windows = {"main"};
  for (const auto& spec : command_table()) cap.permissions.push_back(permission_identifier("allow", spec.name));
  return cap;
}

Result<UrlPattern> UrlPattern::from_origin(std::string_view constructor) {
  auto parsed = url::parse(constructor);
  if (!parsed) return std::unexpected(command_error(EngineErrorKind::Protocol, "the remote URL pattern does not parse"));
  const url::Url& u = *parsed;
  // A constructor string names a path only when something follows the host.
  const auto after_scheme = constructor.find("://");
  const auto path_start = after_scheme == std::string_view::npos ? std::string_view::npos : constructor.find('/', after_scheme + 3);
  const std::string path = path_start == std::string_view::npos ? std::string() : u.pathname();
  UrlPattern p;
  p.protocol = std::string(u.scheme());
  p.username = u.username().empty() ? "*" : std::string(u.username());
  p.password = u.password().empty() ? "*" : std::string(u.password());
  p.hostname = std::string(u.hostname());
  // Scheme, host and port are not widened to "*": an origin with an empty port matches only URLs
  // whose port is empty too.
  p.port = u.port();
  p.pathname = path.empty() || path == "/" ? "*" : path;
  // The dereference is reached only when a query is present and not empty.
  p.search = u.query().value_or("").empty() ? "*" : std::string(*u.query());
  p.hash = u.fragment().value_or("").empty() ? "*" : std::string(*u.fragment());
  return p;
}

namespace {
// Only a pattern that is exactly "*" is wild. A star inside longer text is an ordinary byte, so
// "/a*" does not match "/ab".
bool component_matches(const std::string& pattern, std::string_view value) { return pattern == "*" || pattern == value; }
}  // namespace

bool UrlPattern::matches(const url::Url& u) const {
  return component_matches(protocol, u.scheme()) && component_matches(username, u.username()) &&
         component_matches(password, u.password()) && component_matches(hostname, u.hostname()) &&
         component_matches(port, u.port()) && component_matches(pathname, u.pathname()) &&
         component_matches(search, u.query().value_or("")) && component_matches(hash, u.fragment().value_or(""));
}

bool label_matches(std::string_view pattern, std::string_view label) noexcept {
  // Iterative glob with one back-track point.
  std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p;
      ++l;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // The star first stands for no bytes; `mark` remembers the label position where its run
      // ends. Only the latest star is kept.
      star = p++;
      mark = l;
    } else if (star != std::string_view::npos) {
      // On a mismatch the star takes one more byte and matching resumes behind it. With "*in" and
      // "iin", the first "i" fits but "n" fails on the second "i", so the label position returns
      // to 1 and "in" fits from there.
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Stars left over stand for empty runs; other leftovers mean no match. So "main*" fits "main",
  // but "main?" does not.
  return p == pattern.size();
}

bool is_framework_command(std::string_view name) noexcept {
  return name.starts_with("plugin:") || name.starts_with("core:") || name.find('|') != std::string_view::npos;
}

// An origin that does not parse or an unknown permission ends the build with an error, so a partly
// filled authority is not returned.
Result<Authority> Authority::build(std::span<const Permission> permissions, std::span<const Capability> capabilities) {
  Authority authority;
  for (const auto& cap : capabilities) {
    if (cap.local) continue;  // no local grants exist in this application
    std::vector<UrlPattern> remotes;
    for (const auto& origin : cap.remote_urls) {
      auto pattern = UrlPattern::from_origin(origin);
      if (!pattern) return std::unexpected(pattern.error());
      remotes.push_back(std::move(*pattern));
    }
    for (const auto& id : cap.permissions) {
      auto it = std::find_if(permissions.begin(), permissions.end(), [&](const Permission& p) { return p.identifier == id; });
      if (it == permissions.end()) return std::unexpected(command_error(EngineErrorKind::Protocol, "the capability names an unknown permission " + id));
      for (const auto& command : it->commands_allowed) {
        // One grant per pair of command and origin: 35 allowed commands with the one chat origin
        // give 35 grants, and a capability without origins gives none.
        for (const auto& remote : remotes) authority.grants_.push_back({command, remote, cap.windows, cap.webviews});
      }
    }
  }
  return authority;
}

Result<Authority> Authority::for_chat_origin(std::string_view chat_origin) {
  const auto permissions = app_permissions();
  const Capability capabilities[] = {chat_origin_capability(chat_origin)};
  return build(permissions, capabilities);
}

bool Authority::admits(std::string_view command, std::string_view window_label, std::string_view webview_label,
                       const std::optional<std::string>& url) const {
  if (is_framework_command(command)) return false;
  // A name outside the command table is refused even if a grant carries it.
  if (!find_command(command)) return false;
  if (!url) return false;
  auto parsed = url::parse(*url);
  if (!parsed) return false;
  for (const auto& grant : grants_) {
    if (grant.command != command) continue;
    const bool window_fits = std::any_of(grant.windows.begin(), grant.windows.end(), [&](const std::string& p) { return label_matches(p, window_label); });
    const bool webview_fits = std::any_of(grant.webviews.begin(), grant.webviews.end(), [&](const std::string& p) { return label_matches(p, webview_label); });
    // Either label is enough, but the URL must match the same grant.
    if ((window_fits || webview_fits) && grant.remote.matches(*parsed)) return true;
  }
  return false;
}

}  // namespace orv::commands
