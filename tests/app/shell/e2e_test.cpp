// End to end: the chat page in a real WebKitGTK webview calls the desktop
// commands through the bridge, the authority and the dispatcher of this build.
// run_e2e.sh runs it in a private network namespace where the chat host and
// a second host resolve to this process's own HTTPS server on port 443 (and on
// 8443, and plain http on 80), with certificates of a test CA.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "app/commands/dispatch.hpp"
#include "app/commands/registry.hpp"
#include "app/shell/context.hpp"
#include "app/shell/run_app.hpp"
#include "platform/notify/notifier.hpp"
#include "app/shell/shell_state.hpp"
#include "local-providers/runtime/runtime.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/native.hpp"

namespace orv {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Runs the desktop application against a local page server and checks what pages of several
// origins can do with the command bridge, with notifications and with downloads. One global
// environment starts the server, then the application, and wraps the production command handler so
// that calls are recorded and a few are held back or replaced. The page tests load an address in
// the window `main`, turn the GTK loop until the page's script has gathered its results, and
// compare the returned JSON. All tests share that environment, so a test that inspects the
// recorded calls empties the list first.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// ---- The test pages ----

const char* kChatPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>chat</title></head><body>
<script>
// Two frames of other origins: another host, and the chat host on another
// port (which the bridge's allow-list alone would not keep out).
var FRAMES = ['https://FRAME_HOST', 'https://CHAT_HOST:8443'];
window.__frameReport = new Promise(function (resolve) {
  var reports = {};
  window.addEventListener('message', function (e) {
    if (FRAMES.indexOf(e.origin) < 0 || e.source === window) return;
    reports[e.origin] = e.data;
    if (Object.keys(reports).length === FRAMES.length) resolve(reports);
  });
});
window.__results = (async function () {
  var out = { bridge: typeof window.__ORVESTA__, webkit: typeof window.webkit };
  FRAMES.forEach(function (origin) {
    var frame = document.createElement('iframe');
    frame.src = origin + '/frame';
    document.body.appendChild(frame);
  });
  if (!window.__ORVESTA__) { out.frame = await window.__frameReport; return out; }
  var api = window.__ORVESTA__;
  function settle(p) { return p.then(function (v) { return { ok: true, v: v }; }, function (e) { return { ok: false, e: e }; }); }
  out.commands = api.commands;
  out.frame_native = await settle(api.invoke('window_frame'));
  if (!out.frame_native.ok) { out.frame = await window.__frameReport; return out; }
  out.unknown = await settle(api.invoke('window_frames', {}));
  out.framework = await settle(api.invoke('plugin:window|close', {}));
  out.missing = await settle(api.invoke('probe_provider', {}));
  out.wrong_type = await settle(api.invoke('start_dragging', { zoom: 'yes' }));
  out.unavailable = await settle(api.invoke('probe_provider', { providerId: 'no-such-provider' }));
  var order = [];
  var first = settle(api.invoke('window_frame', { hold: true })).then(function (r) { order.push('first'); return r; });
  var second = settle(api.invoke('probe_provider', { providerId: 'second' })).then(function (r) { order.push('second'); return r; });
  out.first = await first;
  out.second = await second;
  out.order = order;
  var received = [];
  var all = new Promise(function (resolve) {
    var channel = new api.Channel(function (m) { received.push(m); if (received.length === 50) resolve(); });
    out.channel_answer = settle(api.invoke('terminal_open', { rows: 24, cols: 80, output: channel }));
  });
  out.channel_answer = await out.channel_answer;
  await all;
  out.channel = received;
  out.frame = await window.__frameReport;
  out.sentinel = await settle(api.invoke('window_frame', { sentinel: true }));
  return out;
})();
</script></body></html>)HTML";

// The frame tries every way it has of reaching a command.
const char* kFramePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head><body><script>
var report = { bridge: typeof window.__ORVESTA__, webkit: typeof window.webkit, deliver: typeof window.__orvesta_deliver };
var call = JSON.stringify({ id: 1, cmd: 'window_frame', args: { from: 'frame' } });
try { report.parent_bridge = typeof parent.__ORVESTA__; } catch (e) { report.parent_bridge = 'blocked'; }
try { parent.document.dispatchEvent(new CustomEvent('orvesta:invoke', { detail: call })); report.parent_document = 'reached'; }
catch (e) { report.parent_document = 'blocked'; }
document.dispatchEvent(new CustomEvent('orvesta:invoke', { detail: call }));
try { window.webkit.messageHandlers.orvesta.postMessage(call); report.handler = 'reached'; } catch (e) { report.handler = 'none'; }
if (window.__ORVESTA__) {
  window.__ORVESTA__.invoke('window_frame', { from: 'frame' }).then(function (v) { report.invoke = 'answered'; parent.postMessage(report, '*'); },
                                                               function (e) { report.invoke = e; parent.postMessage(report, '*'); });
} else {
  report.invoke = 'none';
  parent.postMessage(report, '*');
}
</script></body></html>)HTML";

