// End to end: the in-app browser panel opened and steered from the chat page
// in the application's own window (a real WebKitGTK window under Xvfb).
// Run by the guards' script (tests/app/shell/run_guards_e2e.sh): a private
// network namespace where the chat host is this process's https server, a
// recording https handler as the person's browser, a download folder of its
// own. The panel's pages come from a plain http server on loopback.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <sys/socket.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/shell/context.hpp"
#include "app/shell/run_app.hpp"
#include "app/shell/setup_app.hpp"
#include "local-providers/runtime/runtime.hpp"
#include "platform/keystore/secret_service_key_store.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/native.hpp"

namespace orv {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A safety bound for every wait: never reached while the application works.
constexpr auto kBound = 60s;

const std::string kRecord =
    R"({"min_version_macos":"0.0.1","recommended_version_macos":"0.0.1","min_version_windows":"0.0.1","recommended_version_windows":"0.0.1"})";

// Every panel page: one colour edge to edge and the links the test follows.
std::string panel_page(std::string_view colour, std::uint16_t port) {
  const std::string here = "127.0.0.1:" + std::to_string(port);
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>panel</title></head>"
         "<body style=\"margin:0;background:" + std::string(colour) + ";height:100vh\">"
         "<a id=\"blank\" href=\"/target\" target=\"_blank\">blank</a>"
         "<a id=\"elsewhere\" href=\"mailto:x@example.org\" target=\"_blank\">mail</a>"
         "<a id=\"credentials\" href=\"http://u:p@" + here + "/credentials\">credentials</a>"
         "<a id=\"file\" href=\"file:///etc/hostname\">file</a>"
         "<a id=\"attachment\" href=\"/attachment\">attachment</a></body></html>";
}

// https on 443 for the chat site; plain http on an ephemeral loopback port
// for the panel's pages.
class Server {
 public:
  Server() {
    tls_.use_certificate_chain_file(env("ORV_E2E_CERT"));
    tls_.use_private_key_file(env("ORV_E2E_KEY"), asio::ssl::context::pem);
    listen(443, true);
    panel_port_ = listen(0, false);
  }
  ~Server() {
    stopping_ = true;
    for (auto& a : acceptors_) {
      ::shutdown(a->native_handle(), SHUT_RDWR);
      beast::error_code ec;
      a->close(ec);
    }
    for (auto& t : threads_) t.join();
    std::lock_guard lock(mutex_);
    for (auto& t : connections_) t.join();
  }
  std::uint16_t panel_port() const { return panel_port_; }
  std::string panel_base() const { return "http://127.0.0.1:" + std::to_string(panel_port_); }
  bool saw(std::string_view target) const {
    std::lock_guard lock(mutex_);
    for (const auto& r : requests_) {
      if (r == target) return true;
    }
    return false;
  }

 private:
  std::uint16_t listen(unsigned short port, bool secure) {
    auto acceptor = std::make_unique<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    tcp::acceptor* a = acceptor.get();
    const auto bound = a->local_endpoint().port();
    acceptors_.push_back(std::move(acceptor));
    threads_.emplace_back([this, a, secure] {
      for (;;) {
        beast::error_code ec;
        tcp::socket socket(io_);
        a->accept(socket, ec);
        if (ec || stopping_) return;
        std::lock_guard lock(mutex_);
        connections_.emplace_back([this, s = std::move(socket), secure]() mutable { serve(std::move(s), secure); });
      }
    });
    return bound;
  }

  http::response<http::string_body> answer(const http::request<http::string_body>& request, bool secure) {
    const std::string target(request.target());
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(secure ? "chat " + target : target);
    }
    http::response<http::string_body> response{http::status::ok, request.version()};
    response.set(http::field::cache_control, "no-store");
    response.set(http::field::content_type, "text/html; charset=utf-8");
    response.keep_alive(false);
    if (secure && target == "/desktop/config") {
      response.set(http::field::content_type, "application/json");
      response.body() = kRecord;
    } else if (secure) {
      response.body() = "<!doctype html><html><head><meta charset=\"utf-8\"><title>chat</title></head>"
                        "<body style=\"margin:0;background:#ffffff\">chat</body></html>";
    } else if (target == "/attachment") {
      response.set(http::field::content_type, "text/plain");
      response.set(http::field::content_disposition, "attachment; filename=\"panel-got.txt\"");
      response.body() = "attachment bytes";
    } else if (target == "/target") {
      response.body() = panel_page("#0000ff", panel_port_);
    } else {
      response.body() = panel_page("#00ff00", panel_port_);
    }
    response.prepare_payload();
    return response;
  }

