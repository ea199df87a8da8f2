/*
 * Answers dialog and folder requests without a display. A request takes the oldest scripted answer
 * if there is one; otherwise it is parked with its sender until a waiting test takes it out and
 * answers it. Dialogs and pickers have separate queues, and one mutex guards these, the records
 * and the refusal flag.
 */
#include "platform/dialogs/scripted_dialogs.hpp"

namespace orv::dialogs {

rt::OneshotReceiver<DialogAnswer> ScriptedDialogs::show(MessageDialog dialog) {
  auto [tx, rx] = rt::oneshot<DialogAnswer>();
  std::lock_guard lock(mutex_);
  // A refused request is not recorded and uses up no scripted answer. Returning destroys tx
  // unsent, which closes the one-shot.
  if (refuse_ || dialog.buttons.size() > kMaxButtons) return std::move(rx);
  shown_dialogs_.push_back(dialog);
  if (!scripted_answers_.empty()) {
    tx.send(std::move(scripted_answers_.front()));
    scripted_answers_.pop_front();
    return std::move(rx);
  }
  held_dialogs_.push_back(std::make_unique<HeldDialog>(HeldDialog{std::move(dialog), std::move(tx)}));
  // Dialog and picker waiters share this condition variable, so waking just one could pick a
  // waiter whose own queue is still empty.
  arrived_.notify_all();
  return std::move(rx);
}

rt::OneshotReceiver<PickedFolder> ScriptedDialogs::pick(FolderRequest request) {
  auto [tx, rx] = rt::oneshot<PickedFolder>();
  std::lock_guard lock(mutex_);
  if (refuse_) return std::move(rx);
  shown_pickers_.push_back(request);
  if (!scripted_folders_.empty()) {
    tx.send(std::move(scripted_folders_.front()));
    scripted_folders_.pop_front();
    return std::move(rx);
  }
  held_pickers_.push_back(std::make_unique<HeldPicker>(HeldPicker{std::move(request), std::move(tx)}));
  arrived_.notify_all();
  return std::move(rx);
}

void ScriptedDialogs::script_answer(DialogAnswer label) {
  std::lock_guard lock(mutex_);
  scripted_answers_.push_back(std::move(label));
}

void ScriptedDialogs::script_folder(PickedFolder folder) {
  std::lock_guard lock(mutex_);
  scripted_folders_.push_back(std::move(folder));
}

void ScriptedDialogs::refuse_all(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_ = refuse;
}

std::unique_ptr<ScriptedDialogs::HeldDialog> ScriptedDialogs::wait_for_dialog(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate is checked before sleeping, so a dialog that is already held is returned at
  // once.
  if (!arrived_.wait_for(lock, limit, [&] { return !held_dialogs_.empty(); })) return nullptr;
  // Ownership passes to the caller, so a second wait gets the next dialog.
  auto held = std::move(held_dialogs_.front());
  held_dialogs_.pop_front();
  return held;
}

std::unique_ptr<ScriptedDialogs::HeldPicker> ScriptedDialogs::wait_for_picker(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!arrived_.wait_for(lock, limit, [&] { return !held_pickers_.empty(); })) return nullptr;
  auto held = std::move(held_pickers_.front());
  held_pickers_.pop_front();
  return held;
}

std::vector<MessageDialog> ScriptedDialogs::shown_dialogs() const {
  std::lock_guard lock(mutex_);
  return shown_dialogs_;
}

std::vector<FolderRequest> ScriptedDialogs::shown_pickers() const {
  std::lock_guard lock(mutex_);
  return shown_pickers_;
}

}  // namespace orv::dialogs