// Channel messages carry this text unchanged: line and paragraph separators,
// quotes, a closing script tag, a backslash, a control character, a non-BMP
// character.
constexpr std::string_view kTrickyText = "\u2028\u2029\"'</script>\\\n\x01\U0001F600";

// The search goes on behind the inserted text, so a replacement that itself contains `from` is not
// replaced again and the loop ends. `from` must not be empty, because an empty text is found at
// every position.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
  return text;
}

// ---- A small HTTPS and HTTP server: one request per connection ----

class PageServer {
 public:
  // The certificate and key are loaded before the first listener starts, since the accept threads
  // hand the TLS context to their connections at once. A file that cannot be read or a port that
  // cannot be bound throws out of the constructor.
  PageServer(std::string chat_host, std::string frame_host) : chat_host_(std::move(chat_host)), frame_host_(std::move(frame_host)) {
    tls_.use_certificate_chain_file(env("ORV_E2E_CERT"));
    tls_.use_private_key_file(env("ORV_E2E_KEY"), asio::ssl::context::pem);
    listen(443, true);
    listen(8443, true);
    listen(80, false);
  }
  ~PageServer() {
    // A connection thread may still be waiting in answer() for "/hold"; without this the joins
    // below would not return.
    release_hold();
    // Set before the sockets are shut down, so that an accept thread that wakes up sees the flag
    // and returns.
    stopping_ = true;
    for (auto& a : acceptors_) {
      // Shutting the listening socket down wakes the blocked accept.
      ::shutdown(a->native_handle(), SHUT_RDWR);
      beast::error_code ec;
      a->close(ec);
    }
    // The accept threads end first, because they are the ones that add to connections_. After that
    // the list can no longer grow while it is joined.
    for (auto& t : threads_) t.join();
    std::lock_guard lock(mutex_);
    for (auto& t : connections_) t.join();
  }

  // Requests for "/hold" wait until this is called.
  void release_hold() {
    // The flag changes under the same mutex the waiting thread tests it with, so a wake-up cannot
    // slip in between its test and its wait.
    std::lock_guard lock(hold_mutex_);
    held_released_ = true;
    hold_cv_.notify_all();
  }
  // Must be called before the request for "/hold" is made; a request that arrives earlier is
  // answered at once.
  void arm_hold() {
    std::lock_guard lock(hold_mutex_);
    held_released_ = false;
  }

 private:
  void listen(unsigned short port, bool secure) {
    auto acceptor = std::make_unique<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // The thread keeps this plain pointer. It stays valid when the vector grows, because only the
    // owning unique_ptr moves and not the acceptor.
    tcp::acceptor* a = acceptor.get();
    acceptors_.push_back(std::move(acceptor));
    threads_.emplace_back([this, a, secure] {
      for (;;) {
        beast::error_code ec;
        // A new socket for each turn, since the one before was moved into its connection's thread.
        tcp::socket socket(io_);
        a->accept(socket, ec);
        // Any accept error ends the listener of this port, not only the one caused by the
        // destructor.
        if (ec || stopping_) return;
        // The three accept threads share the list of connections.
        std::lock_guard lock(mutex_);
        // Each connection gets its own thread, so a request held at "/hold" does not stop the
        // others from being served. Finished threads stay in the list until the destructor joins
        // them.
        connections_.emplace_back([this, s = std::move(socket), secure]() mutable { serve(std::move(s), secure); });
      }
    });
  }

  http::response<http::string_body> answer(const http::request<http::string_body>& request) {
    std::string host(request[http::field::host]);
    // Cuts off the port, so that the same host matches on 443, 8443 and 80: "host:8443" becomes
    // "host". Without a colon, find gives npos and the whole name stays.
    host = host.substr(0, host.find(':'));
    http::response<http::string_body> response{http::status::ok, request.version()};
    response.set(http::field::content_type, "text/html; charset=utf-8");
    // Keeps the page out of the browser's cache, so a reload asks the server again.
    response.set(http::field::cache_control, "no-store");
    response.keep_alive(false);
    // Tested before the host, so "/hold" works under either name. The wait blocks only the thread
    // of this connection.
    if (request.target() == "/hold") {
      std::unique_lock lock(hold_mutex_);
      hold_cv_.wait(lock, [this] { return held_released_; });
      response.body() = "<!doctype html><title>held</title>";
    } else if (host == chat_host_ && request.target() == "/file.txt") {
      response.set(http::field::content_type, "application/octet-stream");
      response.set(http::field::content_disposition, "attachment; filename=\"file.txt\"");
      response.body() = "downloaded bytes";
    } else if ((host == frame_host_ || host == chat_host_) && request.target() == "/frame") {
      // Both hosts serve the same frame page; what differs between the frames is the origin they
      // are loaded from.
      response.body() = kFramePage;
    } else if (host == chat_host_) {
      // Any other path on the chat host gives the chat page. The two placeholders become real host
      // names here, so the script can build its frame addresses and recognise the origins of their
      // messages.
      response.body() = replace_all(replace_all(kChatPage, "FRAME_HOST", frame_host_), "CHAT_HOST", chat_host_);
    } else {
      response.result(http::status::not_found);
    }
    // Derives the Content-Length from the body, so it has to come after the branch that sets the
    // body.
    response.prepare_payload();
    return response;
  }

