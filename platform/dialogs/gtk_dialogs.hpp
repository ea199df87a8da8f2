// The real dialog service on GTK 3: GtkMessageDialog for questions and
// GtkFileChooserNative (select-folder) for the folder picker. Every GTK call
// runs on the GTK main loop; a request from another thread is posted there
// and the dialog is shown without a nested main loop (no gtk_dialog_run), so
// nothing waits on the main thread while the person decides.
#pragma once

#include "platform/dialogs/dialog_service.hpp"
#include "platform/webview/app.hpp"

namespace orv::dialogs {

class GtkDialogs final : public DialogService, public FolderPicker {
 public:
  // `app` must outlive every dialog shown through this service.
  explicit GtkDialogs(webview::App& app) : app_(app) {}

  rt::OneshotReceiver<DialogAnswer> show(MessageDialog dialog) override;
  rt::OneshotReceiver<PickedFolder> pick(FolderRequest request) override;

 private:
  webview::App& app_;
};

}  // namespace orv::dialogs
