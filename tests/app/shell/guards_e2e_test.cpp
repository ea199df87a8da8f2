// End to end: the guards of the window `main`, its deep links and its
// window commands, on the application's own set-up in a real WebKitGTK
// window. run_guards_e2e.sh runs it in a private network namespace where the
// chat host, a frame host and the downloads host resolve to this process's
// server, with a recording https handler as the person's browser and a
// download folder of its own, under Xvfb with openbox.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "app/shell/context.hpp"
#include "app/shell/deep_links.hpp"
#include "app/shell/run_app.hpp"
#include "app/shell/setup_app.hpp"
#include "app/shell/single_start.hpp"
#include "local-providers/runtime/runtime.hpp"
#include "platform/keystore/secret_service_key_store.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/native.hpp"

extern char** environ;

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

// The chat page: a frame of another origin that reports when it loaded and
// makes a blob download of its own origin when asked.
const char* kChatPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>chat</title></head><body>chat
<script>
window.__frameMessages = [];
window.addEventListener('message', function (e) { window.__frameMessages.push(e.origin + ' ' + e.data); });
var frame = document.createElement('iframe');
frame.src = 'https://FRAME_HOST/frame';
document.body.appendChild(frame);
window.__download = function (href, name) {
  var a = document.createElement('a');
  a.href = href;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
};
</script></body></html>)HTML";

// Loads, tells the parent, moves itself to a second page of its own origin,
// which tells the parent again; on request it downloads a blob.
const char* kFramePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head><body><script>
parent.postMessage(location.pathname, '*');
if (location.pathname === '/frame') location.href = '/frame2';
window.addEventListener('message', function (e) {
  var a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob(['foreign'], { type: 'text/plain' }));
  a.download = 'foreign.txt';
  document.body.appendChild(a);
  a.click();
  parent.postMessage('foreign-clicked', '*');
});
</script></body></html>)HTML";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
  return text;
}