  // A template, so that the plain socket and the TLS stream go through the same code. A failed
  // read, such as a client that connects and closes without asking, ends the exchange without an
  // answer.
  template <class Stream>
  void exchange(Stream& stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    beast::error_code ec;
    http::read(stream, buffer, request, ec);
    if (ec) return;
    auto response = answer(request);
    http::write(stream, response, ec);
  }

  void serve(tcp::socket socket, bool secure) {
    beast::error_code ec;
    if (!secure) {
      exchange(socket);
      socket.shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    beast::ssl_stream<tcp::socket> stream(std::move(socket), tls_);
    // A client that breaks off the handshake costs only this connection; the listener goes on.
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    exchange(stream);
    // The result is ignored, because a client may close the connection without the closing TLS
    // message.
    stream.shutdown(ec);
  }

  std::string chat_host_, frame_host_;
  // Never run: all socket calls here are the blocking kind, and the sockets only need a context to
  // belong to.
  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  std::vector<std::thread> threads_;
  // Guards connections_ only. The hold flag has its own mutex, so a waiting request does not block
  // new connections.
  std::mutex mutex_;
  std::deque<std::thread> connections_;
  std::atomic<bool> stopping_{false};
  std::mutex hold_mutex_;
  std::condition_variable hold_cv_;
  // Open by default, so "/hold" answers immediately unless arm_hold was called.
  bool held_released_ = true;
};

// ---- The application under test ----

bool has_key(const json::Value& args, std::string_view key) {
  const json::Object* object = args.as_object();
  // Arguments that are not an object, such as null or an array, have no keys.
  if (!object) return false;
  for (const auto& m : *object) {
    if (m.key == key) return true;
  }
  return false;
}

// Builds the application once for all tests and offers the helpers they share. It stands between
// the webview and the production command handler: calls enter through route(), which records them
// and then passes, delays or replaces them.
class Shell : public ::testing::Environment {
 public:
  // Set by main before the tests run, so that tests and free functions can reach the one
  // environment.
  static Shell* instance;

  void SetUp() override {
    ASSERT_FALSE(env("ORV_E2E_CA").empty()) << "run through run_e2e.sh";
    chat_host = env("ORV_E2E_CHAT_HOST");
    frame_host = env("ORV_E2E_FRAME_HOST");
    server = std::make_unique<PageServer>(chat_host, frame_host);
    auto ctx = shell::build_context();
    ASSERT_TRUE(ctx.has_value());
    context = std::make_shared<shell::AppContext>(std::move(*ctx));
    webview::AppOptions options = shell::framework_options(*context);
    options.ephemeral = true;
    auto made = webview::App::create(options);
    ASSERT_TRUE(made.has_value()) << made.error().text();
    app = std::move(*made);
    // Has to come before the first page is loaded, since the network layer would refuse a
    // certificate of an unknown CA.
    trust_test_certificate();
    ASSERT_TRUE(shell::install_handlers(*app, runtime, context).has_value());
    // The production handler, wrapped to record calls and to order two of
    // them; everything it passes on runs the real dispatcher.
    production = commands::make_invoke_handler(runtime, [this]() -> std::shared_ptr<const shell::ShellState> {
      // The state is looked up through the application and not captured, because it is handed over
      // only at the end of SetUp.
      return app->state<shell::ShellState>();
    });
    // Set after install_handlers, so that this wrapper is the handler in place whatever was
    // installed there.
    app->set_command_handler([this](webview::CommandCall& call) { return route(call); });
    auto state = std::make_shared<shell::ShellState>();
    state->chat_origin = shell::chat_site_address();
    // Being set is enough, even to an empty value: then neither the recording server nor a
    // notifier exists. Otherwise the server is ready before the notifier is made.
    if (!std::getenv("ORV_E2E_NO_NOTIFY")) {
      start_notification_server();
      state->notifier = notify::make_libnotify_notifier("Orvesta");
    }
    app->manage<shell::ShellState>(state);
  }

  void TearDown() override {
    // The application goes before the page server, whose destructor joins the connection threads:
    // a client that keeps a connection open without sending anything would leave that join
    // waiting.
    app.reset();
    server.reset();
    // The value is -1 when no server was started or the fork failed, and kill with -1 would signal
    // every process this user may signal.
    if (notification_server > 0) {
      ::kill(notification_server, SIGTERM);
      ::waitpid(notification_server, nullptr, 0);
    }
    std::filesystem::remove(notification_record);
  }

