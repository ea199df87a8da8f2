// The page bridge: the scripts that give an allowed page its command API.
//
// Page-world API (what the chat site's own scripts use):
//
//   window.__ORVESTA__.invoke(name, args) -> Promise
//     Calls the desktop command `name` with the argument object `args`
//     (keys in lower camel case, e.g. {providerId: "codex"}; omitted means {}).
//     The promise resolves with the command's JSON answer (null when the
//     command answers nothing). It rejects with
//       - an object {kind, message} when the command fails, kind being one of
//         "usage_limit", "auth_required", "unavailable", "tool_denied",
//         "sandbox", "protocol", "invalid_request";
//       - a string when the desktop app refuses the call itself: an unknown or
//         not allowed command ("command NAME not allowed", "command NAME not
//         found") or a missing or mistyped argument ("invalid args `KEY` for
//         command `NAME`").
//     Calls run concurrently; each answer reaches its own promise.
//
//   window.__ORVESTA__.commands
//     The frozen list of the command names this desktop app has.
//
//   new window.__ORVESTA__.Channel(onmessage?)
//     A channel from the desktop app to the page. Pass it as an argument
//     (e.g. {output: channel}); every message the command sends arrives, in
//     order, as a call of channel.onmessage(message) with the parsed JSON
//     value. channel.close() stops delivery on the page side. A channel lives
//     as long as the document that made it.
//
// How it is kept safe: WebKitGTK hands script message handlers to every frame
// and does not say which frame posted a message. So the native message
// handler lives only in an isolated script world, and the script of that
// world is injected only into the top frame and only into documents whose URL
// is on the allow-list. The page-world script talks to it through DOM events
// on its own document, which a frame of another origin cannot reach. Each
// message carries the origin of its document as that isolated world sees it;
// the framework compares it with the origin of the URI committed for the
// webview's current document and refuses a call from any other document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orv::webview::bridge {

// Name of the isolated script world and of the message handler inside it.
inline constexpr std::string_view kWorldName = "orvesta-bridge";
inline constexpr std::string_view kHandlerName = "orvesta";

// The script for the page's own world (defines window.__ORVESTA__, with
// `commands` listing `command_names`).
std::string page_world_script(const std::vector<std::string>& command_names);
// The script for the isolated world (relays calls to the native handler and
// channel messages to the page).
const std::string& isolated_world_script();

// The user-script allow-list pattern for an origin such as
// "https://chat.example" (every path of that scheme and host).
std::string allow_pattern(std::string_view origin);

// The isolated-world expression that delivers one channel message.
std::string delivery_script(std::uint64_t channel_id, std::string_view json);

}  // namespace orv::webview::bridge
