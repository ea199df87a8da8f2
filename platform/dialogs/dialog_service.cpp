/*
 * Waits in coroutines for the person's answer; a receiver closed without one becomes none, so
 * callers cannot tell a dialog never shown from one dismissed.
 */
#include "platform/dialogs/dialog_service.hpp"

#include <system_error>

namespace orv::dialogs {

boost::asio::awaitable<DialogAnswer> ask(DialogService& service, MessageDialog dialog) {
  auto receiver = service.show(std::move(dialog));
  auto answer = co_await receiver.recv();
  if (!answer) co_return std::nullopt;
  co_return std::move(*answer);
}

PickedFolder accept_picked_folder(PickedFolder picked) {
  if (!picked || !picked->is_absolute()) return std::nullopt;
  // The error_code form keeps is_directory from throwing; a folder that is gone or unreadable
  // gives none.
  std::error_code ec;
  if (!std::filesystem::is_directory(*picked, ec) || ec) return std::nullopt;
  return picked;
}

boost::asio::awaitable<PickedFolder> pick_folder(FolderPicker& picker, std::string title) {
  auto receiver = picker.pick(FolderRequest{.title = std::move(title)});
  auto picked = co_await receiver.recv();
  if (!picked) co_return std::nullopt;
  co_return accept_picked_folder(std::move(*picked));
}

}  // namespace orv::dialogs