  // The recording notification server on this run's session bus.
  void start_notification_server() {
    // The process id in the name keeps two runs apart when they share a temporary folder.
    notification_record = std::filesystem::temp_directory_path() / ("orv-e2e-notify-" + std::to_string(::getpid()));
    int out[2];
    // With O_CLOEXEC both pipe ends close when python3 starts. The copy that dup2 puts on
    // descriptor 1 does not carry the flag, so the script keeps it as its standard output.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // Both processes go on from here. The child either becomes the script or leaves with _exit, so
    // it never returns into the test program.
    notification_server = ::fork();
    if (notification_server == 0) {
      ::dup2(out[1], 1);
      ::execl("/usr/bin/python3", "/usr/bin/python3", ORV_FAKE_NOTIFICATION_SERVER, notification_record.c_str(), "actions", "body",
               "body-markup", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // Holds the script's first output line. The parent closes its own writing end before reading,
    // so if the script ends early the read meets the end of the pipe, the line stays short and the
    // check below fails instead of hanging.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    ASSERT_EQ(line, "ready");
  }

  // Reads the whole record, one JSON object per line, from its start on every call, so it also
  // gives what earlier tests showed. A file that does not exist gives an empty list.
  std::vector<boost::json::object> notifications() const {
    std::vector<boost::json::object> out;
    std::ifstream in(notification_record);
    for (std::string line; std::getline(in, line);) out.push_back(boost::json::parse(line).as_object());
    return out;
  }

  pid_t notification_server = -1;
  std::filesystem::path notification_record;

  // Accepts the server certificate only when the test CA signed it.
  void trust_test_certificate() {
    GError* error = nullptr;
    GTlsCertificate* ca = g_tls_certificate_new_from_file(env("ORV_E2E_CA").c_str(), &error);
    ASSERT_NE(ca, nullptr) << (error ? error->message : "");
    GTlsCertificate* leaf = g_tls_certificate_new_from_file(env("ORV_E2E_CERT").c_str(), &error);
    ASSERT_NE(leaf, nullptr) << (error ? error->message : "");
    // Zero means that no check failed. No identity is passed, so the host name is not part of this
    // check.
    ASSERT_EQ(g_tls_certificate_verify(leaf, nullptr, ca), 0) << "the server certificate is not the test CA's";
    for (const auto& host : {chat_host, frame_host}) {
      // The exception is for exactly this certificate and is named per host without a port, so the
      // pages on 8443 rely on it too.
      webkit_web_context_allow_tls_certificate_for_host(webview::native_context(*app), leaf, host.c_str());
    }
    g_object_unref(leaf);
    g_object_unref(ca);
  }

  bool route(webview::CommandCall& call) {
    // Recorded before any branch, so held and replaced calls are in the list as well. An entry
    // reads like: window_frame {"sentinel":true}.
    recorded.push_back(call.name + " " + json::write_compact(call.args));
    if (call.name == "window_frame" && has_key(call.args, "hold")) {
      // The call is moved out with its resolver and not answered yet, so the page's promise stays
      // open. Returning true reports it as taken.
      held.emplace(std::move(call));
      return true;
    }
    // Applies only while a call is held. In the page, window_frame with `hold` is sent first and
    // probe_provider second; the answers then come back as second, first.
    if (call.name == "probe_provider" && held) {
      // Answer this one first, then let the held call go on.
      webview::Resolver original = call.resolver;
      // The new resolver captures a copy of the original, passes the answer on unchanged, and only
      // then queues the held call. Running that call as a task of the main loop keeps it behind
      // this answer; clearing `held` afterwards lets later calls pass normally.
      call.resolver = webview::Resolver([this, original](bool ok, std::string json) {
        ok ? original.resolve_json(std::move(json)) : original.reject_json(std::move(json));
        webview::post_to_main([this] {
          production(*held);
          held.reset();
        });
      });
    }
    if (call.name == "terminal_open") {
      // A stand-in body that streams 50 messages into the page's channel.
      auto args = commands::read_arguments(*commands::find_command("terminal_open"), call.args, call.channel);
      // Arguments that cannot be read go to the real dispatcher, which words the refusal.
      if (!args) return production(call);
      // Index 2 is the `output` argument, after the rows and columns.
      webview::Channel channel = std::get<webview::Channel>((*args)[2]);
      // Kept so that a test can still send into the channel after the page has finished.
      last_channel = channel;
      // The thread is detached and may outlive this function, so it takes the channel and the
      // resolver by value and touches nothing of the environment.
      std::thread([channel, resolver = call.resolver] {
        for (int i = 0; i < 50; ++i) channel.send(boost::json::value{{"n", i}, {"text", kTrickyText}});
        // The answer is given after the last message. The page waits for both the answer and the
        // 50 messages, so it does not depend on which one reaches it first.
        resolver.resolve_json("null");
      }).detach();
      return true;
    }
    return production(call);
  }

  // Loads `url` in a fresh window `main` and gives the page's results.
  boost::json::object run_page(const std::string& url) {
    if (auto* old = app->window("main")) {
      // Closing completes in the main loop. Waiting until the application no longer knows the old
      // window makes sure that a later lookup of `main` finds the new one.
      old->close();
      pump_until([&] { return app->window("main") == nullptr; });
    }
    // The window outlives this call and reports later loads too: the flag
    // is shared with its handler, never a local the handler could outlive.
    auto finished = std::make_shared<bool>(false);
    webview::WindowOptions w;
    w.label = "main";
    w.url = url;
    w.width = 800;
    w.height = 600;
    w.on_page_load = [finished](const webview::PageLoadEvent& e) {
      if (e.stage == webview::PageLoadEvent::Stage::Finished) *finished = true;
    };
    auto window = app->create_window(std::move(w));
    EXPECT_TRUE(window.has_value());
    if (!window) return {};
    WebKitWebView* view = webview::native_webview((*window)->webview());
    // Prints the reason, so that a wait below that does not end leaves a trace in the output. The
    // plus sign turns the lambda into the plain function pointer that the signal macro needs.
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
                       std::fprintf(stderr, "the web process ended (%d)\n", static_cast<int>(reason));
                     }), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer) {
                       if (std::getenv("ORV_E2E_DEBUG")) std::fprintf(stderr, "load event %d at %s\n", static_cast<int>(e), webkit_web_view_get_uri(v));
                     }), nullptr);
    // The loop sleeps until something is ready and tests the condition after each turn. There is
    // no time limit, so a page that never finishes keeps the test waiting.
    pump_until([&] { return *finished; });
    if (std::getenv("ORV_E2E_DEBUG")) std::fprintf(stderr, "committed: %s\n", (*window)->webview().committed_url().value_or("(none)").c_str());
    std::optional<std::string> text;
    // The callback writes through this object on the stack. That holds because the function does
    // not go on until the text has been set.
    struct Waiter {
      std::optional<std::string>* text;
    } waiter{&text};
    // The script waits for the promise the page stored in window.__results, so the answer comes
    // only when all of its calls have settled. The page returns JSON text, which lets one string
    // carry the whole result.
    webkit_web_view_call_async_javascript_function(
        view, "return JSON.stringify(await window.__results);", -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* waiting = static_cast<Waiter*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          // A script error becomes text that is not JSON. The parse below then fails and prints
          // it, so the wait ends with a message.
          if (!value) {
            *waiting->text = std::string("error: ") + (error ? error->message : "?");
            if (error) g_error_free(error);
            return;
          }
          char* s = jsc_value_to_string(value);
          *waiting->text = s ? s : "";
          g_free(s);
          g_object_unref(value);
        },
        &waiter);
    pump_until([&] { return text.has_value(); });
    boost::system::error_code ec;
    auto parsed = boost::json::parse(*text, ec);
    EXPECT_FALSE(ec) << *text;
    // An empty object stands for every failure; callers assert that the results are not empty
    // before they read fields.
    if (ec || !parsed.is_object()) return {};
    return parsed.as_object();
  }

  // Runs `body` as an async function in the page's world and gives the
  // JSON text of what it returns.
  std::string evaluate(WebKitWebView* view, const std::string& body) {
    std::optional<std::string> text;
    // `body` is the inside of an async function, so it may use await and needs a return to give a
    // value.
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<std::optional<std::string>*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            *out = std::string("error: ") + (error ? error->message : "?");
            if (error) g_error_free(error);
            return;
          }
          // Converts to JSON, so a string comes back with its quotes: native is compared as
          // "\"native\"". A value without a JSON form, such as undefined, gives "null".
          char* s = jsc_value_to_json(value, 0);
          *out = s ? s : "null";
          g_free(s);
          g_object_unref(value);
        },
        &text);
    pump_until([&] { return text.has_value(); });
    return *text;
  }

  // Runs the GTK main loop until `done` holds.
  template <class F>
  void pump_until(F done) {
    while (!done()) g_main_context_iteration(nullptr, TRUE);
  }

  std::string chat_host, frame_host;
  std::unique_ptr<PageServer> server;
  std::shared_ptr<shell::AppContext> context;
  rt::Runtime runtime;
  // Declared after the runtime and the context, so it would also be destroyed before them if
  // TearDown had not already released it.
  std::unique_ptr<webview::App> app;
  webview::CommandHandler production;
  // Filled only between the held call and the answer to the probe_provider call that follows it.
  std::optional<webview::CommandCall> held;
  // Overwritten by each terminal_open call, so it belongs to the page that made the latest one.
  webview::Channel last_channel;
  // Grows over all page loads until a test clears it.
  std::vector<std::string> recorded;
};

