// The GTK dialog service on a real display (Xvfb, see run_gtk.sh): dialogs
// are asked for from runtime threads, appear on the GTK main loop parented to
// the window `main`, show their text as plain text, and the test answers
// them the way a person would, by pressing their buttons.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "local-providers/runtime/runtime.hpp"
#include "platform/dialogs/gtk_dialogs.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/native.hpp"

namespace orv::dialogs {
namespace {

struct Display {
  explicit Display(std::unique_ptr<webview::App> a) : app(std::move(a)) {}
  std::unique_ptr<webview::App> app;
  rt::Runtime runtime;
};
Display* display = nullptr;

template <class F>
void pump_until(F done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

// The first visible top-level window of that type, or null.
template <class Check>
GtkWindow* find_toplevel(Check is_type) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l; l = l->next) {
    if (is_type(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WINDOW(l->data);
  }
  g_list_free(all);
  return found;
}

GtkWindow* wait_for_toplevel(bool (*is_type)(gpointer)) {
  GtkWindow* found = nullptr;
  pump_until([&] { return (found = find_toplevel(is_type)) != nullptr; });
  return found;
}

bool is_message_dialog(gpointer w) { return GTK_IS_MESSAGE_DIALOG(w); }
bool is_chooser_dialog(gpointer w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); }

webview::Window& window(const std::string& label) {
  if (webview::Window* w = display->app->window(label)) return *w;
  webview::WindowOptions options;
  options.label = label;
  options.url = "about:blank";
  auto made = display->app->create_window(std::move(options));
  EXPECT_TRUE(made.has_value());
  return **made;
}

// Waits on the GTK loop for a task running on the runtime.
template <class T>
T finish(rt::TaskHandle<T>& task) {
  pump_until([&] { return task.is_finished(); });
  auto r = task.wait_blocking();
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

std::string label_text(GtkWidget* button) { return gtk_button_get_label(GTK_BUTTON(button)); }

TEST(GtkMessageDialog, ShowsPlainTextOnTheMainLoopParentedToMain) {
  GtkDialogs service(*display->app);
  webview::Window& main = window("main");
  const std::string message = "Папка: /home/u/<span size=\"1\">hidden</span>&amp;\nРежим: только чтение.";
  MessageDialog request{.title = "Открыть папку ассистенту?", .message = message, .level = DialogLevel::Warning,
                        .buttons = {"Отклонить", "Раз_решить", "Закрыть"}};
  // Asked for from a runtime thread; the call returns before any dialog exists.
  auto task = display->runtime.spawn([&service, request]() -> boost::asio::awaitable<DialogAnswer> {
    co_return co_await ask(service, request);
  });
  GtkWindow* dialog = wait_for_toplevel(is_message_dialog);
  EXPECT_EQ(gtk_window_get_transient_for(dialog), webview::native_window(main));
  EXPECT_STREQ(gtk_window_get_title(dialog), "Открыть папку ассистенту?");
  gboolean markup = TRUE;
  gchar* text = nullptr;
  g_object_get(dialog, "use-markup", &markup, "text", &text, nullptr);
  EXPECT_FALSE(markup);
  EXPECT_EQ(std::string(text), message);
  g_free(text);
  // The label the person reads holds the raw text, tags and all.
  GList* labels = gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))));
  ASSERT_NE(labels, nullptr);
  EXPECT_EQ(std::string(gtk_label_get_text(GTK_LABEL(labels->data))), message);
  EXPECT_FALSE(gtk_label_get_use_markup(GTK_LABEL(labels->data)));
  g_list_free(labels);
  // The buttons, in order, with their labels as given (no mnemonic).
  for (int i = 0; i < 3; ++i) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), i);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(label_text(button), request.buttons[i]);
    EXPECT_FALSE(gtk_button_get_use_underline(GTK_BUTTON(button)));
  }
  EXPECT_FALSE(task.is_finished()) << "the answer came before the person pressed anything";
  gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 1)));
  EXPECT_EQ(finish(task), DialogAnswer("Раз_решить"));
  pump_until([] { return find_toplevel(is_message_dialog) == nullptr; });
}

