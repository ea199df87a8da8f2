/*
 * Shows GTK message dialogs and folder pickers for callers on any thread. show and pick make a
 * one-shot, post the GTK work to the main loop with its sender and return the receiver at once.
 * The sender then lives in a heap record owned by the GTK object, and a response handler sends the
 * answer through it. Freeing that record unanswered closes the one-shot, so a waiting task is not
 * left hanging.
 */
#include "platform/dialogs/gtk_dialogs.hpp"

#include <gtk/gtk.h>

#include <memory>

#include "platform/webview/native.hpp"

namespace orv::dialogs {
namespace {

// Null when no window has this label; the dialog is then shown without a parent and not modal.
GtkWindow* parent_window(webview::App& app, const std::string& label) {
  webview::Window* window = app.window(label);
  return window ? webview::native_window(*window) : nullptr;
}

GtkMessageType message_type(DialogLevel level) {
  switch (level) {
    case DialogLevel::Info: return GTK_MESSAGE_INFO;
    case DialogLevel::Warning: return GTK_MESSAGE_WARNING;
    case DialogLevel::Error: return GTK_MESSAGE_ERROR;
  }
  return GTK_MESSAGE_WARNING;
}

// Lives as long as the dialog's response handler: freed with the dialog, so
// a dialog destroyed without a response (its parent closed) closes the
// one-shot and the asking task sees none.
struct PendingMessage {
  rt::OneshotSender<DialogAnswer> answer;
  std::vector<std::string> labels;
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<PendingMessage*>(data);
  DialogAnswer answer;
  // Responses from 0 up are button indexes, as show_message_now numbers them. GTK's own, such as
  // closing the window, are negative and leave the answer none.
  if (response >= 0 && static_cast<std::size_t>(response) < pending->labels.size()) answer = pending->labels[response];
  pending->answer.send(std::move(answer));
  // Comes last, since destroying the dialog drops the handler that owns `pending`.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void show_message_now(webview::App& app, MessageDialog request, rt::OneshotSender<DialogAnswer> answer) {
  GtkWindow* parent = parent_window(app, request.parent);
  // "%s" keeps the message plain text: GtkMessageDialog reads markup only
  // when asked to, and it is never asked here.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, message_type(request.level),
                                             GTK_BUTTONS_NONE, "%s", request.message.c_str());
  // Labels and message come from outside, so "<b>" must appear as typed.
  g_object_set(dialog, "use-markup", FALSE, nullptr);
  gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  gtk_window_set_modal(GTK_WINDOW(dialog), parent != nullptr);
  for (std::size_t i = 0; i < request.buttons.size(); ++i) {
    // A plain label: gtk_dialog_add_button would read "_" as a mnemonic.
    GtkWidget* button = gtk_button_new_with_label(request.buttons[i].c_str());
    gtk_widget_set_can_default(button, TRUE);
    // The index is the response id by which on_message_response finds the label.
    gtk_dialog_add_action_widget(GTK_DIALOG(dialog), button, static_cast<gint>(i));
    gtk_widget_show(button);
  }
  // Enter presses the first button, which the callers make the refusal.
  if (!request.buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  // The labels are moved out here, so the buttons must be built before.
  auto* pending = new PendingMessage{std::move(answer), std::move(request.buttons)};
  // From here the signal connection owns `pending`; its destroy notifier is the only place that
  // deletes it.
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_message_response), pending,
                        [](gpointer data, GClosure*) { delete static_cast<PendingMessage*>(data); }, GConnectFlags{});
  gtk_widget_show(dialog);
}

// The picker's state: answered once, by its response or by its parent's end.
struct PendingPick {
  rt::OneshotSender<PickedFolder> answer;
  // Also the mark of an open question: null once answered, which makes a second finish do nothing.
  GtkFileChooserNative* chooser = nullptr;
  GtkWindow* parent = nullptr;
  gulong parent_handler = 0;

  void finish(PickedFolder folder) {
    if (!chooser) return;
    answer.send(std::move(folder));
    // The parent outlives the picker in the usual case; a handler left on it would later be called
    // with a freed record.
    if (parent_handler) g_signal_handler_disconnect(parent, parent_handler);
    GtkFileChooserNative* done = chooser;
    // Cleared before the reference is dropped, as nothing in this record may be touched
    // afterwards.
    chooser = nullptr;
    // Dropping our reference frees the chooser and with it this record.
    g_object_unref(done);
  }
};

void on_pick_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<PendingPick*>(data);
  PickedFolder folder;
  if (response == GTK_RESPONSE_ACCEPT) {
    // The name is allocated by GTK and freed here; it is null when the choice has no local path,
    // and the answer stays none.
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      folder = std::filesystem::path(name);
      g_free(name);
    }
  }
  pending->finish(std::move(folder));
}

void on_pick_parent_gone(GtkWidget*, gpointer data) {
  auto* pending = static_cast<PendingPick*>(data);
  // The parent is being destroyed and drops its handlers itself, so finish must not disconnect
  // this one.
  pending->parent_handler = 0;
  if (pending->chooser) gtk_native_dialog_hide(GTK_NATIVE_DIALOG(pending->chooser));
  pending->finish(std::nullopt);
}

// A native chooser is no widget and its parent does not own it: the reference made here is held
// until finish drops it.
void show_picker_now(webview::App& app, FolderRequest request, rt::OneshotSender<PickedFolder> answer) {
  GtkWindow* parent = parent_window(app, request.parent);
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(request.title.c_str(), parent,
                                                              GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), parent != nullptr);
  auto* pending = new PendingPick{std::move(answer), chooser, parent, 0};
  // Ties the record's life to the chooser, so both handlers can use it while the chooser exists.
  g_object_set_data_full(G_OBJECT(chooser), "orv-pending-pick", pending,
                         [](gpointer data) { delete static_cast<PendingPick*>(data); });
  g_signal_connect(chooser, "response", G_CALLBACK(on_pick_response), pending);
  // Without a parent parent_handler stays 0, and finish has nothing to disconnect.
  if (parent) pending->parent_handler = g_signal_connect(parent, "destroy", G_CALLBACK(on_pick_parent_gone), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

rt::OneshotReceiver<DialogAnswer> GtkDialogs::show(MessageDialog dialog) {
  auto [tx, rx] = rt::oneshot<DialogAnswer>();
  // Returning drops the sender unused, which closes the receiver: the caller sees a dialog that
  // could not be shown.
  if (dialog.buttons.size() > kMaxButtons) return std::move(rx);
  // `app` is captured by reference and must still exist when the main loop runs this. The lambda
  // is mutable so that it can move the request and sender on.
  webview::post_to_main([&app = app_, dialog = std::move(dialog), tx = std::move(tx)]() mutable {
    show_message_now(app, std::move(dialog), std::move(tx));
  });
  return std::move(rx);
}

rt::OneshotReceiver<PickedFolder> GtkDialogs::pick(FolderRequest request) {
  auto [tx, rx] = rt::oneshot<PickedFolder>();
  webview::post_to_main([&app = app_, request = std::move(request), tx = std::move(tx)]() mutable {
    show_picker_now(app, std::move(request), std::move(tx));
  });
  // A structured binding is not moved implicitly on return, so the move is written out.
  return std::move(rx);
}

}  // namespace orv::dialogs