Shell* Shell::instance = nullptr;

// Builds the same object that the page's settle() makes for a fulfilled promise; refused() does so
// for a rejected one. Comparing objects ignores the order of their keys.
boost::json::value ok(boost::json::value v) { return boost::json::object{{"ok", true}, {"v", std::move(v)}}; }
boost::json::value refused(boost::json::value e) { return boost::json::object{{"ok", false}, {"e", std::move(e)}}; }
// A refusal by the command itself is an object with a kind and a message. A name or an argument
// that is turned down earlier comes back as a plain string.
boost::json::value page_error(std::string_view kind, std::string_view message) {
  return refused(boost::json::object{{"kind", kind}, {"message", message}});
}

// Every frame whose origin differs from the top document's has no way in.
void expect_frames_isolated(const boost::json::object& results, bool chat_port_frame_is_cross_origin = true) {
  Shell& s = *Shell::instance;
  ASSERT_TRUE(results.contains("frame"));
  const auto& frames = results.at("frame").as_object();
  std::vector<std::string> origins = {"https://" + s.frame_host};
  // When the chat page itself was loaded from port 8443, this frame has the same origin as its
  // parent and may reach it, so the caller leaves it out.
  if (chat_port_frame_is_cross_origin) origins.push_back("https://" + s.chat_host + ":8443");
  for (const std::string& origin : origins) {
    ASSERT_TRUE(frames.contains(origin)) << origin;
    const auto& frame = frames.at(origin).as_object();
    // These are the values of typeof inside the frame: the text "undefined" means that the object
    // does not exist there.
    EXPECT_EQ(frame.at("bridge"), "undefined") << origin;
    EXPECT_EQ(frame.at("webkit"), "undefined") << origin;
    EXPECT_EQ(frame.at("deliver"), "undefined") << origin;
    // Reading a property of a parent of another origin throws, and the frame's script turns that
    // exception into "blocked".
    EXPECT_EQ(frame.at("parent_bridge"), "blocked") << origin;
    EXPECT_EQ(frame.at("parent_document"), "blocked") << origin;
    EXPECT_EQ(frame.at("handler"), "none") << origin;
    EXPECT_EQ(frame.at("invoke"), "none") << origin;
  }
}

