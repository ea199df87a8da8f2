// What a page command call carries from the webview to native code, with no
// GTK type in sight, so that command code is testable without a display.
//
// The page calls a command through the bridge (see bridge.hpp for the page's
// JavaScript API); the framework layer turns each call into a `CommandCall`
// on the GTK main thread and hands it to the application's command handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "local-providers/core/json.hpp"

namespace orv::webview {

// The document that made a call, as the framework saw it when the call
// arrived: the labels of its window and webview and the URI committed for the
// document (never the address of a load still in progress).
struct Caller {
  std::string window_label;
  std::string webview_label;
  std::optional<std::string> url;  // none when the webview has no committed document
  std::uint64_t document = 0;      // counts the documents committed in that webview
};

// Answers one call exactly once, from any thread. The first answer wins; later
// ones are ignored. A resolver dropped without an answer refuses the call with
// "the command ended without an answer", so a page promise never hangs.
class Resolver {
 public:
  // Receives (ok, json_text): ok=true resolves the page's promise with the
  // value, ok=false rejects it with the value.
  using Deliver = std::function<void(bool ok, std::string json)>;

  Resolver() = default;
  explicit Resolver(Deliver deliver);

  // Resolves with a JSON text (for example "null" or "\"native\"").
  void resolve_json(std::string json) const;
  // Rejects with a JSON text (for example an error's page form).
  void reject_json(std::string json) const;
  // Rejects with the framework's own refusal: a JSON string holding `text`.
  void refuse(std::string_view text) const;

  bool answered() const noexcept;
  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A page channel: an ordered stream of JSON messages from native code to one
// page-side `Channel` object. Messages sent from one thread arrive in the order
// sent. Once the page's document is gone (navigation, reload, closed webview)
// further messages are dropped and `send` answers false.
class Channel {
 public:
  // Delivers one JSON text; answers false once the channel is closed.
  using Sink = std::function<bool(std::string json)>;

  Channel() = default;
  Channel(std::uint64_t id, Sink sink) : id_(id), sink_(std::make_shared<Sink>(std::move(sink))) {}

  std::uint64_t id() const noexcept { return id_; }
  bool send(std::string json) const { return sink_ && (*sink_)(std::move(json)); }
  bool send(const boost::json::value& value) const;

 private:
  std::uint64_t id_ = 0;
  std::shared_ptr<Sink> sink_;
};

// The key that marks a page `Channel` object in a command's arguments: the
// page serialises `new __ORVESTA__.Channel()` as {"__orvesta_channel__": id}.
inline constexpr std::string_view kChannelKey = "__orvesta_channel__";
// Channel ids are whole numbers from 1 to 2^53 - 1 (exact in JavaScript).
inline constexpr std::uint64_t kMaxChannelId = (std::uint64_t{1} << 53) - 1;

struct CommandCall {
  std::string name;
  json::Value args;  // the page's argument object, read strictly
  Caller caller;
  Resolver resolver;
  // Binds a channel id from the arguments to the calling document; empty in
  // calls that did not come from a webview (tests may supply their own).
  std::function<Channel(std::uint64_t id)> channel;
};

// The application's command handler, called on the main thread for every call
// that the authority admitted. It answers whether it took the call; a call it
// does not take is refused by the framework ("command NAME not found").
using CommandHandler = std::function<bool(CommandCall& call)>;

// What the authority judges before any command starts.
struct Admission {
  std::string_view command;
  std::string_view window_label;
  std::string_view webview_label;
  const std::optional<std::string>& url;  // the caller's committed URI
};
// Answers whether the call may reach the command handler; a refused call is
// answered by the framework ("command NAME not allowed").
using Authority = std::function<bool(const Admission&)>;

// The framework's own refusal texts (JSON strings in the page).
std::string not_allowed_text(std::string_view command);
std::string not_found_text(std::string_view command);

}  // namespace orv::webview
