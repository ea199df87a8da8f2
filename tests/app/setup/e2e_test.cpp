// End to end: the application's start in a real WebKitGTK window against a
// fake service on loopback. run_e2e.sh runs it in a private network namespace
// where the chat host resolves to this process's HTTPS server (when one
// listens) with a certificate of a test CA.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <fstream>
#include <sstream>

#include "app/commands/gate.hpp"
#include "app/shell/shell_state.hpp"
#include "app/shell/context.hpp"
#include "app/shell/deep_links.hpp"
#include "app/shell/run_app.hpp"
#include "app/shell/setup_app.hpp"
#include "app/shell/single_start.hpp"
#include "local-providers/engine/preferences.hpp"
#include "local-providers/engine/settings.hpp"
#include "local-providers/process/sandbox_main.hpp"
#include "local-providers/runtime/runtime.hpp"
#include "orv/engine_build_settings.hpp"
#include "platform/keystore/secret_service_key_store.hpp"
#include "platform/opener/recording_opener.hpp"
#include "tests/http/support/loopback_server.hpp"
#include "tests/relay/session/fake_service.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/native.hpp"
#include "tests/support/knock.hpp"

extern char** environ;

namespace orv {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A safety bound for every wait: never reached while the application works.
constexpr auto kBound = 60s;

// ---- The fake service: the chat page, its HEAD answer and /desktop/config ----

class FakeService {
 public:
  FakeService() {
    tls_.use_certificate_chain_file(env("ORV_E2E_CERT"));
    tls_.use_private_key_file(env("ORV_E2E_KEY"), asio::ssl::context::pem);
    acceptor_ = std::make_unique<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 443));
    thread_ = std::thread([this] {
      for (;;) {
        beast::error_code ec;
        tcp::socket socket(io_);
        acceptor_->accept(socket, ec);
        if (ec || stopping_) return;
        std::lock_guard lock(mutex_);
        connections_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
      }
    });
  }
  ~FakeService() {
    stopping_ = true;
    ::shutdown(acceptor_->native_handle(), SHUT_RDWR);
    beast::error_code ec;
    acceptor_->close(ec);
    thread_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : connections_) t.join();
  }

  void answer_config(int status, std::string body) {
    std::lock_guard lock(mutex_);
    config_status_ = status;
    config_body_ = std::move(body);
  }
  int config_requests() const {
    std::lock_guard lock(mutex_);
    return config_requests_;
  }

 private:
  http::response<http::string_body> answer(const http::request<http::string_body>& request) {
    http::response<http::string_body> response{http::status::ok, request.version()};
    response.set(http::field::cache_control, "no-store");
    response.keep_alive(false);
    if (request.target() == "/desktop/config") {
      std::lock_guard lock(mutex_);
      ++config_requests_;
      response.result(static_cast<http::status>(config_status_));
      response.set(http::field::content_type, "application/json");
      response.body() = config_body_;
    } else {
      response.set(http::field::content_type, "text/html; charset=utf-8");
      response.body() = "<!doctype html><html><head><meta charset=\"utf-8\"><title>chat</title></head><body>chat</body></html>";
    }
    response.prepare_payload();
    return response;
  }

  void serve(tcp::socket socket) {
    beast::error_code ec;
    beast::ssl_stream<tcp::socket> stream(std::move(socket), tls_);
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(stream, buffer, request, ec);
    if (ec) return;
    auto response = answer(request);
    http::write(stream, response, ec);
    stream.shutdown(ec);
  }

  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::deque<std::thread> connections_;
  std::atomic<bool> stopping_{false};
  int config_status_ = 200;
  std::string config_body_;
  int config_requests_ = 0;
};

// Valid for every platform; this build's platform has no keys in it.
const std::string kRecord =
    R"({"min_version_macos":"0.0.1","recommended_version_macos":"0.0.1","min_version_windows":"0.0.1","recommended_version_windows":"0.0.1"})";

// ---- What the window did, seen from the test's thread ----