TEST(ChatPage, CallsCommandsThroughTheBridge) {
  Shell& s = *Shell::instance;
  s.recorded.clear();
  const auto results = s.run_page("https://" + s.chat_host + "/");
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results.at("bridge"), "object");
  EXPECT_EQ(results.at("webkit"), "undefined") << "the message handler must not be in the page's world";

  boost::json::array names;
  // The page must see the same names in the same order as the registry gives them, since arrays
  // are compared element by element.
  for (const auto& n : commands::command_names()) names.emplace_back(n);
  EXPECT_EQ(results.at("commands"), names);

  EXPECT_EQ(results.at("frame_native"), ok("native"));
  EXPECT_EQ(results.at("unknown"), refused("command window_frames not allowed"));
  EXPECT_EQ(results.at("framework"), refused("command plugin:window|close not allowed"));
  // The first argument that is missing or of the wrong type is named in the answer; the cases
  // above were refused by their command name alone.
  EXPECT_EQ(results.at("missing"), refused("invalid args `providerId` for command `probe_provider`"));
  EXPECT_EQ(results.at("wrong_type"), refused("invalid args `zoom` for command `start_dragging`"));
  EXPECT_EQ(results.at("unavailable"), page_error("invalid_request", "unknown provider"));

  // Answered out of order, each reached its own promise.
  EXPECT_EQ(results.at("first"), ok("native"));
  // The provider named "second" does not exist, so the expected answer is the refusal. Only the
  // order of the two answers matters here.
  EXPECT_EQ(results.at("second"), page_error("invalid_request", "unknown provider"));
  EXPECT_EQ(results.at("order"), (boost::json::array{"second", "first"}));

  EXPECT_EQ(results.at("channel_answer"), ok(nullptr));
  boost::json::array expected_messages;
  // Counts from 0 to 49 in order, so a lost, doubled or swapped message makes the arrays differ.
  for (int i = 0; i < 50; ++i) expected_messages.emplace_back(boost::json::object{{"n", i}, {"text", kTrickyText}});
  EXPECT_EQ(results.at("channel"), expected_messages);

  expect_frames_isolated(results);
  // The page sends this call after both frames have reported, so the search below looks at a list
  // taken after the frames made their attempts.
  EXPECT_EQ(results.at("sentinel"), ok("native"));
  // A frame's call would be recorded with {"from":"frame"}, which contains the searched text with
  // its closing quote. The name window_frame is followed by a space, so the page's own calls do
  // not match.
  for (const auto& call : s.recorded) EXPECT_EQ(call.find("frame\""), std::string::npos) << "a call from the frame arrived: " << call;
}

