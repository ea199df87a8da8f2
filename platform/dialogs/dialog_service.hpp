// The native dialogs the application asks the person through: a message
// dialog with up to three named buttons and a folder picker. Both are shown
// asynchronously on the main loop and answer once through a one-shot, so a
// runtime task waits for the person without blocking any thread.
//
// The interfaces carry no GTK type: command code and its tests use them
// without a display. gtk_dialogs.hpp is the real service, scripted_dialogs.hpp
// a fake that tests answer by hand.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "local-providers/runtime/oneshot.hpp"

namespace orv::dialogs {

enum class DialogLevel : std::uint8_t { Info = 0, Warning = 1, Error = 2 };

inline constexpr std::size_t kMaxButtons = 3;

struct MessageDialog {
  std::string title;
  // Shown as plain text, never read as markup: text from outside (paths,
  // commands) cannot restyle or hide what the dialog says.
  std::string message;
  DialogLevel level = DialogLevel::Warning;
  // At most kMaxButtons labels, shown in this order, plain text (no mnemonic).
  std::vector<std::string> buttons;
  // The label of the window the dialog belongs to; without such a window the
  // dialog has no parent.
  std::string parent = "main";
};

// The label of the button the person pressed, or none when the dialog was
// closed any other way (close box, Escape, its parent closing).
using DialogAnswer = std::optional<std::string>;

class DialogService {
 public:
  virtual ~DialogService() = default;
  // Any thread; returns at once. The answer arrives once on the receiver;
  // the receiver is closed without an answer when the dialog cannot be shown
  // (more than kMaxButtons buttons, no main loop).
  virtual rt::OneshotReceiver<DialogAnswer> show(MessageDialog dialog) = 0;
};

struct FolderRequest {
  std::string title;
  std::string parent = "main";
};

using PickedFolder = std::optional<std::filesystem::path>;

class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  // Any thread; returns at once. The chosen folder, or none when the person
  // cancelled; closed without an answer when no picker could be shown.
  virtual rt::OneshotReceiver<PickedFolder> pick(FolderRequest request) = 0;
};

// Shows the dialog and waits for the person: the pressed button's label, or
// none (closed another way, not shown, or the waiting task cancelled).
boost::asio::awaitable<DialogAnswer> ask(DialogService& service, MessageDialog dialog);

// Asks for a folder with this title, parented to the window `main`: an
// absolute path of an existing folder (links followed), or none when the
// person cancelled, no picker could be shown, or the path is not such a
// folder (any more).
boost::asio::awaitable<PickedFolder> pick_folder(FolderPicker& picker, std::string title);

// The folder test of pick_folder, applied to a path the picker gave.
PickedFolder accept_picked_folder(PickedFolder picked);

}  // namespace orv::dialogs
