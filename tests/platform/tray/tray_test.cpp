// The tray icon against a real session bus: no host at first (so the window
// must minimise rather than hide), then a tray host appears, reads the menu
// over dbusmenu and chooses an item.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/tray/tray.hpp"

namespace orv::tray {
namespace {

std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Runs a command while this thread keeps serving the item on the bus (the
// command may be a call to this very process).
std::string capture(const std::string& command);

// Runs the main loop until `done` holds or 20 s have passed.
template <class F>
bool pump_until(F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(10'000);
  }
  return true;
}

std::string capture(const std::string& command) {
  std::atomic<bool> done{false};
  std::string out;
  std::thread runner([&] {
    out = run_command(command);
    done = true;
  });
  pump_until([&] { return done.load(); });
  runner.join();
  return out;
}

// The fake tray host: owns the watcher's name and records each item.
class Host {
 public:
  Host() {
    record_ = std::filesystem::temp_directory_path() / ("orv-tray-test-" + std::to_string(::getpid()));
    std::filesystem::remove(record_);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/bin/python3", "/usr/bin/python3", ORV_FAKE_WATCHER, record_.c_str(), nullptr);
      ::_exit(127);
    }
  }
  ~Host() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove(record_);
  }
  // "<bus name> <item path>" once the item registered.
  std::pair<std::string, std::string> item() const {
    std::ifstream in(record_);
    std::string name, path;
    in >> name >> path;
    return {name, path};
  }
  std::string menu_path() const {
    auto [name, path] = item();
    const std::string reply = capture("gdbus call --session --dest " + name + " --object-path " + path +
                                      " --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Menu");
    const std::string marker = "objectpath '";
    const std::size_t at = reply.find(marker);
    if (at == std::string::npos) return "";
    const std::size_t from = at + marker.size();
    return reply.substr(from, reply.find('\'', from) - from);
  }

 private:
  std::filesystem::path record_;
  pid_t pid_ = -1;
};

TEST(StatusNotifierTray, NoHostThenAHostThatReadsAndChoosesTheMenu) {
  std::vector<std::string> chosen;
  TrayHandlers handlers;
  handlers.on_item = [&](const std::string& id) { chosen.push_back(id); };
  auto tray = make_status_notifier_tray("ai.orvesta.desktop.test", "ai.orvesta.desktop", "open", handlers);
  ASSERT_TRUE(tray) << tray.error().text();
  const Menu menu = {{MenuItem::Kind::Item, "status", "Нет связи с orvesta.ai", false},
                     {MenuItem::Kind::Separator, "", "", true},
                     {MenuItem::Kind::Item, "open", "Открыть Orvesta", true},
                     {MenuItem::Kind::Item, "quit", "Выйти", true}};
  ASSERT_TRUE((*tray)->set_menu(menu));
  // Nobody shows the icon: the application must not hide its window.
  EXPECT_FALSE((*tray)->has_host());

  Host host;
  ASSERT_TRUE(pump_until([&] { return (*tray)->has_host(); })) << "the item never reached the tray host";
  std::string path;
  ASSERT_TRUE(pump_until([&] { return !(path = host.menu_path()).empty(); }));
  const auto [name, item_path] = host.item();

  // The layout carries the texts, the disabled status line and the separator.
  std::string layout;
  ASSERT_TRUE(pump_until([&] {
    layout = capture("gdbus call --session --dest " + name + " --object-path " + path +
                     " --method com.canonical.dbusmenu.GetLayout 0 10 '[\"label\", \"enabled\", \"type\"]'");
    return layout.find("Выйти") != std::string::npos;
  })) << layout;
  EXPECT_NE(layout.find("'label': <'Нет связи с orvesta.ai'>, 'enabled': <false>"), std::string::npos) << layout;
  EXPECT_NE(layout.find("'type': <'separator'>"), std::string::npos) << layout;

  // Choosing "Выйти" reaches the handler with its id; so does the middle
  // click, as "open".
  const std::string quit_marker = "'label': <'Выйти'>";
  const std::size_t label_at = layout.find(quit_marker);
  ASSERT_NE(label_at, std::string::npos);
  const std::size_t item_at = layout.rfind("<(", label_at);
  const int quit_id = std::atoi(layout.c_str() + item_at + 2);
  capture("gdbus call --session --dest " + name + " --object-path " + path + " --method com.canonical.dbusmenu.Event " +
          std::to_string(quit_id) + " clicked '<0>' 0");
  ASSERT_TRUE(pump_until([&] { return !chosen.empty(); }));
  capture("gdbus call --session --dest " + name + " --object-path " + item_path +
          " --method org.kde.StatusNotifierItem.SecondaryActivate 0 0");
  ASSERT_TRUE(pump_until([&] { return chosen.size() >= 2; }));
  EXPECT_EQ(chosen, (std::vector<std::string>{"quit", "open"}));
}

}  // namespace
}  // namespace orv::tray

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