TEST(GtkMessageDialog, ClosingItAnswersNone) {
  GtkDialogs service(*display->app);
  window("main");
  auto close_box = display->runtime.spawn(ask(service, {.title = "t", .message = "m", .buttons = {"Да"}}));
  gtk_window_close(wait_for_toplevel(is_message_dialog));
  EXPECT_EQ(finish(close_box), std::nullopt);

  // A dialog whose parent window closes ends with it, answering none.
  webview::Window& other = window("other");
  auto orphaned = display->runtime.spawn(ask(service, {.title = "t", .message = "m", .buttons = {"Да"}, .parent = "other"}));
  GtkWindow* dialog = wait_for_toplevel(is_message_dialog);
  EXPECT_EQ(gtk_window_get_transient_for(dialog), webview::native_window(other));
  other.close();
  EXPECT_EQ(finish(orphaned), std::nullopt);

  // Without a window of that label there is no parent.
  auto unparented = display->runtime.spawn(ask(service, {.title = "t", .message = "m", .buttons = {"Да"}, .parent = "gone"}));
  dialog = wait_for_toplevel(is_message_dialog);
  EXPECT_EQ(gtk_window_get_transient_for(dialog), nullptr);
  gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 0)));
  EXPECT_EQ(finish(unparented), DialogAnswer("Да"));

  // Four buttons are more than a dialog shows: no dialog, no answer.
  auto too_many = display->runtime.spawn(ask(service, {.title = "t", .message = "m", .buttons = {"1", "2", "3", "4"}}));
  EXPECT_EQ(finish(too_many), std::nullopt);
}

// Opens `folder` in a file chooser dialog as a person would (the chooser
// loads folders on the main loop); choose() then presses the accept button.
void open_in(GtkWindow* chooser, const std::filesystem::path& folder) {
  ASSERT_TRUE(gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.c_str()));
  pump_until([&] {
    gchar* current = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    const bool there = current && folder == current;
    g_free(current);
    return there;
  });
}
void choose(GtkWindow* chooser, const std::filesystem::path& folder) {
  open_in(chooser, folder);
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
}

TEST(GtkFolderPicker, ChoosesAFolderParentedToMain) {
  GtkDialogs service(*display->app);
  webview::Window& main = window("main");
  char templ[] = "/tmp/orv-picker-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const std::filesystem::path base(templ);
  std::filesystem::create_directories(base / "chosen");

  auto task = display->runtime.spawn(pick_folder(service, "Папка для файлов и терминала"));
  GtkWindow* chooser = wait_for_toplevel(is_chooser_dialog);
  EXPECT_STREQ(gtk_window_get_title(chooser), "Папка для файлов и терминала");
  EXPECT_EQ(gtk_window_get_transient_for(chooser), webview::native_window(main));
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  choose(chooser, base / "chosen");
  EXPECT_EQ(finish(task), PickedFolder(base / "chosen"));

  // Cancelled: none.
  auto cancelled = display->runtime.spawn(pick_folder(service, "Папка для терминала"));
  gtk_dialog_response(GTK_DIALOG(wait_for_toplevel(is_chooser_dialog)), GTK_RESPONSE_CANCEL);
  EXPECT_EQ(finish(cancelled), std::nullopt);

  // A folder that is gone by the time the answer is read: none.
  auto vanished = display->runtime.spawn(pick_folder(service, "Папка для терминала"));
  chooser = wait_for_toplevel(is_chooser_dialog);
  std::filesystem::create_directories(base / "brief");
  open_in(chooser, base / "brief");
  std::filesystem::remove(base / "brief");
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  EXPECT_EQ(finish(vanished), std::nullopt);

  std::filesystem::remove_all(base);
}

TEST(GtkFolderPicker, ClosingTheParentAnswersNone) {
  GtkDialogs service(*display->app);
  webview::Window& other = window("picker-parent");
  auto task = display->runtime.spawn([&service]() -> boost::asio::awaitable<PickedFolder> {
    auto receiver = service.pick({.title = "t", .parent = "picker-parent"});
    auto picked = co_await receiver.recv();
    co_return picked ? std::move(*picked) : std::nullopt;
  });
  GtkWindow* chooser = wait_for_toplevel(is_chooser_dialog);
  EXPECT_EQ(gtk_window_get_transient_for(chooser), webview::native_window(other));
  other.close();
  EXPECT_EQ(finish(task), std::nullopt);
  pump_until([] { return find_toplevel(is_chooser_dialog) == nullptr; });

  // Without a window of that label the picker has no parent and still works.
  auto unparented = display->runtime.spawn([&service]() -> boost::asio::awaitable<PickedFolder> {
    auto receiver = service.pick({.title = "t", .parent = "gone"});
    auto picked = co_await receiver.recv();
    co_return picked ? std::move(*picked) : std::nullopt;
  });
  chooser = wait_for_toplevel(is_chooser_dialog);
  EXPECT_EQ(gtk_window_get_transient_for(chooser), nullptr);
  choose(chooser, "/");
  EXPECT_EQ(finish(unparented), PickedFolder("/"));
}

}  // namespace
}  // namespace orv::dialogs

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  orv::webview::AppOptions options;
  options.ephemeral = true;
  auto app = orv::webview::App::create(options);
  if (!app) {
    std::fprintf(stderr, "no display: %s\n", app.error().text().c_str());
    return 1;
  }
  orv::dialogs::display = new orv::dialogs::Display(std::move(*app));
  const int code = RUN_ALL_TESTS();
  orv::dialogs::display->runtime.shutdown();
  delete orv::dialogs::display;
  return code;
}
