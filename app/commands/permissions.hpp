// Which page may call which command: the application's 70 permissions, its
// one capability `chat-origin`, the grants that follow from them, and the
// admission test the framework applies to every call before any command runs.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "local-providers/core/error.hpp"
#include "local-providers/url/url.hpp"

namespace orv::commands {

struct Permission {
  std::string identifier;  // "allow-window-frame", "deny-window-frame", ...
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
};

// "allow-" or "deny-" followed by the command name with "-" for "_".
std::string permission_identifier(std::string_view prefix, std::string_view command);

// Two permissions per command, 70 in all, sorted by identifier.
std::vector<Permission> app_permissions();

struct Capability {
  std::string identifier;
  bool local = false;                    // applies to the application's own pages
  std::vector<std::string> remote_urls;  // origins as constructor strings
  std::vector<std::string> windows;      // window label patterns
  std::vector<std::string> webviews;     // webview label patterns
  std::vector<std::string> permissions;  // permission identifiers
};

// The capability `chat-origin` for the chat site's origin ("https://" + host).
Capability chat_origin_capability(std::string_view chat_origin);

// A URL pattern whose components are each "*" (anything) or a literal, as
// the remote capability needs of the URL Pattern standard.
struct UrlPattern {
  std::string protocol, username, password, hostname, port, pathname, search, hash;

  // From an origin such as "https://chat.example": the path becomes "*" when
  // missing, empty or "/"; a missing or empty query or fragment becomes "*";
  // user name and password not given are "*"; a host without a port gets the
  // empty port.
  static Result<UrlPattern> from_origin(std::string_view constructor);
  bool matches(const url::Url& url) const;
};

// Glob match of a whole label ("*" any run, "?" one byte).
bool label_matches(std::string_view pattern, std::string_view label) noexcept;

struct Grant {
  std::string command;
  UrlPattern remote;                  // the execution context: always remote
  std::vector<std::string> windows;   // window label patterns
  std::vector<std::string> webviews;  // webview label patterns
};

// The resolved authority of the application: one grant per allowed command.
class Authority {
 public:
  static Result<Authority> build(std::span<const Permission> permissions, std::span<const Capability> capabilities);
  // The application's own authority for the chat site's origin.
  static Result<Authority> for_chat_origin(std::string_view chat_origin);

  // Admission of a call of `command` from a webview labelled `webview_label`
  // in a window labelled `window_label`, showing `url`.
  bool admits(std::string_view command, std::string_view window_label, std::string_view webview_label,
              const std::optional<std::string>& url) const;

  std::span<const Grant> grants() const noexcept { return grants_; }

 private:
  std::vector<Grant> grants_;
};

// Whether a name belongs to the framework's core or a platform plugin
// ("plugin:window|close", "core:event:listen", ...). None is ever granted.
bool is_framework_command(std::string_view name) noexcept;

}  // namespace orv::commands
