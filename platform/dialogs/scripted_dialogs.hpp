// A dialog service for tests: no display. Each dialog or picker that is shown
// is recorded and held open until the test answers it, or answered at once
// from a script of answers queued beforehand.
//
//   ScriptedDialogs fake;
//   fake.script_answer("Разрешить");              // the next dialog answers so
//   auto held = fake.wait_for_dialog();           // or: wait for one, look at it,
//   held->answer(std::nullopt);                   //     and close it
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/dialogs/dialog_service.hpp"

namespace orv::dialogs {

class ScriptedDialogs final : public DialogService, public FolderPicker {
 public:
  // One dialog that is being shown and not answered yet.
  struct HeldDialog {
    MessageDialog dialog;
    rt::OneshotSender<DialogAnswer> sender;
    // Presses the button with that label (none: closes the dialog).
    void answer(DialogAnswer label) { sender.send(std::move(label)); }
  };
  struct HeldPicker {
    FolderRequest request;
    rt::OneshotSender<PickedFolder> sender;
    void answer(PickedFolder folder) { sender.send(std::move(folder)); }
  };

  rt::OneshotReceiver<DialogAnswer> show(MessageDialog dialog) override;
  rt::OneshotReceiver<PickedFolder> pick(FolderRequest request) override;

  // The next dialogs (pickers) answer these at once, in order.
  void script_answer(DialogAnswer label);
  void script_folder(PickedFolder folder);
  // Until these are called, no dialog or picker can be shown: the one-shot is
  // closed without an answer (a service that could not show it).
  void refuse_all(bool refuse);

  // Waits until a dialog (picker) is held open and takes it; none after the
  // time limit.
  std::unique_ptr<HeldDialog> wait_for_dialog(std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::unique_ptr<HeldPicker> wait_for_picker(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Every dialog and picker shown so far, answered or not, in order.
  std::vector<MessageDialog> shown_dialogs() const;
  std::vector<FolderRequest> shown_pickers() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  bool refuse_ = false;
  std::deque<DialogAnswer> scripted_answers_;
  std::deque<PickedFolder> scripted_folders_;
  std::deque<std::unique_ptr<HeldDialog>> held_dialogs_;
  std::deque<std::unique_ptr<HeldPicker>> held_pickers_;
  std::vector<MessageDialog> shown_dialogs_;
  std::vector<FolderRequest> shown_pickers_;
};

}  // namespace orv::dialogs
