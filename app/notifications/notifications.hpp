// The page's notifications (cleaned and bounded before they reach the
// system) and the update-ready notification with its install action.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "local-providers/core/error.hpp"
#include "platform/notify/notifier.hpp"

namespace orv::notifications {

inline constexpr std::size_t kTitleLimit = 120;
inline constexpr std::size_t kBodyLimit = 1000;
inline constexpr std::size_t kTextByteLimit = 8192;

inline constexpr std::uint32_t kUpdateNotificationId = 900001;
inline constexpr std::string_view kUpdateActionType = "desktop-update-ready";
inline constexpr std::string_view kRestartAction = "restart-and-update";
inline constexpr std::string_view kRestartActionTitle = "Перезапустить и обновить";

inline constexpr std::string_view kTooLongOrEmpty = "the notification text is too long or empty";
inline constexpr std::string_view kNotShown = "the notification could not be shown";

// None when the text has more than 8192 bytes, or more than `limit`
// characters once control characters and Unicode white space are trimmed
// from both ends; control characters inside become blanks.
std::optional<std::string> clean_notification_text(std::string_view text, std::size_t limit);

// The page command's body: InvalidRequest for a title that is empty or too
// long or a body that is too long, Unavailable when the system refuses.
Result<void> show_page_notification(notify::Notifier& notifier, std::string_view title, std::string_view body);

// "Обновление <product>", "Версия v<version> готова к установке. ..."; with
// the restart action. A failure is ignored.
void show_update_notification(notify::Notifier& notifier, std::string_view product, std::string_view version);

// The notifier's action handler: the restart action, or a click on the update
// notification, installs the downloaded update.
notify::ActionHandler update_event_filter(std::function<void()> install_update);

}  // namespace orv::notifications
