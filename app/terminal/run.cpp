/*
 * Asks for consent before a command from an answer is run. The dialog's text is built from the
 * folder and the command, and the pressed button's label is compared with the one that allows it,
 * so any other outcome counts as no.
 */
#include "app/terminal/run.hpp"

#include "local-providers/core/utf8.hpp"
#include "platform/dialogs/dialog_text.hpp"

namespace orv::terminal {

dialogs::MessageDialog run_dialog(const std::filesystem::path& folder, std::string_view command) {
  std::string message = "Папка: ";
  // A Linux path may hold bytes that are not UTF-8, so it is converted before it is made fit to
  // show.
  message += dialogs::dialog_safe_text(utf8::lossy(folder.native()));
  message +=
      "\nЗаписывать файлы команда сможет только в этой папке. Программы, которые она откроет через систему (например, "
      "командой open), работают вне песочницы.\n\nКоманда:\n";
  message += command;
  return dialogs::MessageDialog{.title = std::string(kRunTitle),
                                .message = std::move(message),
                                .level = dialogs::DialogLevel::Warning,
                                .buttons = {"Отклонить", std::string(kRunButton), "Закрыть"},
                                .parent = "main"};
}

// The coroutine owns `command` but only refers to `folder`, which must live until the dialog's
// text is built.
boost::asio::awaitable<bool> confirm_run_command(dialogs::DialogService* service, const std::filesystem::path& folder,
                                                 std::string command) {
  if (service == nullptr) co_return false;
  const dialogs::DialogAnswer answer = co_await dialogs::ask(*service, run_dialog(folder, command));
  co_return answer == std::optional<std::string>(kRunButton);
}

}  // namespace orv::terminal