TEST(ChatPage, ShowsNotificationsAsText) {
  Shell& s = *Shell::instance;
  ASSERT_FALSE(s.run_page("https://" + s.chat_host + "/").empty());
  WebKitWebView* native = webview::native_webview(s.app->window("main")->webview());
  // The shown title has 3 + 113 + 4 = 120 characters, but 233 bytes, because each ж takes two. It
  // passes while 121 characters are refused, so the title is counted in characters. The other two
  // calls try a title of white space only and a body that is too long.
  const std::string answers = s.evaluate(native, R"(
    const settle = (p) => p.then((v) => ({ok: true, v}), (e) => ({ok: false, e}));
    const api = window.__ORVESTA__;
    return {
      shown: await settle(api.invoke('show_notification', {title: '<b>' + 'ж'.repeat(113) + '</b>', body: '<img src="file:///etc/passwd">'})),
      long: await settle(api.invoke('show_notification', {title: 'ж'.repeat(121), body: ''})),
      blank: await settle(api.invoke('show_notification', {title: ' \t ', body: 'x'})),
      huge: await settle(api.invoke('show_notification', {title: 't', body: ' '.repeat(8193)})),
    };)");
  auto parsed = boost::json::parse(answers).as_object();
  EXPECT_EQ(parsed.at("shown"), ok(nullptr));
  const auto refusal = page_error("invalid_request", "the notification text is too long or empty");
  EXPECT_EQ(parsed.at("long"), refusal);
  EXPECT_EQ(parsed.at("blank"), refusal);
  EXPECT_EQ(parsed.at("huge"), refusal);
  auto seen = s.notifications();
  // Of the four calls only the first may reach the notification server. The record covers the
  // whole run, so another test that shows a notification before this one would break the count.
  ASSERT_EQ(seen.size(), 1u);
  // The angle brackets arrive as entities, so a notification server that understands markup shows
  // them as text.
  EXPECT_EQ(seen[0].at("summary").as_string(), "&lt;b&gt;" + [] {
    std::string t;
    for (int i = 0; i < 113; ++i) t += "ж";
    return t;
  }() + "&lt;/b&gt;");
  EXPECT_EQ(seen[0].at("body").as_string(), "&lt;img src=&quot;file:///etc/passwd&quot;&gt;");
}

TEST(ChatPage, AnotherPortIsRefused) {
  Shell& s = *Shell::instance;
  s.recorded.clear();
  const auto results = s.run_page("https://" + s.chat_host + ":8443/");
  ASSERT_FALSE(results.empty());
  // The bridge object exists on this page, since the call got an answer, but the call is turned
  // down. The page's script then skips its other calls and only waits for the frames.
  EXPECT_EQ(results.at("frame_native"), refused("command window_frame not allowed"));
  EXPECT_TRUE(s.recorded.empty()) << "the call reached the command handler";
  // The page and its frame on 8443 share an origin here, so only the frame of the other host is
  // checked.
  expect_frames_isolated(results, false);
}

TEST(ChatPage, PlainHttpGetsNoBridge) {
  Shell& s = *Shell::instance;
  s.recorded.clear();
  const auto results = s.run_page("http://" + s.chat_host + "/");
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results.at("bridge"), "undefined");
  EXPECT_EQ(results.at("webkit"), "undefined");
  EXPECT_TRUE(s.recorded.empty());
  // Scheme and port of this page differ from both frames, so both count as another origin.
  expect_frames_isolated(results);
}

TEST(ChatPage, CallsAreJudgedByTheCommittedDocument) {
  // While the chat page's window is loading a page of another origin, the
  // chat page is still the document shown, and its calls pass.
  Shell& s = *Shell::instance;
  const auto results = s.run_page("https://" + s.chat_host + "/");
  ASSERT_FALSE(results.empty());
  webview::WebView& view = s.app->window("main")->webview();
  WebKitWebView* native = webview::native_webview(view);
  // Armed before the load starts, so the server keeps the new page back and the window stays
  // between two documents.
  s.server->arm_hold();
  const std::string held = "https://" + s.frame_host + "/hold";
  webkit_web_view_load_uri(native, held.c_str());
  // Waits until the view names the new address, which shows that the load has begun. The address
  // can be null, so it is tested before the comparison.
  s.pump_until([&] {
    const char* uri = webkit_web_view_get_uri(native);
    return uri && held == uri;
  });
  // The view already names the new address, while the committed one is still that of the chat
  // page.
  EXPECT_EQ(view.committed_url(), std::optional<std::string>("https://" + s.chat_host + "/"));
  const std::string answer = s.evaluate(native, "return await window.__ORVESTA__.invoke('window_frame');");
  EXPECT_EQ(answer, "\"native\"");
  s.server->release_hold();
  bool committed = false;
  s.pump_until([&] {
    committed = view.committed_url() == std::optional<std::string>(held);
    // Also stops when loading ends without a commit, so a failed load is reported by the check
    // below and does not wait forever.
    return committed || !webkit_web_view_is_loading(native);
  });
  EXPECT_TRUE(committed);
  // The page of the other origin has no bridge.
  EXPECT_EQ(s.evaluate(native, "return typeof window.__ORVESTA__;"), "\"undefined\"");
}