class Window {
 public:
  void loaded(const std::string& url) {
    std::lock_guard lock(mutex_);
    finished_.push_back(url);
    cv_.notify_all();
  }
  // Waits for a finished load whose address starts with `prefix`, after the
  // loads already looked at.
  std::string wait_load(std::string_view prefix) {
    std::unique_lock lock(mutex_);
    std::string found;
    cv_.wait_for(lock, kBound, [&] {
      for (; seen_ < finished_.size(); ++seen_) {
        if (finished_[seen_].starts_with(prefix)) {
          found = finished_[seen_++];
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> finished_;
  std::size_t seen_ = 0;
};

struct Evaluation {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::string> result;
};

void evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  auto* evaluation = static_cast<Evaluation*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  std::string text;
  if (value != nullptr) {
    char* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
    g_object_unref(value);
  } else {
    text = std::string("error: ") + (error ? error->message : "?");
    if (error) g_error_free(error);
  }
  std::lock_guard lock(evaluation->mutex);
  evaluation->result = std::move(text);
  evaluation->cv.notify_all();
}

// Reads the page through the window's own script hook.
std::string evaluate(webview::App& app, std::string script) {
  Evaluation evaluation;
  webview::post_to_main([&app, &evaluation, script] {
    WebKitWebView* view = webview::native_webview(app.window("main")->webview());
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, evaluated, &evaluation);
  });
  std::unique_lock lock(evaluation.mutex);
  evaluation.cv.wait_for(lock, kBound, [&] { return evaluation.result.has_value(); });
  return evaluation.result.value_or("no answer");
}

struct Snapshot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<bool> saved;
  std::string file;
};

void snapshot_taken(GObject* source, GAsyncResult* result, gpointer data) {
  auto* snapshot = static_cast<Snapshot*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  bool saved = false;
  if (surface != nullptr) {
    saved = cairo_surface_write_to_png(surface, snapshot->file.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
  }
  if (error) g_error_free(error);
  std::lock_guard lock(snapshot->mutex);
  snapshot->saved = saved;
  snapshot->cv.notify_all();
}

// Saves what the window `main` shows, as WebKit renders it, in the artifacts folder.
bool screenshot(webview::App& app, const std::string& name) {
  Snapshot snapshot;
  snapshot.file = (std::filesystem::path(env("ORV_E2E_ARTIFACTS")) / name).string();
  webview::post_to_main([&app, &snapshot] {
    WebKitWebView* view = webview::native_webview(app.window("main")->webview());
    webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 snapshot_taken, &snapshot);
  });
  std::unique_lock lock(snapshot.mutex);
  snapshot.cv.wait_for(lock, kBound, [&] { return snapshot.saved.has_value(); });
  return snapshot.saved.value_or(false) && std::filesystem::file_size(snapshot.file) > 1000;
}

// The standard output of a shell command.
std::string capture(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// A tray host on the session bus, started before the application builds its
// tray: it records the item that registers.
class TrayHost {
 public:
  TrayHost() {
    record_ = std::filesystem::temp_directory_path() / ("orv-e2e-tray-" + std::to_string(::getpid()));
    std::filesystem::remove(record_);
    std::string ready = capture("/usr/bin/python3 " ORV_FAKE_WATCHER " '" + record_.string() +
                                "' >/dev/null 2>&1 & echo $! > '" + record_.string() + ".pid'; sleep 0.1; "
                                "for i in $(seq 100); do gdbus call --session --dest org.freedesktop.DBus "
                                "--object-path /org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner "
                                "org.kde.StatusNotifierWatcher | grep -q true && echo up && break; sleep 0.05; done");
    EXPECT_NE(ready.find("up"), std::string::npos) << ready;
  }
  ~TrayHost() {
    capture("kill $(cat '" + record_.string() + ".pid')");
    std::filesystem::remove(record_);
    std::filesystem::remove(record_.string() + ".pid");
  }
  // The registered item's bus name and its menu's object path.
  std::pair<std::string, std::string> menu() const {
    std::ifstream in(record_);
    std::string name, path;
    in >> name >> path;
    if (std::getenv("ORV_E2E_DEBUG")) std::fprintf(stderr, "tray item: %s %s\n", name.c_str(), path.c_str());
    const std::string reply = capture("gdbus call --session --dest " + name + " --object-path " + path +
                                      " --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Menu");
    if (std::getenv("ORV_E2E_DEBUG")) std::fprintf(stderr, "menu property: %s\n", reply.c_str());
    const std::string marker = "objectpath '";
    const std::size_t at = reply.find(marker);
    if (at == std::string::npos) return {name, ""};
    const std::size_t from = at + marker.size();
    return {name, reply.substr(from, reply.find('\'', from) - from)};
  }
  // The menu's items: label and id, in order.
  std::vector<std::pair<std::string, int>> items() const {
    auto [name, path] = menu();
    const std::string layout = capture("gdbus call --session --dest " + name + " --object-path " + path +
                                       " --method com.canonical.dbusmenu.GetLayout 0 10 '[\"label\"]'");
    if (std::getenv("ORV_E2E_DEBUG")) std::fprintf(stderr, "layout: %s\n", layout.c_str());
    // Each child reads "<(ID, {'label': <'TEXT'>, ...}, [])>".
    std::vector<std::pair<std::string, int>> out;
    for (std::size_t at = layout.find("<("); at != std::string::npos; at = layout.find("<(", at + 2)) {
      const int id = std::atoi(layout.c_str() + at + 2);
      const std::size_t props_end = layout.find('}', at);
      const std::string props = layout.substr(at, props_end - at);
      const std::string marker = "'label': <'";
      const std::size_t label = props.find(marker);
      if (label == std::string::npos) continue;
      const std::size_t from = label + marker.size();
      out.emplace_back(props.substr(from, props.find('\'', from) - from), id);
    }
    return out;
  }
  // The middle click on the icon (StatusNotifier's secondary activation).
  void middle_click() const {
    std::ifstream in(record_);
    std::string item_name, item_path;
    in >> item_name >> item_path;
    capture("gdbus call --session --dest " + item_name + " --object-path " + item_path +
            " --method org.kde.StatusNotifierItem.SecondaryActivate 0 0");
  }
  void click(const std::string& label) const {
    auto [name, path] = menu();
    for (const auto& [text, id] : items()) {
      if (text != label) continue;
      capture("gdbus call --session --dest " + name + " --object-path " + path +
              " --method com.canonical.dbusmenu.Event " + std::to_string(id) + " clicked '<0>' 0");
      return;
    }
    ADD_FAILURE() << "no tray item " << label;
  }

 private:
  std::filesystem::path record_;
};

int run_second_start(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (const int failed = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ); failed != 0) {
    std::fprintf(stderr, "second start: posix_spawn %s: %s\n", argv[0], std::strerror(failed));
    return -1;
  }
  int status = 0;
  const pid_t waited = ::waitpid(pid, &status, 0);
  if (waited != pid || !WIFEXITED(status)) {
    std::fprintf(stderr, "second start: waitpid %d (errno %d), status %#x\n", static_cast<int>(waited), errno, status);
    return -1;
  }
  return WEXITSTATUS(status);
}

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Calls a command from the page (with `args`, a JSON object, when given) and
// gives its settled outcome as the page sees it: {"ok":true,"v":ANSWER} or
// {"ok":false,"e":ERROR}.
std::string page_invoke(webview::App& app, const std::string& command, const std::string& args = "") {
  static int calls = 0;
  const std::string slot = "window.__calls[" + std::to_string(++calls) + "]";
  const std::string call = args.empty() ? "'" + command + "'" : "'" + command + "', " + args;
  evaluate(app, "window.__calls = window.__calls || {}; window.__ORVESTA__.invoke(" + call + ").then("
                "function (v) { " + slot + " = JSON.stringify({ok: true, v: v}); }, "
                "function (e) { " + slot + " = JSON.stringify({ok: false, e: e}); }); 'called'");
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < until) {
    std::string answer = evaluate(app, "typeof " + slot + " === 'string' ? " + slot + " : ''");
    if (!answer.empty()) return answer;
    std::this_thread::sleep_for(20ms);
  }
  return "no answer";
}

using relay::testing::is_event;
using relay::testing::text_of;

std::size_t count_events(relay::testing::FakeService& service, std::string_view name) {
  return service.all([name](const boost::json::object& e) { return is_event(e, name); }).size();
}

// The provider agents that the test set-up installs from the registry.
std::string agents_bin() { return std::string(ORV_SOURCE_DIR) + "/tests/local-providers/engine/agents/node_modules/.bin"; }

using orv::test::knock;

// The standard output and exit code of a shell line.
std::pair<int, std::string> shell_output(const std::string& line) {
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  std::string out;
  char buf[256];
  while (std::size_t got = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, got);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// What the Secret Service holds for an API key of `account`.
std::pair<int, std::string> stored_key(const std::string& account) {
  return shell_output("secret-tool lookup service ai.orvesta.desktop.byok account '" + account + "' 2>/dev/null");
}

// The state that a provider report (relay) or list (page) gives `id`, or "absent".
std::string state_in(const boost::json::array& providers, std::string_view id) {
  for (const auto& p : providers) {
    const auto& o = p.as_object();
    if (o.at("id").as_string() != id) continue;
    if (const auto* state = o.if_contains("state")) return std::string(state->as_string());
    return std::string(o.at("health").at("state").as_string());
  }
  return "absent";
}

// The next provider report the relay sends after the events already looked
// at in which `id` has `state`.
std::optional<boost::json::object> next_report(relay::testing::FakeService& chat, std::string id, std::string state) {
  return chat.wait([id, state](const boost::json::object& e) {
    return is_event(e, "suppliers") && state_in(e.at("providers").as_array(), id) == state;
  });
}

// The page's provider commands with the relay connected: the list with this
// machine's health, a key saved in and removed from the real Secret Service,
// servers and profiles up to their limits and back, and the sign-ins; every
// change reaches the service as a new provider report.
void check_providers_from_the_page(webview::App& a, relay::testing::FakeService& chat, shell::ShellState& state,
                                   const opener::RecordingOpener& recorded) {
  auto value_of = [](const std::string& answer) -> boost::json::value {
    boost::system::error_code ec;
    auto parsed = boost::json::parse(answer, ec);
    if (ec || !parsed.is_object() || !parsed.as_object().at("ok").as_bool()) {
      ADD_FAILURE() << answer;
      return nullptr;
    }
    return parsed.at("v");
  };

  // The 15 built-ins (and the saved loopback server) with this machine's health.
  const auto listed = value_of(page_invoke(a, "list_local_providers"));
  ASSERT_TRUE(listed.is_array());
  const auto& list = listed.as_array();
  ASSERT_EQ(list.size(), 16u) << boost::json::serialize(list);
  const std::pair<const char*, const char*> agents[] = {{"antigravity", "agy"}, {"codex", "codex"},
                                                        {"claude", "claude"}, {"acp:gemini", "gemini"},
                                                        {"acp:opencode", "opencode"}, {"acp:kiro", "kiro-cli"},
                                                        {"acp:kimi", "kimi"}};
  for (const auto& [id, program] : agents) {
    const bool here = std::filesystem::exists(agents_bin() + "/" + program);
    EXPECT_EQ(state_in(list, id), here ? "ready" : "not_installed") << id;
  }
  for (const char* id : {"byok:openrouter", "byok:openai", "byok:anthropic", "byok:moonshot"}) {
    EXPECT_EQ(state_in(list, id), "needs_key") << id;
  }
  for (const char* id : {"local:ollama", "local:lmstudio", "local:mlx"}) EXPECT_EQ(state_in(list, id), "unreachable") << id;
  EXPECT_EQ(std::string(list[15].at("id").as_string()), "custom:1");

  // A loopback OpenAI-compatible server that lists its models only with the key.
  const std::string key = "sk-e2e-0123456789abcdef";
  test::LoopbackServer keyed;
  keyed.handle([key](const test::RecordedRequest& r) {
    if (r.header("Authorization") != "Bearer " + key) return test::Script::response(401, R"({"error":"no key"})");
    return test::Script::response(200, R"({"data":[{"id":"e2e-model"},{"id":"e2e-small"}]})");
  });
  const std::string added = page_invoke(a, "add_custom_server",
                                        R"({title: 'Keyed', baseUrl: ')" + keyed.base_url() + R"(/v1', key: null})");
  EXPECT_NE(added.find(R"("id":"custom:2")"), std::string::npos) << added;
  EXPECT_NE(added.find(R"("health":{"state":"needs_key"})"), std::string::npos) << added;
  EXPECT_TRUE(next_report(chat, "custom:2", "needs_key"));

  EXPECT_EQ(page_invoke(a, "save_byok_key", "{providerId: 'custom:2', key: '" + key + "'}"), R"({"ok":true,"v":null})");
  EXPECT_EQ(stored_key("custom:2"), std::make_pair(0, key));
  EXPECT_TRUE(next_report(chat, "custom:2", "ready"));
  const std::string probed = page_invoke(a, "probe_provider", "{providerId: 'custom:2'}");
  EXPECT_NE(probed.find(R"("health":{"state":"ready","version":null},"models":["e2e-model","e2e-small"])"),
            std::string::npos)
      << probed;

  EXPECT_EQ(page_invoke(a, "delete_byok_key", "{providerId: 'custom:2'}"), R"({"ok":true,"v":null})");
  EXPECT_EQ(stored_key("custom:2").first, 1) << "the key is still in the Secret Service";
  EXPECT_EQ(shell_output("secret-tool search --all service ai.orvesta.desktop.byok 2>&1").second.find("custom:2"),
            std::string::npos);
  EXPECT_TRUE(next_report(chat, "custom:2", "needs_key"));

  // Servers up to 16 and profiles up to 16; the 17th of each is refused.
  for (int n = 3; n <= 16; ++n) {
    const std::string id = "custom:" + std::to_string(n);
    const std::string answer =
        page_invoke(a, "add_custom_server", "{title: 'Box " + std::to_string(n) + "', baseUrl: 'http://127.0.0.1:9/v1'}");
    EXPECT_NE(answer.find("\"id\":\"" + id + "\""), std::string::npos) << answer;
    EXPECT_TRUE(next_report(chat, id, "unreachable")) << id;
  }
  EXPECT_EQ(page_invoke(a, "add_custom_server", "{title: 'One more', baseUrl: 'http://127.0.0.1:9/v1'}"),
            R"({"ok":false,"e":{"kind":"invalid_request","message":"at most 16 servers can be added"}})");
  for (int n = 1; n <= 16; ++n) {
    const std::string id = "codex@" + std::to_string(n);
    const std::string answer = page_invoke(a, "add_account_profile", "{providerId: 'codex', name: 'P" + std::to_string(n) + "'}");
    EXPECT_NE(answer.find("\"id\":\"" + id + "\""), std::string::npos) << answer;
    EXPECT_TRUE(next_report(chat, id, state_in(list, "codex"))) << id;
  }
  EXPECT_EQ(page_invoke(a, "add_account_profile", "{providerId: 'claude', name: 'One more'}"),
            R"({"ok":false,"e":{"kind":"invalid_request","message":"at most 16 profiles can be added"}})");
  const auto full = value_of(page_invoke(a, "list_local_providers"));
  ASSERT_TRUE(full.is_array());
  EXPECT_EQ(full.as_array().size(), 15u + 16u + 16u);

  // Back to where it was, one report per removal.
  for (int n = 2; n <= 16; ++n) {
    const std::string id = "custom:" + std::to_string(n);
    EXPECT_EQ(page_invoke(a, "remove_added_provider", "{providerId: '" + id + "'}"), R"({"ok":true,"v":null})");
    EXPECT_TRUE(next_report(chat, id, "absent")) << id;
  }
  for (int n = 1; n <= 16; ++n) {
    const std::string id = "codex@" + std::to_string(n);
    EXPECT_EQ(page_invoke(a, "remove_added_provider", "{providerId: '" + id + "'}"), R"({"ok":true,"v":null})");
    EXPECT_TRUE(next_report(chat, id, "absent")) << id;
  }
  const auto after = value_of(page_invoke(a, "list_local_providers"));
  ASSERT_TRUE(after.is_array());
  EXPECT_EQ(after.as_array().size(), 16u);
  EXPECT_EQ(page_invoke(a, "remove_added_provider", "{providerId: 'codex@1'}"),
            R"({"ok":false,"e":{"kind":"invalid_request","message":"unknown provider"}})");

  // Sign-ins: Claude's is a line for the terminal (a profile's in its own
  // folder, quoted for a POSIX shell); Codex's runs in the background, and
  // the browser's return to this computer's 127.0.0.1:1455 reaches it.
  EXPECT_EQ(page_invoke(a, "start_provider_login", "{providerId: 'claude'}"),
            R"({"ok":true,"v":{"mode":"terminal_command","command":"claude auth login"}})");
  const std::string profile = page_invoke(a, "add_account_profile", "{providerId: 'claude', name: 'Work'}");
  EXPECT_NE(profile.find(R"("id":"claude@1")"), std::string::npos) << profile;
  auto folder = config_folder(env("XDG_CONFIG_HOME"), env("HOME"));
  ASSERT_TRUE(folder);
  const auto line = value_of(page_invoke(a, "start_provider_login", "{providerId: 'claude@1'}"));
  ASSERT_TRUE(line.is_object());
  const std::string command(line.at("command").as_string());
  EXPECT_EQ(command, "CLAUDE_CONFIG_DIR='" + folder->string() + "-profiles/claude-1' claude auth login");
  // Run by a POSIX shell, the line gives the command the profile's folder.
  const std::string script = (std::filesystem::path(env("HOME")) / "sign-in.sh").string();
  std::ofstream(script) << "claude() { printf '%s' \"$CLAUDE_CONFIG_DIR\"; }\n" << command << "\n";
  const std::string quoted = command.substr(19, command.size() - 19 - std::string("' claude auth login").size());
  EXPECT_EQ(shell_output("sh " + script), std::make_pair(0, quoted));
  struct stat made{};
  ASSERT_EQ(::stat(quoted.c_str(), &made), 0) << quoted;
  EXPECT_EQ(made.st_mode & 0777, 0700u);
  EXPECT_EQ(page_invoke(a, "remove_added_provider", "{providerId: 'claude@1'}"), R"({"ok":true,"v":null})");

  if (!std::filesystem::exists(agents_bin() + "/codex")) {
    std::printf("[  SKIPPED ] the Codex sign-in: the registry agents are not installed (npm registry unreachable)\n");
    return;
  }
  state.engine.probe_limits.login = std::chrono::milliseconds(6000);
  EXPECT_EQ(knock(1455), "refused");
  EXPECT_EQ(page_invoke(a, "start_provider_login", "{providerId: 'codex'}"), R"({"ok":true,"v":{"mode":"browser"}})");
  std::string answer = knock(1455);
  for (int i = 0; i < 100 && !answer.starts_with("HTTP/1."); ++i) {
    std::this_thread::sleep_for(50ms);
    answer = knock(1455);
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.")) << answer << "; a probe of Codex says "
                                              << (answer.starts_with("HTTP/1.") ? std::string()
                                                                                : page_invoke(a, "probe_provider", "{providerId: 'codex'}"));
  // Its address went to the application's opener, the person's browser.
  auto opened = recorded.opened();
  for (int i = 0; i < 200 && opened.empty(); ++i) {
    std::this_thread::sleep_for(25ms);
    opened = recorded.opened();
  }
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].starts_with("https://auth.openai.com/oauth/authorize?")) << opened[0];
  // At the bound the run ends and the port closes again.
  for (int i = 0; i < 300 && answer != "refused"; ++i) {
    std::this_thread::sleep_for(50ms);
    answer = knock(1455);
  }
  EXPECT_EQ(answer, "refused") << "the sign-in outlived its bound";
}

TEST(Start, OfflineHandOverUpdateRequiredAndASecondStart) {
  ASSERT_FALSE(env("ORV_E2E_CA").empty()) << "run through run_e2e.sh";
  const std::string chat_host = env("ORV_E2E_CHAT_HOST");

  // The registry agents are on the search path the application starts with.
  ::setenv("PATH", (agents_bin() + ":" + env("PATH")).c_str(), 1);

  // This process is the first instance; the real executable is the second.
  auto claimed = shell::claim_single_start();
  ASSERT_TRUE(claimed && *claimed) << "the test must be the first instance";
  std::unique_ptr<single_instance::Guard> guard = std::move(**claimed);

  auto context = shell::build_context();
  ASSERT_TRUE(context);
  auto shared_context = std::make_shared<shell::AppContext>(std::move(*context));
  webview::AppOptions options = shell::framework_options(*shared_context);
  options.ephemeral = true;
  auto made = webview::App::create(options);
  ASSERT_TRUE(made) << made.error().text();
  std::unique_ptr<webview::App> app = std::move(*made);
  {
    // WebKit trusts the test CA's server certificate for the chat host only.
    GError* error = nullptr;
    GTlsCertificate* leaf = g_tls_certificate_new_from_file(env("ORV_E2E_CERT").c_str(), &error);
    ASSERT_NE(leaf, nullptr);
    webkit_web_context_allow_tls_certificate_for_host(webview::native_context(*app), leaf, chat_host.c_str());
    g_object_unref(leaf);
  }
  rt::Runtime runtime;
  auto core = shell::make_shell_core();
  ASSERT_TRUE(shell::install_handlers(*app, runtime, shared_context, core));

  // The fake service's pairing endpoint and relay socket on a port of their
  // own (same chat host, same test certificate), and a loopback model server
  // that the saved preferences name as an added server.
  std::optional<relay::testing::FakeService> relay_service;
  if (relay::testing::fake_service_installed()) {
    relay_service.emplace(std::vector<std::string>{"--tls", env("ORV_E2E_CERT"), env("ORV_E2E_KEY")});
  } else {
    std::printf("[  SKIPPED ] pairing and the relay: the fake service is not installed (npm ci)\n");
  }
  test::LoopbackServer model_server;
  {
    auto folder = config_folder(env("XDG_CONFIG_HOME"), env("HOME"));
    ASSERT_TRUE(folder);
    std::filesystem::create_directories(*folder);
    std::ofstream(*folder / std::string(preferences_file_name))
        << R"({"servers":[{"id":"custom:1","title":"Loopback","base":")" << model_server.base_url() << R"(/v1"}]})";
  }

  // Sign-in addresses are recorded, not opened in a browser.
  auto recorded_opener = std::make_shared<opener::RecordingOpener>();
  TrayHost tray;
  std::atomic<int> window_saves{0};
  Window window;
  std::mutex handed_mutex;
  std::vector<single_instance::Handover> handed;
  std::thread driver;
  auto on_ready = [&](webview::App& a) {
    shell::SetupScope scope{a, runtime, core, shell::chat_site_address(), std::make_shared<SecretServiceKeyStore>(),
                            std::nullopt, [&](const webview::PageLoadEvent& e) {
                              if (e.stage == webview::PageLoadEvent::Stage::Finished) window.loaded(e.url);
                            }};
    shell::SetupServices services;
    services.opener = recorded_opener;
    services.save_window_state = [&] { ++window_saves; };
    if (relay_service) {
      services.relay_origin = "https://" + chat_host + ":" + std::to_string(relay_service->port());
      services.relay_options.extra_roots = file_text(env("ORV_E2E_CA"));
      services.relay_options.timings.first_back_off = 100ms;
    }
    auto main = shell::setup_app(scope, services);
    ASSERT_TRUE(main) << main.error().text();
    (*main)->show();
    guard->set_callback([&](single_instance::Handover h) {
      std::lock_guard lock(handed_mutex);
      handed.push_back(std::move(h));
      webview::post_to_main([&a, core, chat_host, handover = handed.back()] {
        shell::single_instance_callback(a, *core, handover, "https://" + chat_host, *core->update_required);
      });
    });
    driver = std::thread([&] {
      const std::string chat_root = "https://" + chat_host + "/";
      // No service at all: the offline page.
      EXPECT_EQ(window.wait_load("orvesta-offline://localhost/retry"), "orvesta-offline://localhost/retry");
      EXPECT_EQ(evaluate(a, "document.title + '|' + document.querySelector('h1').textContent + '|' + "
                            "document.querySelector('a.btn').getAttribute('href')"),
                "Нет соединения|Нет соединения|/retry");
      EXPECT_NE(evaluate(a, "document.body.innerText").find("Не удалось открыть orvesta.ai."), std::string::npos);
      EXPECT_TRUE(screenshot(a, "offline.png"));

      // The service comes up; the retry button hands over to the chat page.
      auto service = std::make_unique<FakeService>();
      service->answer_config(200, kRecord);
      evaluate(a, "document.querySelector('a.btn').click(); 'clicked'");
      EXPECT_EQ(window.wait_load(chat_root), chat_root);
      EXPECT_EQ(evaluate(a, "document.title"), "chat");

      // The service requires a newer version: the update-required page.
      service->answer_config(426, "");
      core->retry.notify_one();
      EXPECT_EQ(window.wait_load("orvesta-offline://localhost/update-required?s="),
                "orvesta-offline://localhost/update-required?s=1");
      EXPECT_EQ(evaluate(a, "document.title + '|' + document.querySelector('.status').textContent"),
                "Нужно обновить приложение|Автоматическое обновление недоступно в этой сборке. Скачайте новую версию вручную.");
      EXPECT_TRUE(screenshot(a, "update-required.png"));
      // Every command is refused while an update is required.
      auto state = a.state<shell::ShellState>();
      ASSERT_TRUE(state);
      EXPECT_TRUE(state->relay_update_required->required.snapshot());
      webview::Caller caller{"main", "main", chat_root, 1};
      auto gate = commands::check_caller(caller, state->update_required->load());
      ASSERT_FALSE(gate);
      EXPECT_EQ(gate.error().message, "app update required");

      // The service accepts this version again; "check again" returns to the chat.
      service->answer_config(200, kRecord);
      evaluate(a, "document.querySelector('a.btn.secondary').click(); 'clicked'");
      EXPECT_EQ(window.wait_load(chat_root), chat_root);
      EXPECT_FALSE(state->update_required->load());
      EXPECT_FALSE(state->relay_update_required->required.snapshot());

      if (relay_service) {
        auto& chat = *relay_service;
        EXPECT_EQ(page_invoke(a, "device_status"), R"({"ok":true,"v":{"state":"unpaired","device_id":null}})");
        // The page pairs the device: the service sees the byte-exact body and
        // answers a code, which the page shows.
        const std::string paired = page_invoke(a, "start_device_pairing");
        EXPECT_EQ(paired, R"({"ok":true,"v":{"device_id":"device-1","code":"ABCD-1234","expires_at":"2030-01-01T00:00:00Z"}})");
        evaluate(a, "var p = JSON.parse(window.__calls[2]).v; document.body.textContent = "
                    "'device_id ' + p.device_id + ' code ' + p.code; 'shown'");
        EXPECT_EQ(evaluate(a, "document.body.innerText"), "device_id device-1 code ABCD-1234");
        auto pairing = chat.wait_event("pairing");
        ASSERT_TRUE(pairing);
        EXPECT_TRUE(pairing->at("ok").as_bool()) << boost::json::serialize(pairing->at("problems"));
        const std::string body(text_of(*pairing, "body"));
        const std::string head = R"({"hpke_public_key":")";
        const std::string tail = R"(","name":"Компьютер с Linux","platform":"linux"})";
        ASSERT_EQ(body.size(), head.size() + 43 + tail.size()) << body;
        EXPECT_TRUE(body.starts_with(head) && body.ends_with(tail)) << body;
        EXPECT_EQ(body.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", head.size()),
                  head.size() + 43);

        // The pairing wakes the relay loop, which connects at once.
        auto upgrade = chat.wait_event("upgrade");
        ASSERT_TRUE(upgrade);
        EXPECT_TRUE(upgrade->at("proof_ok").as_bool()) << boost::json::serialize(upgrade->at("problems"));
        ASSERT_TRUE(chat.wait_event("connected"));
        ASSERT_TRUE(chat.wait_event("suppliers"));

        // A sealed turn on the loopback model server streams back.
        test::Script turn = test::Script::sse_head();
        turn.chunk(test::sse_event(test::content_delta("Hel")) + test::sse_event(test::content_delta("lo")) +
                   test::sse_event("[DONE]"))
            .end_chunks();
        model_server.respond(turn);
        chat.command(boost::json::object{
            {"cmd", "request"},
            {"name", "t1"},
            {"body", boost::json::object{{"provider", "custom:1"},
                                         {"model", "llama3"},
                                         {"messages", boost::json::array{boost::json::object{{"role", "user"}, {"content", "hi"}}}},
                                         {"max_output_bytes", 1000}}}});
        auto done = chat.wait([](const boost::json::object& e) {
          return is_event(e, "answer") && text_of(e, "name") == "t1" && e.at("final").as_bool();
        });
        ASSERT_TRUE(done);
        EXPECT_EQ(boost::json::serialize(done->at("body")), R"({"done":{"stop":"end_turn"}})");
        std::string text;
        for (const auto& answer : chat.answers_to("t1")) {
          if (!answer.at("final").as_bool()) text += answer.at("body").at("delta").at("text").as_string();
        }
        EXPECT_EQ(text, "Hello");
        EXPECT_EQ(page_invoke(a, "device_status"), R"({"ok":true,"v":{"state":"connected","device_id":"device-1"}})");
        check_providers_from_the_page(a, chat, *state, *recorded_opener);

        EXPECT_EQ(count_events(chat, "connected"), 1u);
      }

      // A second start hands its arguments over, brings the hidden window
      // back and asks for an update check; it opens no relay connection.
      webview::post_to_main([&a] { a.window("main")->hide(); });
      const int requests_before = service->config_requests();
      EXPECT_EQ(run_second_start({env("ORV_E2E_APP"), "orvesta://chat/settings"}), 0);
      {
        std::lock_guard lock(handed_mutex);
        ASSERT_EQ(handed.size(), 1u);
        ASSERT_EQ(handed[0].args.size(), 2u);
        EXPECT_EQ(handed[0].args[1], "orvesta://chat/settings");
      }
      std::atomic<bool> shown{false};
      for (auto until = std::chrono::steady_clock::now() + kBound; !shown && std::chrono::steady_clock::now() < until;) {
        webview::post_to_main([&a, &shown] { shown = a.window("main")->visible(); });
        EXPECT_EQ(evaluate(a, "'asked'"), "asked");  // the main thread has run the question
      }
      EXPECT_TRUE(shown.load());
      // The last check was moments ago: the recheck is refused, no request.
      EXPECT_EQ(service->config_requests(), requests_before);
      if (relay_service) {
        EXPECT_EQ(count_events(*relay_service, "connected"), 1u);
        EXPECT_EQ(count_events(*relay_service, "upgrade"), 1u);
      }

      // The tray: the relay's state (connected to the fake service; without
      // it unpaired, so no status line), nothing downloaded, open and quit.
      auto labels = [&] {
        std::vector<std::string> out;
        for (const auto& [label, id] : tray.items()) out.push_back(label);
        return out;
      };
      std::vector<std::string> expected = {"Открыть Orvesta", "Выйти"};
      if (relay_service) expected.insert(expected.begin(), "Подключено к " + std::string(build::service_domains[0]));
      EXPECT_EQ(labels(), expected);
      // Closing the window hides it (a tray host is there) and keeps the
      // application running; "open" brings it back.
      auto visible = [&a] {
        std::promise<bool> seen;
        auto answer = seen.get_future();
        webview::post_to_main([&a, &seen] {
          seen.set_value(gtk_widget_get_visible(GTK_WIDGET(webview::native_window(*a.window("main")))));
        });
        return answer.get();
      };
      webview::post_to_main([&a] { gtk_window_close(webview::native_window(*a.window("main"))); });
      for (int i = 0; i < 200 && visible(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_FALSE(visible());
      EXPECT_EQ(window_saves.load(), 1);
      tray.click("Открыть Orvesta");
      for (int i = 0; i < 200 && !visible(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(visible());
      // The middle click on the icon brings it back as well.
      webview::post_to_main([&a] { gtk_window_close(webview::native_window(*a.window("main"))); });
      for (int i = 0; i < 200 && visible(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_FALSE(visible());
      tray.middle_click();
      for (int i = 0; i < 200 && !visible(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(visible());
      // "Выйти" ends the application with exit code 0.
      tray.click("Выйти");
    });
  };
  const int code = app->run(on_ready, [](webview::App& a, webview::RunEvent event) {
    if (event != webview::RunEvent::Exit) return;
    if (auto state = a.state<shell::ShellState>()) shell::exit_cleanup(*state);
  });
  if (driver.joinable()) driver.join();
  runtime.shutdown();
  guard.reset();
  app.reset();
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace orv

// The program is also the sandbox launcher and runner that the providers are
// started through; otherwise it runs the tests.
int main(int argc, char** argv) {
  int code = 0;
  const int role = orv::process::sandbox_main(argc, argv, [&]() -> orv::Result<void> {
    ::testing::InitGoogleTest(&argc, argv);
    code = RUN_ALL_TESTS();
    return {};
  });
  return role != 0 ? role : code;
}