// The fake service and the other hosts: https on 443, plain http on 80.
class Server {
 public:
  Server() {
    tls_.use_certificate_chain_file(env("ORV_E2E_CERT"));
    tls_.use_private_key_file(env("ORV_E2E_KEY"), asio::ssl::context::pem);
    listen(443, true);
    listen(80, false);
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
  void answer_config(int status) {
    std::lock_guard lock(mutex_);
    config_status_ = status;
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void listen(unsigned short port, bool secure) {
    auto acceptor = std::make_unique<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    tcp::acceptor* a = acceptor.get();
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
  }

  http::response<http::string_body> answer(const http::request<http::string_body>& request, bool secure) {
    std::string host(request[http::field::host]);
    host = host.substr(0, host.find(':'));
    const std::string target(request.target());
    {
      std::lock_guard lock(mutex_);
      requests_.push_back((secure ? "https://" : "http://") + host + target);
    }
    http::response<http::string_body> response{http::status::ok, request.version()};
    response.set(http::field::cache_control, "no-store");
    response.set(http::field::content_type, "text/html; charset=utf-8");
    response.keep_alive(false);
    const std::string chat = env("ORV_E2E_CHAT_HOST");
    if (host == chat && target == "/desktop/config") {
      std::lock_guard lock(mutex_);
      response.result(static_cast<http::status>(config_status_));
      response.set(http::field::content_type, "application/json");
      response.body() = config_status_ == 200 ? kRecord : "";
    } else if (host == chat && target.starts_with("/file.txt")) {
      response.set(http::field::content_type, "application/octet-stream");
      response.body() = secure ? "chat bytes" : "plain bytes";
    } else if (host == env("ORV_E2E_FRAME_HOST") && (target == "/frame" || target == "/frame2")) {
      response.body() = kFramePage;
    } else if (host == chat) {
      response.body() = replace_all(kChatPage, "FRAME_HOST", env("ORV_E2E_FRAME_HOST"));
    } else {
      response.body() = "<!doctype html><title>elsewhere</title>elsewhere";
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
  int config_status_ = 200;
  std::vector<std::string> requests_;
};

// ---- What the window did, seen from the test's thread ----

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

// Runs `body` as an async function in the page of the window `main` and
// gives the JSON text of what it returns.
std::string evaluate(webview::App& app, std::string body) {
  Evaluation evaluation;
  webview::post_to_main([&app, &evaluation, body] {
    WebKitWebView* view = webview::native_webview(app.window("main")->webview());
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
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

// What the recording browser was given, one address a line.
std::vector<std::string> opened() {
  std::ifstream in(env("ORV_E2E_OPENED"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Waits until the browser has been given `count` addresses in all.
std::vector<std::string> wait_opened(std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (opened().size() < count && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  return opened();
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

std::set<std::string> downloaded() {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(env("ORV_E2E_DOWNLOADS"))) names.insert(e.path().filename().string());
  return names;
}

std::string file_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string committed(webview::App& app) {
  return on_main([&app] { return app.window("main")->webview().committed_url().value_or(""); });
}

int run_second_start(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The steps, in order, on the driver thread while the main loop runs.
void drive(webview::App& app, shell::ShellCore& core, Server& server, Loads& loads) {
  const std::string chat = env("ORV_E2E_CHAT_HOST");
  const std::string chat_root = "https://" + chat + "/";
  const std::string frame = "https://" + env("ORV_E2E_FRAME_HOST");
  ASSERT_EQ(loads.wait_load(chat_root), chat_root);

  // The frame of another origin loads and moves within itself; nothing
  // leaves for the browser.
  EXPECT_TRUE(wait_for([&] {
    return evaluate(app, "return window.__frameMessages.join(',');") == "\"" + frame + " /frame," + frame + " /frame2\"";
  })) << evaluate(app, "return window.__frameMessages.join(',');");

  // window.open sends exactly one address to the browser and opens no window.
  evaluate(app, "window.open('https://example.org/from-window-open'); return 1;");
  EXPECT_EQ(wait_opened(1), (std::vector<std::string>{"https://example.org/from-window-open"}));
  // So does a link with a target.
  evaluate(app, "var a = document.createElement('a'); a.href = 'https://example.org/from-target'; a.target = '_blank';"
                "document.body.appendChild(a); a.click(); return 1;");
  EXPECT_EQ(wait_opened(2).back(), "https://example.org/from-target");
  // A link the page follows itself goes to the browser too; the window stays.
  evaluate(app, "location.href = 'https://example.org/from-the-page'; return 1;");
  EXPECT_EQ(wait_opened(3).back(), "https://example.org/from-the-page");
  // A plain http link and a loopback one go nowhere.
  evaluate(app, "location.href = 'http://example.org/plain'; return 1;");
  evaluate(app, "location.href = 'https://localhost./loopback'; return 1;");
  EXPECT_EQ(committed(app), chat_root);

  // Downloads: refused ones first (data:, http, a blob of the frame's
  // origin), then the chat site's own, which land in the download folder.
  evaluate(app, "window.__download('data:text/plain,data', 'data.txt'); return 1;");
  evaluate(app, "window.__download('http://" + chat + "/file.txt?plain', 'plain.txt'); return 1;");
  evaluate(app, "document.querySelector('iframe').contentWindow.postMessage('download', '*'); return 1;");
  EXPECT_TRUE(wait_for([&] { return evaluate(app, "return window.__frameMessages.includes('" + frame + " foreign-clicked');") == "true"; }));
  evaluate(app, "window.__download('/file.txt', 'from-chat.txt'); return 1;");
  evaluate(app, "window.__download(URL.createObjectURL(new Blob(['blob bytes'])), 'made:here.exe'); return 1;");
  const fs::path folder = env("ORV_E2E_DOWNLOADS");
  // The name is taken by an empty file at once; the bytes follow.
  EXPECT_TRUE(wait_for([&] {
    return file_text(folder / "from-chat.txt") == "chat bytes" && file_text(folder / "made_here.exe.txt") == "blob bytes";
  })) << downloaded().size();
  // A download that finishes leaves no partial file; nothing else arrived.
  EXPECT_TRUE(wait_for([&] { return downloaded() == std::set<std::string>{"from-chat.txt", "made_here.exe.txt"}; }))
      << downloaded().size();
  // The same name again gets a number.
  evaluate(app, "window.__download('/file.txt', 'from-chat.txt'); return 1;");
  EXPECT_TRUE(wait_for([&] { return fs::exists(folder / "from-chat (1).txt") && file_text(folder / "from-chat (1).txt") == "chat bytes"; }));
  EXPECT_EQ(opened().size(), 3u) << "a refused navigation or a download opened something outside";

  // start_dragging with zoom maximises, and again restores.
  const auto maximized = [&] { return on_main([&app] { return app.window("main")->is_maximized(); }); };
  ASSERT_FALSE(maximized());
  EXPECT_EQ(evaluate(app, "return await window.__ORVESTA__.invoke('start_dragging', { zoom: true });"), "null");
  EXPECT_TRUE(wait_for([&] { return maximized(); }));
  EXPECT_EQ(evaluate(app, "return await window.__ORVESTA__.invoke('start_dragging', { zoom: true });"), "null");
  EXPECT_TRUE(wait_for([&] { return !maximized(); }));
  // A move needs a mouse button held on the window.
  EXPECT_EQ(evaluate(app, "try { await window.__ORVESTA__.invoke('start_dragging', { zoom: false }); return 'moved'; }"
                          " catch (e) { return e.kind + ': ' + e.message; }"),
            "\"unavailable: the window could not be moved\"");

  // A second start with a link brings the running window to the mapped page.
  EXPECT_EQ(run_second_start({env("ORV_E2E_APP"), "orvesta://chat/chat/abc?x=1#drop"}), 0);
  EXPECT_EQ(loads.wait_load(chat_root + "chat/abc"), chat_root + "chat/abc?x=1");

  // The update-required page: its download link opens outside once, and
  // the window stays on the page.
  server.answer_config(426);
  core.retry.notify_one();
  const std::string page = loads.wait_load("orvesta-offline://localhost/update-required?s=");
  ASSERT_FALSE(page.empty());
  const std::string link = evaluate(app, "return document.querySelector('a[href^=\"https:\"]').href;");
  EXPECT_EQ(link, "\"https://" + env("ORV_E2E_DOWNLOADS_HOST") + "/desktop/\"");
  evaluate(app, "document.querySelector('a[href^=\"https:\"]').click(); return 1;");
  EXPECT_EQ(wait_opened(4).back(), "https://" + env("ORV_E2E_DOWNLOADS_HOST") + "/desktop/");
  // The chat site may not load while an update is required.
  evaluate(app, "location.href = '" + chat_root + "'; return 1;");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(committed(app), page);
  EXPECT_EQ(opened().size(), 4u);
}

TEST(Guards, TheWindowGoesOnlyWhereItMay) {
  ASSERT_FALSE(env("ORV_E2E_CA").empty()) << "run through run_guards_e2e.sh";
  const std::string chat_host = env("ORV_E2E_CHAT_HOST");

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
    GError* error = nullptr;
    GTlsCertificate* leaf = g_tls_certificate_new_from_file(env("ORV_E2E_CERT").c_str(), &error);
    ASSERT_NE(leaf, nullptr);
    for (const std::string& host : {chat_host, env("ORV_E2E_FRAME_HOST"), env("ORV_E2E_DOWNLOADS_HOST")}) {
      webkit_web_context_allow_tls_certificate_for_host(webview::native_context(*app), leaf, host.c_str());
    }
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
    const std::string chat_origin = "https://" + chat_host;
    guard->set_callback([&a, core, chat_origin](single_instance::Handover h) {
      webview::post_to_main([&a, core, chat_origin, h = std::move(h)] {
        shell::single_instance_callback(a, *core, h, chat_origin, *core->update_required);
      });
    });
    driver = std::thread([&] {
      drive(a, *core, server, loads);
      webview::post_to_main([&a] { a.exit(0); });
    });
  };
  const int code = app->run(on_ready, [](webview::App&, webview::RunEvent) {});
  if (driver.joinable()) driver.join();
  runtime.shutdown();
  guard.reset();
  app.reset();
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace orv