  template <class Stream>
  void exchange(Stream& stream, bool secure) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    beast::error_code ec;
    http::read(stream, buffer, request, ec);
    if (ec) return;
    auto response = answer(request, secure);
    http::write(stream, response, ec);
  }

  void serve(tcp::socket socket, bool secure) {
    beast::error_code ec;
    if (!secure) {
      exchange(socket, false);
      socket.shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    beast::ssl_stream<tcp::socket> stream(std::move(socket), tls_);
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    exchange(stream, true);
    stream.shutdown(ec);
  }

  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  std::vector<std::thread> threads_;
  mutable std::mutex mutex_;
  std::deque<std::thread> connections_;
  std::atomic<bool> stopping_{false};
  std::uint16_t panel_port_ = 0;
  std::vector<std::string> requests_;
};

class Loads {
 public:
  void loaded(const std::string& url) {
    std::lock_guard lock(mutex_);
    finished_.push_back(url);
    cv_.notify_all();
  }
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

// Runs `fn` on the main thread and waits for its answer.
template <class F>
auto on_main(F fn) -> decltype(fn()) {
  using R = decltype(fn());
  std::mutex m;
  std::condition_variable cv;
  std::optional<R> out;
  webview::post_to_main([&] {
    R r = fn();
    std::lock_guard lock(m);
    out.emplace(std::move(r));
    cv.notify_all();
  });
  std::unique_lock lock(m);
  cv.wait_for(lock, kBound, [&] { return out.has_value(); });
  return out.value_or(R{});
}

struct Evaluation {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::string> result;
};

// Runs `body` as an async function in the page of the webview `label` and
// gives the JSON text of what it returns.
std::string evaluate(webview::App& app, std::string body, std::string label = "main") {
  Evaluation evaluation;
  webview::post_to_main([&app, &evaluation, body, label] {
    webview::WebView* target = app.webview(label);
    if (!target) {
      std::lock_guard lock(evaluation.mutex);
      evaluation.result = "no webview " + label;
      evaluation.cv.notify_all();
      return;
    }
    webkit_web_view_call_async_javascript_function(
        webview::native_webview(*target), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* e = static_cast<Evaluation*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          std::string text;
          if (value) {
            char* s = jsc_value_to_json(value, 0);
            text = s ? s : "null";
            g_free(s);
            g_object_unref(value);
          } else {
            text = std::string("error: ") + (error ? error->message : "?");
            if (error) g_error_free(error);
          }
          std::lock_guard lock(e->mutex);
          e->result = std::move(text);
          e->cv.notify_all();
        },
        &evaluation);
  });
  std::unique_lock lock(evaluation.mutex);
  evaluation.cv.wait_for(lock, kBound, [&] { return evaluation.result.has_value(); });
  return evaluation.result.value_or("no answer");
}

