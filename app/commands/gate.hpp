// The command gate that every command passes before its body runs, and the
// origin test it shares with the navigation, download and update guards.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <string_view>

#include "local-providers/core/error.hpp"
#include "local-providers/url/url.hpp"
#include "platform/webview/ipc.hpp"

namespace orv::commands {

// True when the URL is https, has no user name, no password and no explicit
// port, its host is a domain name, and that name equals one of `hosts` byte
// for byte (no sub-domain match). Path, query and fragment are not looked at.
bool is_allowed_https_url(const url::Url& url, std::span<const std::string_view> hosts) noexcept;

inline constexpr std::string_view kUpdateRequired = "app update required";
inline constexpr std::string_view kNotThisPage = "this page may not use the desktop app";

// Passes, or fails with `unavailable` "app update required" while an update
// is required (tested first), else with `invalid_request` "this page may not
// use the desktop app" when the caller's URL is unknown or does not parse,
// the calling webview's own label is not `main`, or the URL fails
// `is_allowed_https_url` for `chat_hosts`.
Result<void> check_caller(const webview::Caller& caller, bool update_required, std::span<const std::string_view> chat_hosts);
// The same with this build's chat host.
Result<void> check_caller(const webview::Caller& caller, bool update_required);

}  // namespace orv::commands
