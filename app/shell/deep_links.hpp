// Links of the application's own scheme ("orvesta://chat/…"), what they open
// on the chat site, and what a later start of the application hands over.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/shell_core.hpp"
#include "local-providers/url/url.hpp"
#include "platform/single_instance/single_instance.hpp"
#include "platform/webview/app.hpp"

namespace orv::shell {

inline constexpr std::string_view kOwnScheme = "orvesta";

// The chat site's page a link opens: none when the link is not of the own
// scheme or `chat_origin` does not parse; the site's root when the link does
// not fit the rules (host "chat", no user data or port, at most 2048 bytes,
// clean segments matching one of the routes); otherwise the root with the
// link's path and query. The fragment is never carried over.
std::optional<url::Url> own_scheme_link_url(const url::Url& link, std::string_view chat_origin);

// The deep-link platform's part of a start's arguments (program path
// first): the link when there is exactly one argument and it parses as a
// URL of the own scheme.
std::optional<std::string> link_of_arguments(const std::vector<std::string>& args);

// The first address the links map to, if any.
std::optional<url::Url> first_link_target(const std::vector<std::string>& links, std::string_view chat_origin);

// The listener of new links: `payload` is a JSON array of URL texts. Main
// thread.
void deep_link_handler(webview::App& app, std::string_view payload, std::string_view chat_origin,
                       const std::atomic<bool>& update_required);

// Shows the window `main`: show, leave the minimised state, take the focus.
void show_main_window(webview::App& app);

// The running instance's answer to a later start: its link (when it gave
// one) reaches the listener, the window comes forward and an update check is
// asked for. Runs on the main thread.
void single_instance_callback(webview::App& app, ShellCore& core, const single_instance::Handover& handover,
                              std::string_view chat_origin, const std::atomic<bool>& update_required);

}  // namespace orv::shell
