// The reference side of the start-up benchmark: a standalone GTK + WebKitGTK
// program, built apart from the application, that opens one 1200 × 700 window
// showing a page. It writes one byte to descriptor 3 when the page has
// finished loading.
//
//   shell_startup_minimal URL
#include <unistd.h>

#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 700);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                     if (e != WEBKIT_LOAD_FINISHED) return;
                     const char byte = 1;
                     (void)!::write(3, &byte, 1);
                     ::_exit(0);
                   }),
                   nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 1;
}