TEST(ChatPage, AChannelEndsWithItsDocument) {
  Shell& s = *Shell::instance;
  const auto results = s.run_page("https://" + s.chat_host + "/");
  ASSERT_FALSE(results.empty());
  const webview::Channel channel = s.last_channel;
  ASSERT_NE(channel.id(), 0u);
  EXPECT_TRUE(channel.send(boost::json::value{{"still", "here"}}));
  // A reload commits a new document: the old page's channel is closed.
  webview::WebView& view = s.app->window("main")->webview();
  // The number is read before the reload and changes when a new document is committed; the address
  // would stay the same and could not show it.
  const std::uint64_t before = view.document();
  webkit_web_view_reload(webview::native_webview(view));
  s.pump_until([&] { return view.document() != before; });
  EXPECT_FALSE(channel.send(boost::json::value{{"too", "late"}}));
  // So is every channel of a window that is gone.
  s.pump_until([&] { return !webkit_web_view_is_loading(webview::native_webview(view)); });
  // The reload runs the page's script again, and each terminal_open call it makes replaces
  // last_channel.
  const webview::Channel second = s.last_channel;
  s.app->window("main")->close();
  s.pump_until([&] { return s.app->window("main") == nullptr; });
  EXPECT_FALSE(second.send(boost::json::value{{"too", "late"}}));
}

// Starts a download in a fresh window with `hook` and waits until it ends.
bool download(const std::string& label, webview::DownloadHook hook) {
  Shell& s = *Shell::instance;
  webview::WindowOptions w;
  w.label = label;
  w.visible = false;
  w.on_download = std::move(hook);
  auto window = s.app->create_window(std::move(w));
  EXPECT_TRUE(window.has_value());
  if (!window) return false;
  // Starts the download directly from the view, so no page has to be loaded in this window. The
  // caller gets its own reference to the download, which is released below.
  WebKitDownload* d = webkit_web_view_download_uri(webview::native_webview((*window)->webview()), ("https://" + s.chat_host + "/file.txt").c_str());
  // The signal handlers write into this local object, so they are disconnected before the function
  // returns.
  struct State {
    bool finished = false;
    bool failed = false;
  } state;
  g_signal_connect(d, "failed", G_CALLBACK(+[](WebKitDownload*, GError*, gpointer p) { static_cast<State*>(p)->failed = true; }), &state);
  g_signal_connect(d, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer p) { static_cast<State*>(p)->finished = true; }), &state);
  // Waiting for "finished" is enough, because WebKit sends it after "failed" too.
  s.pump_until([&] { return state.finished; });
  g_signal_handlers_disconnect_by_data(d, &state);
  g_object_unref(d);
  (*window)->close();
  return !state.failed;
}

TEST(Downloads, AWindowWithoutAHandlerTakesNone) {
  // The folder belongs to the HOME of this run and must be empty beforehand; a file left there
  // would make the last check fail.
  const std::string folder = env("HOME") + "/Downloads";
  std::filesystem::create_directories(folder);
  EXPECT_FALSE(download("no-handler", nullptr));
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST(Downloads, TheHandlerDecidesTheDestination) {
  const std::filesystem::path target = env("HOME") + "/chosen/saved.txt";
  std::filesystem::create_directories(target.parent_path());
  std::vector<webview::DownloadEvent> events;
  // The captured locals stay valid, since download() returns only after the download has ended.
  EXPECT_TRUE(download("with-handler", [&](webview::DownloadEvent& e) {
    // Copied before the destination is changed, so the first event keeps the proposed path, which
    // the check for "/file.txt" reads.
    events.push_back(e);
    if (e.stage == webview::DownloadEvent::Stage::Requested) e.destination = target.string();
    return true;
  }));
  // A request and an end, nothing in between.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].stage, webview::DownloadEvent::Stage::Requested);
  EXPECT_EQ(events[0].source_url, "https://" + Shell::instance->chat_host + "/file.txt");
  EXPECT_TRUE(events[0].destination.ends_with("/file.txt")) << events[0].destination;
  EXPECT_EQ(events[1].stage, webview::DownloadEvent::Stage::Finished);
  EXPECT_TRUE(events[1].succeeded);
  std::ifstream in(target);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "downloaded bytes");

  // A file that is already at the chosen destination (one that appeared
  // after the name was picked) makes the download fail; it is not overwritten.
  const std::filesystem::path taken = env("HOME") + "/chosen/taken.txt";
  { std::ofstream(taken) << "the person's own file"; }
  // The hook accepts here, so the failure comes from the file that already exists and not from a
  // refusal.
  EXPECT_FALSE(download("onto-a-file", [&](webview::DownloadEvent& e) {
    if (e.stage == webview::DownloadEvent::Stage::Requested) e.destination = taken.string();
    return true;
  }));
  std::ifstream kept(taken);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), "the person's own file");

  events.clear();
  EXPECT_FALSE(download("refusing-handler", [&](webview::DownloadEvent& e) {
    events.push_back(e);
    return false;
  }));
  // Needed before back(), which must not be called on an empty list. The number of events after a
  // refusal is left open; only the last one has to report failure.
  ASSERT_FALSE(events.empty());
  EXPECT_FALSE(events.back().succeeded);
}

}  // namespace
}  // namespace orv

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The environment is registered before the tests run. GoogleTest takes ownership and deletes it,
  // so it must come from new and is not deleted here.
  orv::Shell::instance = new orv::Shell;
  ::testing::AddGlobalTestEnvironment(orv::Shell::instance);
  return RUN_ALL_TESTS();
}
