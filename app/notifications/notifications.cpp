/*
 * Turns the page's text into bounded system notifications, and announces a downloaded update with
 * an action that installs it. Page text is cleaned before a notification is built, so a refused
 * title or body never reaches the notifier. The update notification carries a fixed id and action
 * type, and the event handler made here recognises clicks by those same constants.
 */
#include "app/notifications/notifications.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <vector>

#include "local-providers/core/utf8.hpp"

namespace orv::notifications {
namespace {

bool is_control(UChar32 c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }
bool trimmed_away(UChar32 c) { return is_control(c) || u_isUWhiteSpace(c); }

struct Scalar {
  UChar32 value;
  std::size_t begin;
  std::size_t end;
};

}  // namespace

std::optional<std::string> clean_notification_text(std::string_view text, std::size_t limit) {
  if (text.size() > kTextByteLimit) return std::nullopt;
  // Scalar offsets below index this repaired copy, not `text`: replacing invalid bytes can change
  // the length, so the output must be cut from `valid`.
  const std::string valid = utf8::lossy(text);  // the page's strings are UTF-8 already
  std::vector<Scalar> scalars;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(valid.data());
  const auto length = static_cast<std::int32_t>(valid.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t begin = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    scalars.push_back({c, static_cast<std::size_t>(begin), static_cast<std::size_t>(i)});
  }
  std::size_t first = 0;
  std::size_t last = scalars.size();
  while (first < last && trimmed_away(scalars[first].value)) ++first;
  while (last > first && trimmed_away(scalars[last - 1].value)) --last;
  // Counts code points after trimming, not bytes: 120 Cyrillic letters take 240 bytes and still
  // fit a limit of 120.
  if (last - first > limit) return std::nullopt;
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = first; i < last; ++i) {
    // Each control character becomes its own blank, so a carriage return and line feed between two
    // words leave two blanks.
    if (is_control(scalars[i].value)) {
      out += ' ';
    } else {
      out.append(valid, scalars[i].begin, scalars[i].end - scalars[i].begin);
    }
  }
  return out;
}

Result<void> show_page_notification(notify::Notifier& notifier, std::string_view title, std::string_view body) {
  const auto clean_title = clean_notification_text(title, kTitleLimit);
  const auto clean_body = clean_notification_text(body, kBodyLimit);
  // A title of white space alone is trimmed to nothing and refused, while an empty body is
  // accepted.
  if (!clean_title || clean_title->empty() || !clean_body) {
    return std::unexpected(command_error(EngineErrorKind::InvalidRequest, kTooLongOrEmpty));
  }
  notify::Notification n;
  n.title = *clean_title;
  n.body = *clean_body;
  if (!notifier.show(n)) return std::unexpected(command_error(EngineErrorKind::Unavailable, kNotShown));
  return {};
}

void show_update_notification(notify::Notifier& notifier, std::string_view product, std::string_view version) {
  notify::Notification n;
  n.id = kUpdateNotificationId;
  n.action_type = std::string(kUpdateActionType);
  n.actions = {{std::string(kRestartAction), std::string(kRestartActionTitle)}};
  n.title = "Обновление " + std::string(product);
  n.body = "Версия v" + std::string(version) + " готова к установке. Нажмите, чтобы перезапустить и обновить.";
  (void)notifier.show(n);
}

notify::ActionHandler update_event_filter(std::function<void()> install_update) {
  return [install = std::move(install_update)](const notify::ActionEvent& event) {
    if (!install) return;
    if (event.action == kRestartAction) {
      install();
      return;
    }
    // A click must carry a notification id. Given one, either the fixed id or the update's action
    // type is enough to install.
    if (event.action == notify::kTapAction && event.notification_id &&
        (*event.notification_id == kUpdateNotificationId || event.action_type == kUpdateActionType)) {
      install();
    }
  };
}

}  // namespace orv::notifications