template <class P>
bool wait_for(P done) {
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::vector<std::string> opened() {
  std::ifstream in(env("ORV_E2E_OPENED"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The colour of one pixel of the window `main` as the X server shows it:
// 'g'reen, 'b'lue, 'w'hite, or '?' for anything else.
char pixel(webview::App& app, int x, int y) {
  return on_main([&app, x, y]() -> char {
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(webview::native_window(*app.window("main"))));
    if (!window) return '!';
    const int scale = gdk_window_get_scale_factor(window);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(window, x / scale, y / scale, 1, 1);
    if (!shot) return '!';
    const guchar* p = gdk_pixbuf_get_pixels(shot);
    const int r = p[0], g = p[1], b = p[2];
    g_object_unref(shot);
    const auto near = [](int v, int want) { return std::abs(v - want) < 24; };
    if (near(r, 0) && near(g, 255) && near(b, 0)) return 'g';
    if (near(r, 0) && near(g, 0) && near(b, 255)) return 'b';
    if (near(r, 255) && near(g, 255) && near(b, 255)) return 'w';
    return '?';
  });
}

// The pixels along the panel's edges, one inside and one outside each, and
// its centre: "g" inside and "w" outside when the panel shows there.
std::string edges(webview::App& app, int x, int y, int width, int height) {
  std::string out;
  const int cx = x + width / 2, cy = y + height / 2;
  for (auto [px, py] : std::initializer_list<std::pair<int, int>>{
           {cx, cy}, {x + 1, cy}, {x + width - 2, cy}, {cx, y + 1}, {cx, y + height - 2},
           {x - 2, cy}, {x + width + 1, cy}, {cx, y - 2}, {cx, y + height + 1}}) {
    out += pixel(app, px, py);
  }
  return out;
}

int panels(webview::App& app) {
  return on_main([&app] {
    GtkWidget* overlay = gtk_bin_get_child(GTK_BIN(webview::native_window(*app.window("main"))));
    GList* children = gtk_container_get_children(GTK_CONTAINER(overlay));
    const int n = static_cast<int>(g_list_length(children)) - 1;
    g_list_free(children);
    return n;
  });
}

std::string panel_url(webview::App& app) {
  return on_main([&app]() -> std::string {
    webview::WebView* panel = app.webview("browser");
    return panel ? panel->committed_url().value_or("") : "no panel";
  });
}

// The panel's events as the chat page received them on channel `n`.
std::string events(webview::App& app, int n) {
  return evaluate(app, "return JSON.stringify(window.__events[" + std::to_string(n) + "]);");
}

std::string open_panel(webview::App& app, const std::string& url, std::string_view bounds) {
  return evaluate(app, "window.__events = window.__events || [];"
                       "var list = []; window.__events.push(list);"
                       "var channel = new window.__ORVESTA__.Channel(function (m) { list.push(m.kind + ' ' + m.url); });"
                       "try { return await window.__ORVESTA__.invoke('browser_open', { url: '" + url + "', bounds: " +
                       std::string(bounds) + ", events: channel }); } catch (e) { return e.kind + ': ' + e.message; }");
}

std::string control(webview::App& app, std::string_view json) {
  return evaluate(app, "try { return await window.__ORVESTA__.invoke('browser_control', { control: " + std::string(json) +
                           " }); } catch (e) { return e.kind + ': ' + e.message; }");
}

bool files_named(const fs::path& root, std::string_view name) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().filename().string().find(name) != std::string::npos) return true;
  }
  return false;
}

void drive(webview::App& app, Server& server, Loads& loads) {
  const std::string chat_root = "https://" + env("ORV_E2E_CHAT_HOST") + "/";
  ASSERT_EQ(loads.wait_load(chat_root), chat_root);
  const std::string base = server.panel_base();

  // The panel shows the page at the rectangle, in physical pixels of the
  // page's scale: 50,40 150x100 at scale 2 is 100,80 300x200 here.
  ASSERT_EQ(open_panel(app, base + "/first", "{ x: 50, y: 40, width: 150, height: 100, scale: 2 }"), "null");
  EXPECT_TRUE(wait_for([&] { return events(app, 0) == "\"[\\\"loading " + base + "/first\\\",\\\"loaded " + base + "/first\\\"]\""; }))
      << events(app, 0);
  EXPECT_TRUE(wait_for([&] { return edges(app, 100, 80, 300, 200) == "gggggwwww"; })) << edges(app, 100, 80, 300, 200);
  EXPECT_EQ(panels(app), 1);
  // The panel's pages get no page API.
  EXPECT_EQ(evaluate(app, "return typeof window.__ORVESTA__;", "browser"), "\"undefined\"");

  // Credentials in the address and other schemes are blocked without a word.
  evaluate(app, "document.getElementById('credentials').click(); return 1;", "browser");
  evaluate(app, "document.getElementById('file').click(); return 1;", "browser");
  evaluate(app, "document.getElementById('elsewhere').click(); return 1;", "browser");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(panel_url(app), base + "/first");
  // A link for a new window loads in the panel itself.
  evaluate(app, "document.getElementById('blank').click(); return 1;", "browser");
  EXPECT_TRUE(wait_for([&] { return events(app, 0).find("loaded " + base + "/target") != std::string::npos; })) << events(app, 0);
  EXPECT_EQ(events(app, 0), "\"[\\\"loading " + base + "/first\\\",\\\"loaded " + base + "/first\\\",\\\"loading " + base +
                                "/target\\\",\\\"loaded " + base + "/target\\\"]\"");
  EXPECT_EQ(panel_url(app), base + "/target");
  EXPECT_TRUE(wait_for([&] { return edges(app, 100, 80, 300, 200) == "bbbbbwwww"; })) << edges(app, 100, 80, 300, 200);
  EXPECT_TRUE(opened().empty());
  EXPECT_EQ(panels(app), 1);

  // An attachment creates no file anywhere.
  evaluate(app, "document.getElementById('attachment').click(); return 1;", "browser");
  EXPECT_TRUE(wait_for([&] { return server.saw("/attachment"); }));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(files_named(env("HOME"), "panel-got"));
  EXPECT_FALSE(files_named(fs::temp_directory_path(), "panel-got"));
  EXPECT_EQ(panel_url(app), base + "/target");

  // Moving, hiding and showing.
  EXPECT_EQ(control(app, "{ action: 'bounds', bounds: [500, 300, 100, 120, 1] }"), "null");
  EXPECT_TRUE(wait_for([&] { return edges(app, 500, 300, 100, 120) == "bbbbbwwww" && pixel(app, 250, 180) == 'w'; }))
      << edges(app, 500, 300, 100, 120);
  EXPECT_EQ(control(app, "{ action: 'hide' }"), "null");
  EXPECT_TRUE(wait_for([&] { return pixel(app, 550, 360) == 'w'; }));
  EXPECT_EQ(control(app, "{ action: 'show' }"), "null");
  EXPECT_TRUE(wait_for([&] { return pixel(app, 550, 360) == 'b'; }));
  // The external action gives the panel's page to the person's browser.
  EXPECT_EQ(control(app, "{ action: 'external' }"), "null");
  EXPECT_TRUE(wait_for([&] { return opened().size() == 1; }));
  EXPECT_EQ(opened(), (std::vector<std::string>{base + "/target"}));
  EXPECT_EQ(control(app, "{ action: 'navigate', url: 'file:///etc/hostname' }"),
            "\"invalid_request: only http and https pages open\"");

  // Opening again replaces the panel; the old one's events stop.
  const std::string old_events = events(app, 0);
  ASSERT_EQ(open_panel(app, base + "/second", "[0, 0, 200, 150, 1]"), "null");
  EXPECT_TRUE(wait_for([&] { return events(app, 1).find("loaded " + base + "/second") != std::string::npos; })) << events(app, 1);
  EXPECT_EQ(panels(app), 1);
  EXPECT_EQ(panel_url(app), base + "/second");
  EXPECT_TRUE(wait_for([&] { return pixel(app, 100, 75) == 'g' && pixel(app, 550, 360) == 'w'; }));
  EXPECT_EQ(events(app, 0), old_events);

  // A reload of the chat page closes the panel.
  evaluate(app, "location.reload(); return 1;");
  EXPECT_EQ(loads.wait_load(chat_root), chat_root);
  EXPECT_EQ(panel_url(app), "no panel");
  EXPECT_EQ(panels(app), 0);
  EXPECT_TRUE(wait_for([&] { return pixel(app, 100, 75) == 'w'; }));
  EXPECT_EQ(control(app, "{ action: 'show' }"), "\"invalid_request: the browser is not open\"");
  EXPECT_EQ(control(app, "{ action: 'close' }"), "null");
}

