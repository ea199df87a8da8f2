// System notifications (toasts) behind a narrow interface, so the shell runs
// in tests with a recording fake or against a real notification server.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "local-providers/core/error.hpp"

namespace orv::notify {

struct Notification {
  // The application's own number for it; a later one with the same number
  // replaces it on screen.
  std::optional<std::uint32_t> id;
  // Plain texts: the layer escapes them for servers that read markup.
  std::string title;
  std::string body;
  // The action type, with its actions (identifier, title).
  std::optional<std::string> action_type;
  std::vector<std::pair<std::string, std::string>> actions;
};

// The person answered a notification: one of its actions, or "tap" for the
// notification itself.
struct ActionEvent {
  std::string action;
  std::optional<std::uint32_t> notification_id;
  std::optional<std::string> action_type;
};

using ActionHandler = std::function<void(const ActionEvent&)>;

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows it; blocks the calling thread until the server has answered, so
  // never call it on the GTK main thread.
  virtual Result<void> show(const Notification& notification) = 0;
  // Receives every action event, on the notifier's own thread.
  virtual void set_action_handler(ActionHandler handler) = 0;
};

// libnotify on the session bus, run on a thread of its own with its own main
// context (so the GTK thread never waits for the server). Notifications with
// actions stay alive until the server closes them, so their actions still
// arrive; actions are added only where the server offers the "actions"
// capability.
std::unique_ptr<Notifier> make_libnotify_notifier(std::string app_name);

inline constexpr std::string_view kTapAction = "tap";

}  // namespace orv::notify