TEST(Panel, TheChatPageOpensAndSteersIt) {
  ASSERT_FALSE(env("ORV_E2E_CA").empty()) << "run through run_guards_e2e.sh";
  const std::string chat_host = env("ORV_E2E_CHAT_HOST");
  auto context = shell::build_context();
  ASSERT_TRUE(context);
  auto shared_context = std::make_shared<shell::AppContext>(std::move(*context));
  webview::AppOptions options = shell::framework_options(*shared_context);
  options.ephemeral = true;
  auto made = webview::App::create(options);
  ASSERT_TRUE(made) << made.error().text();
  std::unique_ptr<webview::App> app = std::move(*made);
  {
    GError* error = nullptr;
    GTlsCertificate* leaf = g_tls_certificate_new_from_file(env("ORV_E2E_CERT").c_str(), &error);
    ASSERT_NE(leaf, nullptr);
    webkit_web_context_allow_tls_certificate_for_host(webview::native_context(*app), leaf, chat_host.c_str());
    g_object_unref(leaf);
  }
  Server server;
  rt::Runtime runtime;
  auto core = shell::make_shell_core();
  ASSERT_TRUE(shell::install_handlers(*app, runtime, shared_context, core));

  Loads loads;
  std::thread driver;
  auto on_ready = [&](webview::App& a) {
    shell::SetupScope scope{a, runtime, core, shell::chat_site_address(), std::make_shared<SecretServiceKeyStore>(),
                            std::nullopt, [&](const webview::PageLoadEvent& e) {
                              if (e.stage == webview::PageLoadEvent::Stage::Finished) loads.loaded(e.url);
                            }};
    auto main = shell::setup_app(scope);
    ASSERT_TRUE(main) << main.error().text();
    (*main)->show();
    driver = std::thread([&] {
      drive(a, server, loads);
      webview::post_to_main([&a] { a.exit(0); });
    });
  };
  const int code = app->run(on_ready, [](webview::App&, webview::RunEvent) {});
  if (driver.joinable()) driver.join();
  runtime.shutdown();
  app.reset();
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace orv
