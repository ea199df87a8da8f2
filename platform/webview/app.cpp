/*
 * Runs a GTK program whose windows each show a WebKitGTK web view, optionally with further child
 * views laid over it. App owns the web contexts, the windows and the main loop, a Window owns its
 * GTK window and views, and GTK and WebKit signals come back to them through raw Impl pointers
 * that are disconnected before the Impl is freed. A page's call arrives as a script message, is
 * matched against the address the view last committed, passes the authority and then the command
 * handler, and is answered through a resolver. GTK and WebKit are used on the thread that called
 * App::create; work from other threads is posted to it. Objects that close inside their own signal
 * handlers leave the lookups at once and are freed by a later turn of the loop.
 */
#include "platform/webview/app.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include <glib-unix.h>
#include <libsoup/soup.h>

#include <csignal>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include "local-providers/core/secret.hpp"
#include "platform/webview/bridge.hpp"
#include "platform/webview/native.hpp"

namespace orv::webview {

namespace {

// Set by App::create. Until then it holds the id of no thread, so on_main_thread() is false
// everywhere and on_main() posts its work instead of running it.
std::atomic<std::thread::id> g_main_thread{};

// Owns one GObject reference.
template <class T>
class GRef {
 public:
  GRef() = default;
  // Takes over the reference the caller already holds and adds none. Passing a borrowed pointer
  // would release someone else's reference later.
  explicit GRef(T* adopt) : p_(adopt) {}
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  GRef(GRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GRef& operator=(GRef&& o) noexcept {
    // Without this test a self-move would drop the reference in reset() and keep nothing.
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~GRef() { reset(); }
  void reset() {
    if (p_) g_object_unref(p_);
    p_ = nullptr;
  }
  T* get() const noexcept { return p_; }

 private:
  T* p_ = nullptr;
};

// Strings handed out by GLib and WebKit must go back through g_free, not delete.
struct GFreeDeleter {
  void operator()(char* p) const noexcept { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFreeDeleter>;

using Posted = std::move_only_function<void()>;
// Runs a posted closure once. Returning G_SOURCE_REMOVE destroys the source, which then calls
// free_posted, so the closure and all it captured are destroyed on the main thread right after the
// call. Code in this file relies on that to free objects by posting an empty closure that owns
// them.
gboolean run_posted(gpointer data) {
  auto* fn = static_cast<Posted*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}
void free_posted(gpointer data) { delete static_cast<Posted*>(data); }

// The serialised origin of a URI ("https://host[:port]"), empty when WebKit
// gives it none.
std::string origin_of(const std::string& uri) {
  // The origin object is a reference of our own and is released before returning; the text is a
  // separate allocation and outlives it.
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(uri.c_str());
  if (!origin) return {};
  GString_ text(webkit_security_origin_to_string(origin));
  webkit_security_origin_unref(origin);
  return text ? std::string(text.get()) : std::string();
}

// Runs `fn` on the main thread: now when already there, else posted.
void on_main(std::move_only_function<void()> fn) {
  // On the main thread the closure runs inside the caller, before on_main returns. Code that must
  // wait until the current signal handler has finished uses post_to_main instead.
  if (on_main_thread()) {
    fn();
  } else {
    post_to_main(std::move(fn));
  }
}

}  // namespace

// Queues the closure even when called on the main thread. Sources of equal priority in one context
// are dispatched in the order they were attached, so messages posted by one thread keep their
// order.
void post_to_main(std::move_only_function<void()> fn) {
  GSource* source = g_idle_source_new();
  // An idle source starts at the low idle priority, where steady redraws and input could hold
  // posted work back. The default priority puts it level with ordinary events.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, new Posted(std::move(fn)), free_posted);
  g_source_attach(source, g_main_context_default());
  // The context took its own reference at the attach; this gives up ours, so the source goes once
  // it has run.
  g_source_unref(source);
}

std::optional<std::filesystem::path> user_download_folder() {
  // GLib owns this string and it must not be freed. It is null when no download folder is
  // configured, which becomes nullopt, as does an empty one.
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (!folder || !*folder) return std::nullopt;
  return std::filesystem::path(folder);
}

bool on_main_thread() noexcept { return g_main_thread.load() == std::this_thread::get_id(); }

// ---- SchemeResponder ----

struct SchemeResponder::State {
  explicit State(Deliver d) : deliver(std::move(d)) {}
  ~State() {
    if (!done.exchange(true) && deliver) deliver(SchemeResponse{.status = 500, .content_type = "text/plain", .headers = {}, .body = {}});
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  Deliver deliver;
  std::atomic<bool> done{false};
};

SchemeResponder::SchemeResponder(Deliver deliver) : state_(std::make_shared<State>(std::move(deliver))) {}

void SchemeResponder::respond(SchemeResponse response) const {
  // The exchange lets one caller through, even when two threads answer at once; later answers are
  // dropped silently. A responder that was moved from has no state and does nothing.
  if (!state_ || state_->done.exchange(true)) return;
  if (state_->deliver) state_->deliver(std::move(response));
}

// ---- Impl records ----

// What outlives a webview for the callbacks of other threads: whether it is
// still there and which document it shows. Fields are touched on the main
// thread only, except the atomics.
struct ViewTarget {
  // Cleared when the view closes, when its GTK window is destroyed or when the WebView object
  // goes, whichever comes first. Nothing sets it back.
  std::atomic<bool> alive{true};
  // A copy of WebView::Impl::document that other threads may read, so a channel can tell that its
  // page has been replaced without touching the view.
  std::atomic<std::uint64_t> document{0};
  WebKitWebView* view = nullptr;  // valid while alive; main thread only
};

// Members are destroyed in reverse order, so the contexts are released before the data managers
// declared ahead of them. App's destructor has cleared the windows by then.
struct App::Impl {
  App* owner = nullptr;
  AppOptions options;
  GRef<WebKitWebsiteDataManager> data_manager;
  GRef<WebKitWebContext> context;
  // The child webviews' own context, made with the first child: it shares
  // no cookies, storage or cache with the windows and serves none of their
  // URI schemes.
  GRef<WebKitWebsiteDataManager> child_data_manager;
  GRef<WebKitWebContext> child_context;
  std::vector<std::unique_ptr<Window>> windows;
  // Held by pointer because WebKit keeps the address of each handler as callback data: growing the
  // vector moves the pointers and leaves the handlers where they are.
  std::vector<std::unique_ptr<SchemeHandler>> schemes;
  CommandHandler handler;
  Authority authority;
  // Set only while run() is active. Closing the last window outside run() therefore ends nothing,
  // and exit() merely records its code.
  GMainLoop* loop = nullptr;
  // Keeps the exit event from being sent again when a signal arrives or the last window closes
  // after an exit was already asked for.
  bool exit_requested = false;
  int exit_code = 0;
  std::function<void(App&, RunEvent)> on_event;
  std::function<void(App&)> on_ready;
  bool ready_fired = false;

  void window_gone(Window* window);
  WebKitWebContext* child_web_context();
};

// Its address is given to GTK as signal data and kept by its views as their `window`, so it stays
// on the heap in one place while the owning pointer moves into the Window object.
struct Window::Impl {
  App::Impl* app = nullptr;
  Window* owner = nullptr;
  std::string label;
  GtkWidget* gtk_window = nullptr;  // owned by GTK; null once destroyed
  // Null once the window is destroyed; create_child uses that as its test for a window that is
  // gone.
  GtkWidget* overlay = nullptr;     // the window's content: its webview, then the children
  std::unique_ptr<WebView> webview;
  std::vector<std::unique_ptr<WebView>> children;
  gulong destroy_id = 0;
  std::function<bool()> on_close_requested;
  std::function<void(bool)> on_focus;
};

struct WebView::Impl {
  Window::Impl* window = nullptr;
  std::string label;
  GRef<WebKitUserContentManager> content;
  // The extra reference keeps the widget valid after GTK has dropped its own, when the window is
  // destroyed or a child leaves the overlay. The WebView destructor gives it back.
  WebKitWebView* view = nullptr;  // one extra reference held
  std::shared_ptr<ViewTarget> target = std::make_shared<ViewTarget>();
  // The address that page calls are judged by. It is empty until the first commit, and follows
  // commits and same-origin address changes, not loads that are still under way.
  std::optional<std::string> committed;
  // Counts commits: 0 before the first page, 1 for it, 2 after a reload of the same address.
  // Channels remember the number they were opened under and close when it changes.
  std::uint64_t document = 0;
  bool child = false;
  Rect rect;  // children: physical pixels
  bool visible = true;
  // True from a load's start to its commit, failure or end. Meanwhile the view's address may be
  // that of the coming page, so on_uri_changed ignores it.
  bool provisional = false;
  bool start_reported = false;  // the page-load start of the load in progress
  NavigationHook on_navigation;
  NewWindowHook on_new_window;
  DownloadHook on_download;
  PageLoadHook on_page_load;
  std::optional<std::string> last_new_window;
  // The idle source that clears last_new_window, or 0 when none is waiting. It carries a raw
  // pointer to this Impl, so it must be removed before the Impl is freed.
  guint forget_source = 0;
  // The mouse button held down on the view, for a window move.
  struct Press {
    guint button;
    int root_x, root_y;
    guint32 time;
  };
  std::optional<Press> press;
  std::vector<gulong> view_signals;
  gulong message_signal = 0;

  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
};

// ---- Messages from the bridge ----

namespace {

// One pending reply: the WebKit reply object and the JavaScript context of the
// message, released on the main thread.
struct ReplyHandle {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  std::uint64_t id = 0;

  // Takes references on both objects, because WebKit's own last only as long as the signal handler
  // and a command may answer much later.
  ReplyHandle(WebKitScriptMessageReply* r, JSCContext* c, std::uint64_t call_id)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))), id(call_id) {}
  ReplyHandle(const ReplyHandle&) = delete;
  ReplyHandle& operator=(const ReplyHandle&) = delete;
  ~ReplyHandle() {
    // The pointers are copied out because the closure may run on the main thread after this handle
    // has been destroyed; capturing `this` would read freed memory.
    auto* r = reply;
    auto* c = context;
    on_main([r, c] {
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }

  // Must run on the main thread. The JSON is pasted in as it stands, so it has to be a complete
  // JSON value: id 7 with a successful `null` gives {"id":7,"ok":true,"value":null}. The page
  // receives this text as a string and not as an object.
  void answer(bool ok, const std::string& json) {
    std::string text = "{\"id\":" + std::to_string(id) + (ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":");
    text += json;
    text += '}';
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

// handle_message reads matched fields by position, so the order of these two tables is part of its
// code: origin 0 and call 1 here, then id 0, cmd 1 and args 2. Reordering them needs the same
// change there.
constexpr json::FieldSpec kMessageFields[] = {{.name = "origin"}, {.name = "call"}};
constexpr json::FieldSpec kCallFields[] = {{.name = "id"}, {.name = "cmd"}, {.name = "args", .optional = true}};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  static_cast<WebView::Impl*>(data)->handle_message(value, reply);
  // TRUE tells WebKit that the reply is taken care of, even though it may be sent after this
  // handler returns.
  return TRUE;
}

}  // namespace

// Takes one page call from text to handler: read, bound its size, parse, match its fields, compare
// origins, ask the authority, then dispatch. Failures before the call's id is known go back as a
// plain script error, since there is no id to answer under; later ones go through the resolver and
// carry the id.
void WebView::Impl::handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  App::Impl& app = *window->app;
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "the call could not be read");
    return;
  }
  // Declared before the wiping guards on purpose: locals are destroyed in reverse order, so the
  // text is overwritten while this buffer still exists and is freed afterwards. The same holds for
  // `message` and its guard.
  GString_ raw(jsc_value_to_string(value));
  std::string_view text = raw ? std::string_view(raw.get()) : std::string_view();
  // A call's text may carry a key or a proxy password: it is wiped, and so is
  // its parsed tree, before either is released (the command gets its copy).
  struct WipeText {
    std::string_view text;
    ~WipeText() {
      if (!text.empty()) secure_wipe(const_cast<char*>(text.data()), text.size());
    }
  } wipe_text{text};
  // Checked before parsing, so an oversized message costs a copy of its text but no tree. A text
  // of exactly the limit still passes.
  if (text.size() > app.options.max_message_bytes) {
    webkit_script_message_reply_return_error_message(reply, "the call is too large");
    return;
  }
  auto message = json::parse_strict(text);
  struct WipeTree {
    std::expected<json::Value, json::ReadError>& tree;
    ~WipeTree() {
      if (tree) json::wipe_strings(*tree);
    }
  } wipe_tree{message};
  if (!message) {
    webkit_script_message_reply_return_error_message(reply, "the call could not be read");
    return;
  }
  auto fields = json::match_record(*message, kMessageFields, "message");
  const json::Value* call_value = fields ? (*fields)[1] : nullptr;
  // When the outer record did not match there is no call value to look into, and an error is put
  // in its place so that one test below covers both records.
  auto call_fields = call_value ? json::match_record(*call_value, kCallFields, "call") : std::unexpected(json::ReadError());
  if (!fields || !call_fields) {
    webkit_script_message_reply_return_error_message(reply, "the call could not be read");
    return;
  }
  auto origin = json::read_string(*(*fields)[0]);
  // An id above kMaxChannelId is refused like unreadable text, so a larger number never reaches a
  // reply.
  auto id = json::read_unsigned(*(*call_fields)[0], kMaxChannelId);
  auto name = json::read_string(*(*call_fields)[1]);
  if (!origin || !id || !name) {
    webkit_script_message_reply_return_error_message(reply, "the call could not be read");
    return;
  }

  auto handle = std::make_shared<ReplyHandle>(reply, jsc_value_get_context(value), *id);
  // Commands may answer from another thread: the answer moves to the main thread, where WebKit may
  // be used. The shared handle travels with the closure and keeps the reply and its context alive
  // until then.
  Resolver resolver([handle](bool ok, std::string json) {
    on_main([handle, ok, json = std::move(json)] { handle->answer(ok, json); });
  });

  CommandCall call;
  call.name = std::move(*name);
  // A snapshot of the view at this moment. A command that finishes after a navigation still sees
  // the address and document number it was called from.
  call.caller = Caller{.window_label = window->label, .webview_label = label, .url = committed, .document = document};
  // A message that a document posted before the webview committed another
  // one is judged by neither: it is refused.
  if (!committed || origin_of(*committed) != *origin) {
    resolver.refuse(not_allowed_text(call.name));
    return;
  }
  const Admission admission{.command = call.name, .window_label = call.caller.window_label,
                            .webview_label = call.caller.webview_label, .url = call.caller.url};
  // With no authority set every command is refused. The refusal comes before the handler is
  // consulted, so a command that does not exist gets the same not-allowed text as one that is
  // forbidden.
  if (!app.authority || !app.authority(admission)) {
    resolver.refuse(not_allowed_text(call.name));
    return;
  }
  // Missing arguments become a default-constructed value, so the handler has one to read in either
  // case.
  call.args = (*call_fields)[2] ? *(*call_fields)[2] : json::Value{};
  call.resolver = resolver;
  const std::uint64_t doc = document;
  // Opens channels tied to the document that made this call. The closures hold the shared
  // ViewTarget rather than this Impl, so they may outlive the webview and be called from other
  // threads.
  call.channel = [target = target, doc](std::uint64_t channel_id) {
    return Channel(channel_id, [target, doc, channel_id](std::string json) {
      // Tells the sender that its page is gone: a channel opened under document 3 starts returning
      // false once document 4 commits. A true result means the message was queued, not that the
      // page has received it.
      if (!target->alive.load() || target->document.load() != doc) return false;
      post_to_main([target, doc, channel_id, json = std::move(json)] {
        // Tested again on the main thread, because the page may have changed or closed while the
        // message waited. Without this, data meant for the old page would run in the new one.
        if (!target->alive.load() || target->document.load() != doc) return;
        const std::string script = bridge::delivery_script(channel_id, json);
        webkit_web_view_evaluate_javascript(target->view, script.c_str(), static_cast<gssize>(script.size()),
                                            std::string(bridge::kWorldName).c_str(), nullptr, nullptr, nullptr, nullptr);
      });
      return true;
    });
  };
  // The name is copied before the handler is given the call, so the not-found text does not depend
  // on what the handler leaves in it.
  std::string shown = call.name;
  if (!app.handler || !app.handler(call)) resolver.refuse(not_found_text(shown));
}

// ---- WebView ----

namespace {

// A page load starts for the page when its main-frame response is let
// through, not when it is asked for: a navigation the guard turns away, or
// one that becomes a download, leaves the page and what it opened alone.
void report_load_start(WebView::Impl* impl, const std::string& url) {
  // A load that passed a response decision comes here a second time at its commit. The flag turns
  // that call into nothing, so one load gives one Started event.
  if (impl->start_reported) return;
  impl->start_reported = true;
  if (impl->on_page_load) impl->on_page_load(PageLoadEvent{.stage = PageLoadEvent::Stage::Started, .url = url});
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<WebView::Impl*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      // Reported once the load is let through (see report_load_start).
      impl->provisional = true;
      impl->start_reported = false;
      break;
    case WEBKIT_LOAD_COMMITTED:
      // Loads that never asked for a response decision (history, about:blank).
      report_load_start(impl, uri ? uri : "");
      impl->provisional = false;
      if (uri) {
        impl->committed = std::string(uri);
      } else {
        impl->committed.reset();
      }
      // Counted for every commit, including a reload of the same address, so channels of the
      // replaced page close even though the address is unchanged. The store below makes the new
      // number visible to other threads.
      ++impl->document;
      impl->target->document.store(impl->document);
      break;
    case WEBKIT_LOAD_FINISHED:
      impl->provisional = false;
      // A child's page hears of a finished load only after its start: a load
      // that was turned away, failed early or became a download started
      // nothing there. A window's hook also hears the end of such a load
      // (the window has settled; the shell's first-load signal counts it).
      if (!std::exchange(impl->start_reported, false) && impl->child) break;
      if (impl->on_page_load) {
        // Carries the committed address: after a load that failed before its commit, this is still
        // the previous page's address, or empty when there was none.
        impl->on_page_load(PageLoadEvent{.stage = PageLoadEvent::Stage::Finished, .url = impl->committed.value_or("")});
      }
      break;
    case WEBKIT_LOAD_REDIRECTED:
      break;
  }
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* failing_uri, GError* error, gpointer data) {
  auto* impl = static_cast<WebView::Impl*>(data);
  // The old page stays in view after a failed load, so its own address changes have to be followed
  // again.
  impl->provisional = false;
  // A main-frame load that never got a response (an unreachable host, a
  // refused certificate) was never judged: judge it now, so that an address
  // meant for the browser still goes there. Loads that were stopped or that
  // a decision ended were judged already.
  const bool stopped = error && ((error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED) ||
                                 error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_DOWNLOAD_ERROR);
  // Called for what the hook does with the address; its answer is dropped because there is no load
  // left to allow or stop. A failure after the commit is skipped, as that page was already judged.
  if (event == WEBKIT_LOAD_STARTED && !stopped && impl->on_navigation && failing_uri) (void)impl->on_navigation(failing_uri);
  return TRUE;  // no built-in error page: it would commit under the failed address
}

void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* impl = static_cast<WebView::Impl*>(data);
  // Same-document navigations (history.pushState, fragments) change the
  // address without a commit; they cannot change the origin. Anything else
  // is the address of a load in progress and is not taken.
  if (impl->provisional || !impl->committed) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri) return;
  std::string next(uri);
  // A second guard behind `provisional`: going from /a to /b on one origin is taken over, and a
  // change of origin waits for a commit. The document number stays as it is, so open channels keep
  // working.
  if (origin_of(next) == origin_of(*impl->committed)) impl->committed = std::move(next);
}

// Forgets the address of the last new-window request once the click that
// made it has been handled.
gboolean forget_new_window(gpointer data) {
  auto* impl = static_cast<WebView::Impl*>(data);
  impl->last_new_window.reset();
  // Returning G_SOURCE_REMOVE ends this source, so its id is cleared too; otherwise the destructor
  // would try to remove a source that no longer exists.
  impl->forget_source = 0;
  return G_SOURCE_REMOVE;
}

// One click can reach us twice, as a new-window policy decision and as a
// `create` request; the address goes outside once.
void new_window_request(WebView::Impl* impl, std::string url) {
  // Only the latest address is remembered. Requests for A, A call the hook once, while A, B, A
  // before the idle source has run call it three times.
  if (impl->last_new_window == url) return;
  impl->last_new_window = url;
  if (impl->forget_source == 0) impl->forget_source = g_idle_add(forget_new_window, impl);
  if (impl->on_new_window) impl->on_new_window(url);
}

std::string action_uri(WebKitNavigationAction* action) {
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

// WebKitGTK's navigation actions do not say which frame they load, so the
// window's own navigations are judged at the response of the main frame's
// main resource, where WebKit knows it: frames of the page load whatever
// their page asks, and never send anything outside.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* impl = static_cast<WebView::Impl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    new_window_request(impl, action_uri(action));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
    WebKitURIRequest* request = webkit_response_policy_decision_get_request(response_decision);
    const char* raw = request ? webkit_uri_request_get_uri(request) : nullptr;
    const std::string uri = raw ? raw : "";
    if (impl->on_navigation && !impl->on_navigation(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // WebKit's own choice follows: show it, or download what it cannot show.
    if (webkit_response_policy_decision_is_mime_type_supported(response_decision)) report_load_start(impl, uri);
    return FALSE;
  }
  return FALSE;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* e, gpointer data) {
  // GTK sends extra double and triple click events with their own types; only the plain press is
  // recorded. Its root position and time are what gtk_window_begin_move_drag needs later in
  // start_move. FALSE lets the page have the click as well.
  if (e->type == GDK_BUTTON_PRESS) {
    static_cast<WebView::Impl*>(data)->press =
        WebView::Impl::Press{e->button, static_cast<int>(e->x_root), static_cast<int>(e->y_root), e->time};
  }
  return FALSE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer data) {
  static_cast<WebView::Impl*>(data)->press.reset();
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  new_window_request(static_cast<WebView::Impl*>(data), action_uri(action));
  // Null tells WebKit that no view was made, so the page's request for a window opens nothing.
  return nullptr;
}

// The signals every webview answers: loads, addresses, policy, new windows.
void connect_view_signals(WebView::Impl& impl) {
  auto& sig = impl.view_signals;
  sig.push_back(g_signal_connect(impl.view, "load-changed", G_CALLBACK(on_load_changed), &impl));
  sig.push_back(g_signal_connect(impl.view, "load-failed", G_CALLBACK(on_load_failed), &impl));
  sig.push_back(g_signal_connect(impl.view, "notify::uri", G_CALLBACK(on_uri_changed), &impl));
  sig.push_back(g_signal_connect(impl.view, "decide-policy", G_CALLBACK(on_decide_policy), &impl));
  sig.push_back(g_signal_connect(impl.view, "create", G_CALLBACK(on_create), &impl));
}

void init_view_settings(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // Scripts cannot open a window unless the person has just acted, which keeps a page from sending
  // addresses to the new-window hook by itself.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
}

// Places a child webview: its rectangle is in physical pixels, GTK lays out
// in its own units (physical pixels over the scale factor). The window's
// own webview is left to the overlay.
gboolean on_child_position(GtkOverlay* overlay, GtkWidget* widget, GdkRectangle* allocation, gpointer) {
  auto* impl = static_cast<WebView::Impl*>(g_object_get_data(G_OBJECT(widget), "orv-webview"));
  if (!impl || !impl->child) return FALSE;
  // Kept as a double so that the divisions below are not cut to whole numbers. At scale 2 a width
  // of 800 becomes 400, and x = 101 becomes 50.5, which lround takes to 51.
  const double scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(overlay)));
  allocation->x = static_cast<int>(std::lround(impl->rect.x / scale));
  allocation->y = static_cast<int>(std::lround(impl->rect.y / scale));
  allocation->width = static_cast<int>(std::lround(impl->rect.width / scale));
  allocation->height = static_cast<int>(std::lround(impl->rect.height / scale));
  return TRUE;
}

// Children take no download: it is cancelled before it has a destination,
// so no file is made.
void refuse_child_download(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

}  // namespace

WebView::WebView(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Cuts every path back to the Impl before it is freed: the idle source, the channels through the
// shared target, and the signals of the view and its content manager. GTK or WebKit may hold these
// objects longer than we do, so releasing our reference alone would leave handlers pointing at
// freed memory.
WebView::~WebView() {
  if (!impl_) return;
  if (impl_->forget_source != 0) g_source_remove(impl_->forget_source);
  impl_->target->alive.store(false);
  impl_->target->view = nullptr;
  if (impl_->view) {
    g_signal_handlers_disconnect_by_data(impl_->view, impl_.get());
    g_object_set_data(G_OBJECT(impl_->view), "orv-webview", nullptr);
    g_object_unref(impl_->view);
  }
  if (impl_->content.get()) g_signal_handlers_disconnect_by_data(impl_->content.get(), impl_.get());
}

const std::string& WebView::label() const noexcept { return impl_->label; }
Window& WebView::window() noexcept { return *impl_->window->owner; }
const std::optional<std::string>& WebView::committed_url() const noexcept { return impl_->committed; }
std::uint64_t WebView::document() const noexcept { return impl_->document; }
// Only starts the load. committed_url() and document() keep their old values until the new page
// commits.
void WebView::load(const std::string& url) { webkit_web_view_load_uri(impl_->view, url.c_str()); }

namespace {
std::unexpected<EngineError> refused(std::string_view what) {
  return std::unexpected(command_error(EngineErrorKind::Unavailable, what));
}
}  // namespace

// Runs in the page's own script world, unlike channel messages, which go to the bridge's world.
// Success means the script was handed over: no callback is given, so its result and its errors are
// not seen.
Result<void> WebView::evaluate(const std::string& script) {
  if (!impl_->target->alive.load()) return refused("the webview is gone");
  webkit_web_view_evaluate_javascript(impl_->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  return {};
}

Result<void> WebView::reload() {
  if (!impl_->target->alive.load()) return refused("the webview is gone");
  webkit_web_view_reload(impl_->view);
  return {};
}

bool WebView::is_child() const noexcept { return impl_->child; }
const Rect& WebView::rect() const noexcept { return impl_->rect; }
bool WebView::is_visible() const noexcept { return impl_->visible; }

Result<void> WebView::set_position(int x, int y) {
  if (!impl_->child || !impl_->target->alive.load()) return refused("only a child webview moves");
  impl_->rect.x = x;
  impl_->rect.y = y;
  // The rectangle is not applied here. The resize makes the overlay ask on_child_position again,
  // which reads the new values.
  gtk_widget_queue_resize(GTK_WIDGET(impl_->view));
  return {};
}

Result<void> WebView::set_size(int width, int height) {
  if (!impl_->child || !impl_->target->alive.load()) return refused("only a child webview changes its size");
  impl_->rect.width = width;
  impl_->rect.height = height;
  gtk_widget_queue_resize(GTK_WIDGET(impl_->view));
  return {};
}

Result<void> WebView::set_visible(bool visible) {
  if (!impl_->child || !impl_->target->alive.load()) return refused("only a child webview hides");
  // Remembers what was asked for, which may differ from what is on screen: a shown child of a
  // hidden window still counts as visible.
  impl_->visible = visible;
  if (visible) {
    gtk_widget_show(GTK_WIDGET(impl_->view));
  } else {
    gtk_widget_hide(GTK_WIDGET(impl_->view));
  }
  return {};
}

void WebView::close() {
  // The exchange makes a second close do nothing. A window's own webview is left alone; it goes
  // with its window.
  if (!impl_->child || !impl_->target->alive.exchange(false)) return;
  Window::Impl* window = impl_->window;
  // Out of the overlay and out of the lookups now; freed later, since this
  // may run inside one of the view's own signals.
  if (window->overlay) gtk_container_remove(GTK_CONTAINER(window->overlay), GTK_WIDGET(impl_->view));
  for (auto it = window->children.begin(); it != window->children.end(); ++it) {
    if (it->get() != this) continue;
    // Ownership moves into a closure with an empty body, and destroying that closure is what frees
    // the view. The object therefore stays valid for callers still on the stack. The loop has to
    // stop after the erase, which invalidates its iterator.
    std::shared_ptr<WebView> doomed(std::move(*it));
    window->children.erase(it);
    post_to_main([doomed] {});
    break;
  }
}

// ---- Downloads ----

namespace {

// What a download needs once its webview may be gone. It belongs to the download object and is
// freed with it, and it keeps no pointer to the view.
struct DownloadWatch {
  DownloadHook hook;  // a copy: the webview may go while the download runs
  std::string source;
  bool failed = false;  // "failed" comes before "finished"
};

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* watch = static_cast<DownloadWatch*>(data);
  // The hook learns the suggested name under the person's download folder
  // (or the home folder when there is none: the hook decides).
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  GString_ proposed(g_build_filename(folder ? folder : g_get_home_dir(), suggested && *suggested ? suggested : "download", nullptr));
  DownloadEvent event{.stage = DownloadEvent::Stage::Requested, .source_url = watch->source, .destination = proposed.get(), .succeeded = false, .reserved = false};
  // The hook gets the event by reference and may replace the destination or mark it as reserved. A
  // refusal, an empty path and a relative path all cancel the download before any file exists.
  if (!watch->hook(event) || event.destination.empty() || !g_path_is_absolute(event.destination.c_str())) {
    webkit_download_cancel(download);
    return TRUE;
  }
  // The 4.1 API takes the destination as a file URI.
  GString_ uri(g_filename_to_uri(event.destination.c_str(), nullptr, nullptr));
  if (!uri) {
    webkit_download_cancel(download);
    return TRUE;
  }
  // WebKit refuses an existing destination only by failing, and a failed
  // download removes its destination: so a file that is not the hook's own
  // reservation is never handed to it.
  struct stat st {};
  // lstat looks at the link itself, so even a symbolic link that leads nowhere counts as an
  // existing file and is not written through.
  if (!event.reserved && ::lstat(event.destination.c_str(), &st) == 0) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, event.reserved ? TRUE : FALSE);
  webkit_download_set_destination(download, uri.get());
  return TRUE;
}

void on_download_finished(WebKitDownload*, gpointer data) {
  auto* watch = static_cast<DownloadWatch*>(data);
  // The destination is left empty here. A hook that needs the path has to keep it from the
  // Requested event.
  DownloadEvent event{.stage = DownloadEvent::Stage::Finished, .source_url = watch->source, .destination = {}, .succeeded = !watch->failed, .reserved = false};
  watch->hook(event);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  // The signal comes from the context shared by all windows, so the webview is found through the
  // pointer stored on its widget. That pointer is cleared when the WebView goes, and a download
  // without a view is cancelled too.
  auto* impl = view ? static_cast<WebView::Impl*>(g_object_get_data(G_OBJECT(view), "orv-webview")) : nullptr;
  if (!impl || !impl->on_download) {
    // A window without a download handler takes no download.
    webkit_download_cancel(download);
    return;
  }
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  auto* watch = new DownloadWatch{impl->on_download, uri ? uri : ""};
  // Tied to the download, so the raw pointer given to the three signal handlers below stays valid
  // as long as they can be called.
  g_object_set_data_full(G_OBJECT(download), "orv-download", watch, [](gpointer p) { delete static_cast<DownloadWatch*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), watch);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), watch);
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError*, gpointer w) { static_cast<DownloadWatch*>(w)->failed = true; }), watch);
}

}  // namespace

// ---- Window ----

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The destroy handler is disconnected first, or destroying the widget here would run
// on_window_destroy and have the app look for a window that is already being freed. The views go
// before the GTK window that contains them. After a close by the person there is no widget left to
// destroy.
Window::~Window() {
  if (!impl_) return;
  GtkWidget* widget = impl_->gtk_window;
  if (widget && impl_->destroy_id) g_signal_handler_disconnect(widget, impl_->destroy_id);
  impl_->children.clear();
  impl_->webview.reset();
  if (widget) gtk_widget_destroy(widget);
}

const std::string& Window::label() const noexcept { return impl_->label; }
WebView& Window::webview() noexcept { return *impl_->webview; }
App& Window::app() noexcept { return *impl_->app->owner; }
void Window::show() {
  if (impl_->gtk_window) gtk_widget_show_all(impl_->gtk_window);
}
bool Window::visible() const { return impl_->gtk_window && gtk_widget_get_mapped(impl_->gtk_window); }
void Window::present() {
  if (!impl_->gtk_window) return;
  // Shown first, then restored from its minimized state, then raised, so the call works on a
  // hidden and on a minimized window alike.
  gtk_widget_show_all(impl_->gtk_window);
  gtk_window_deiconify(GTK_WINDOW(impl_->gtk_window));
  gtk_window_present(GTK_WINDOW(impl_->gtk_window));
}
void Window::hide() {
  if (impl_->gtk_window) gtk_widget_hide(impl_->gtk_window);
}
void Window::minimize() {
  if (impl_->gtk_window) gtk_window_iconify(GTK_WINDOW(impl_->gtk_window));
}
void Window::close() {
  // Destroys the window directly. The delete-event is not sent, so on_close_requested is not asked
  // and cannot keep the window open; on_window_destroy runs before this call returns.
  if (impl_->gtk_window) gtk_widget_destroy(impl_->gtk_window);
}
void Window::unminimize() {
  if (impl_->gtk_window) gtk_window_deiconify(GTK_WINDOW(impl_->gtk_window));
}
void Window::focus() {
  if (impl_->gtk_window) gtk_window_present(GTK_WINDOW(impl_->gtk_window));
}
bool Window::is_maximized() const {
  return impl_->gtk_window && gtk_window_is_maximized(GTK_WINDOW(impl_->gtk_window));
}
Result<void> Window::maximize() {
  if (!impl_->gtk_window) return std::unexpected(command_error(EngineErrorKind::Unavailable, "the window is gone"));
  gtk_window_maximize(GTK_WINDOW(impl_->gtk_window));
  return {};
}
Result<void> Window::unmaximize() {
  if (!impl_->gtk_window) return std::unexpected(command_error(EngineErrorKind::Unavailable, "the window is gone"));
  gtk_window_unmaximize(GTK_WINDOW(impl_->gtk_window));
  return {};
}
Result<void> Window::start_move() {
  if (!impl_->gtk_window) return std::unexpected(command_error(EngineErrorKind::Unavailable, "the window is gone"));
  const auto& press = impl_->webview->impl().press;
  // The window manager's move loop follows a button that is still down.
  if (!press) return std::unexpected(command_error(EngineErrorKind::Unavailable, "no mouse button is held on the window"));
  gtk_window_begin_move_drag(GTK_WINDOW(impl_->gtk_window), static_cast<gint>(press->button), press->root_x, press->root_y,
                             press->time);
  return {};
}

namespace {
gboolean on_window_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  // A hook that returns true keeps the window open. Without a hook, or when it returns false, GTK
  // goes on to destroy the window.
  return impl->on_close_requested && impl->on_close_requested() ? TRUE : FALSE;
}
gboolean on_window_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  if (impl->on_focus) impl->on_focus(event->in != 0);
  return FALSE;
}
void on_window_destroy(GtkWidget*, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  // Its channels close now, not when the object goes.
  if (impl->webview) impl->webview->impl().target->alive.store(false);
  for (auto& child : impl->children) child->impl().target->alive.store(false);
  // From here on the Window object is a shell: its methods do nothing or report that the window is
  // gone, and its destructor does not destroy the widget a second time.
  impl->gtk_window = nullptr;
  impl->overlay = nullptr;
  impl->destroy_id = 0;
  impl->app->window_gone(impl->owner);
}
}  // namespace

void App::Impl::window_gone(Window* window) {
  // The Window object goes later: its destroy handler is still on the stack.
  for (auto it = windows.begin(); it != windows.end(); ++it) {
    if (it->get() != window) continue;
    std::shared_ptr<Window> doomed(std::move(*it));
    windows.erase(it);
    post_to_main([doomed] {});
    break;
  }
  // The last window ends the loop with code 0. The test of exit_requested leaves the code alone
  // when an exit was asked for earlier.
  if (windows.empty() && loop && !exit_requested) {
    if (on_event) on_event(*owner, RunEvent::ExitRequested);
    owner->exit(0);
  }
}

// ---- App ----

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner = this; }

App::~App() {
  // Done by hand while the Impl is whole, because the views still use the contexts, and closures
  // already posted may own windows or views. The loop below also lets such closures run.
  impl_->windows.clear();
  // Let GTK finish the destruction it queued (bounded: WebKit keeps sources
  // of its own that may stay ready).
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

Result<std::unique_ptr<App>> App::create(AppOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(command_error(EngineErrorKind::Unavailable, "no display is available"));
  // The thread that calls create() becomes the main thread for everything here and has to be the
  // one that calls run().
  g_main_thread.store(std::this_thread::get_id());
  g_set_prgname(options.identifier.c_str());
  g_set_application_name(options.program_name.c_str());

  auto impl = std::make_unique<Impl>();
  // An ephemeral app keeps cookies, storage and cache in memory. Otherwise they live under the
  // person's data and cache folders, in a directory named after the identifier, so changing the
  // identifier starts with empty storage.
  if (options.ephemeral) {
    impl->data_manager = GRef<WebKitWebsiteDataManager>(webkit_website_data_manager_new_ephemeral());
  } else {
    GString_ data_dir(g_build_filename(g_get_user_data_dir(), options.identifier.c_str(), "webkit", nullptr));
    GString_ cache_dir(g_build_filename(g_get_user_cache_dir(), options.identifier.c_str(), "webkit", nullptr));
    impl->data_manager = GRef<WebKitWebsiteDataManager>(WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_dir.get(), "base-cache-directory", cache_dir.get(), nullptr)));
  }
  // A bad certificate ends the load in on_load_failed; there is no way past it for the person.
  webkit_website_data_manager_set_tls_errors_policy(impl->data_manager.get(), WEBKIT_TLS_ERRORS_POLICY_FAIL);
  impl->context = GRef<WebKitWebContext>(webkit_web_context_new_with_website_data_manager(impl->data_manager.get()));
  g_signal_connect(impl->context.get(), "download-started", G_CALLBACK(on_download_started), nullptr);
  impl->options = std::move(options);
  return std::unique_ptr<App>(new App(std::move(impl)));
}

const AppOptions& App::options() const noexcept { return impl_->options; }

namespace {
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* handler = static_cast<SchemeHandler*>(data);
  SchemeRequest req;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.uri = uri ? uri : "";
  req.path = path ? path : "";
  req.method = method ? method : "GET";
  // The flag keeps percent-encoding in the query as it was sent, so the handler has to decode it.
  // An address GLib cannot parse still reaches the handler, with the query left at its default.
  if (GUri* parsed = g_uri_parse(req.uri.c_str(), G_URI_FLAGS_ENCODED, nullptr)) {
    if (const char* query = g_uri_get_query(parsed)) req.query = query;
    g_uri_unref(parsed);
  }
  // The request is kept until the handler answers, perhaps much later and on another thread. The
  // deleter brings the last release back to the main thread.
  auto* held = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  auto holder = std::shared_ptr<WebKitURISchemeRequest>(held, [](WebKitURISchemeRequest* r) {
    on_main([r] { g_object_unref(r); });
  });
  SchemeResponder responder([holder](SchemeResponse response) {
    on_main([holder, response = std::move(response)] {
      // Copies the body, so the stream does not depend on `response`, which goes when this closure
      // does.
      GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
      GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
      WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
      webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
      webkit_uri_scheme_response_set_content_type(answer, response.content_type.c_str());
      if (!response.headers.empty()) {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [name, value] : response.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
        webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
      }
      // The answer holds what it needs of the stream and the stream holds the bytes, so our own
      // references are dropped afterwards.
      webkit_uri_scheme_request_finish_with_response(holder.get(), answer);
      g_object_unref(answer);
      g_object_unref(stream);
      g_bytes_unref(bytes);
    });
  });
  (*handler)(std::move(req), std::move(responder));
}
}  // namespace

Result<void> App::register_uri_scheme(const std::string& scheme, SchemeHandler handler) {
  if (!impl_->windows.empty()) return std::unexpected(command_error(EngineErrorKind::Unavailable, "a scheme must be registered before the first window"));
  // Stored before WebKit is given its address, and kept for the app's lifetime since nothing
  // removes a scheme.
  impl_->schemes.push_back(std::make_unique<SchemeHandler>(std::move(handler)));
  webkit_web_context_register_uri_scheme(impl_->context.get(), scheme.c_str(), on_scheme_request, impl_->schemes.back().get(), nullptr);
  return {};
}

void App::set_command_handler(CommandHandler handler) { impl_->handler = std::move(handler); }
void App::set_authority(Authority authority) { impl_->authority = std::move(authority); }

Result<Window*> App::create_window(WindowOptions options) {
  // Windows and webviews share one set of labels, and a window's own webview takes its window's
  // label. A window named like an existing child is therefore refused, so a label leads to one
  // view.
  if (options.label.empty() || window(options.label) || webview(options.label)) {
    return std::unexpected(command_error(EngineErrorKind::Unavailable, "a window labelled \"" + options.label + "\" cannot be created"));
  }
  auto window_impl = std::make_unique<Window::Impl>();
  window_impl->app = impl_.get();
  window_impl->label = options.label;
  window_impl->on_close_requested = std::move(options.on_close_requested);
  window_impl->on_focus = std::move(options.on_focus);

  auto view_impl = std::make_unique<WebView::Impl>();
  view_impl->window = window_impl.get();
  view_impl->label = options.label;
  view_impl->on_navigation = std::move(options.on_navigation);
  view_impl->on_new_window = std::move(options.on_new_window);
  view_impl->on_download = std::move(options.on_download);
  view_impl->on_page_load = std::move(options.on_page_load);
  view_impl->content = GRef<WebKitUserContentManager>(webkit_user_content_manager_new());
  WebKitUserContentManager* content = view_impl->content.get();

  // With no bridge origins configured the page gets neither script nor message handler, and
  // commands cannot be called from it.
  if (!impl_->options.bridge_origins.empty()) {
    // The strings have to stay in this vector while `allow` points into them. The second list is
    // built after the first is complete, since growing it could move the texts, and WebKit expects
    // a null at its end.
    std::vector<std::string> patterns;
    for (const auto& origin : impl_->options.bridge_origins) patterns.push_back(bridge::allow_pattern(origin));
    std::vector<const char*> allow;
    for (const auto& p : patterns) allow.push_back(p.c_str());
    allow.push_back(nullptr);
    const std::string world(bridge::kWorldName);
    const std::string handler_name(bridge::kHandlerName);
    // Both scripts run before the page's own, in the top frame only, and only for the allowed
    // origins. One goes into the page's world and the other into an isolated world, the same one
    // the message handler is registered for, so the page's scripts do not see that handler
    // directly.
    WebKitUserScript* page = webkit_user_script_new(bridge::page_world_script(impl_->options.bridge_commands).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr);
    WebKitUserScript* isolated = webkit_user_script_new_for_world(bridge::isolated_world_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), allow.data(), nullptr);
    webkit_user_content_manager_add_script(content, page);
    webkit_user_content_manager_add_script(content, isolated);
    webkit_user_script_unref(page);
    webkit_user_script_unref(isolated);
    const std::string signal = "script-message-with-reply-received::" + handler_name;
    // Connected before the handler is registered below, so no message can arrive with nobody
    // listening.
    view_impl->message_signal = g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), view_impl.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler_name.c_str(), world.c_str());
  }

  GtkWidget* view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context.get(), "user-content-manager", content, nullptr));
  // A new widget starts with a floating reference. Sinking it makes that reference ours; the
  // overlay adds its own later, so the view outlives its removal from the container.
  view_impl->view = WEBKIT_WEB_VIEW(g_object_ref_sink(view_widget));
  view_impl->target->view = view_impl->view;
  init_view_settings(view_impl->view);
  // Lets callbacks that are given only a widget, for layout and downloads, find their Impl. It has
  // to be set before either can happen.
  g_object_set_data(G_OBJECT(view_impl->view), "orv-webview", view_impl.get());
  connect_view_signals(*view_impl);
  auto& sig = view_impl->view_signals;
  sig.push_back(g_signal_connect(view_impl->view, "button-press-event", G_CALLBACK(on_button_press), view_impl.get()));
  sig.push_back(g_signal_connect(view_impl->view, "button-release-event", G_CALLBACK(on_button_release), view_impl.get()));

  GtkWidget* gtk_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window_impl->gtk_window = gtk_window;
  if (options.title) gtk_window_set_title(GTK_WINDOW(gtk_window), options.title->c_str());
  gtk_window_set_default_size(GTK_WINDOW(gtk_window), options.width, options.height);
  // Setting one minimum is enough to apply the hint; the other then stays at the value given.
  if (options.min_width > 0 || options.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = options.min_width;
    hints.min_height = options.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(gtk_window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  // The webview fills an overlay, where child webviews are laid over it.
  GtkWidget* overlay = gtk_overlay_new();
  window_impl->overlay = overlay;
  g_signal_connect(overlay, "get-child-position", G_CALLBACK(on_child_position), nullptr);
  gtk_container_add(GTK_CONTAINER(overlay), view_widget);
  gtk_container_add(GTK_CONTAINER(gtk_window), overlay);

  auto* window_raw = new Window(std::move(window_impl));
  Window::Impl& wi = window_raw->impl();
  wi.owner = window_raw;
  // Moving the owning pointers does not move the Impls, so the signal data and the `window`
  // pointer set earlier remain valid.
  wi.webview = std::make_unique<WebView>(std::move(view_impl));
  wi.destroy_id = g_signal_connect(gtk_window, "destroy", G_CALLBACK(on_window_destroy), &wi);
  g_signal_connect(gtk_window, "delete-event", G_CALLBACK(on_window_delete), &wi);
  g_signal_connect(gtk_window, "focus-in-event", G_CALLBACK(on_window_focus), &wi);
  g_signal_connect(gtk_window, "focus-out-event", G_CALLBACK(on_window_focus), &wi);
  // The app takes ownership here. The pointer returned to the caller is borrowed and ends with the
  // window.
  impl_->windows.emplace_back(window_raw);

  // Loading waits until the signals are connected and the window is in the lookups, so hooks that
  // search for it by label can find it.
  if (!options.url.empty()) wi.webview->load(options.url);
  if (options.visible) window_raw->show();
  return window_raw;
}

WebKitWebContext* App::Impl::child_web_context() {
  // Made once and then reused, so children share storage with one another, though not with the
  // windows. Being ephemeral, it leaves nothing on disk.
  if (!child_context.get()) {
    child_data_manager = GRef<WebKitWebsiteDataManager>(webkit_website_data_manager_new_ephemeral());
    webkit_website_data_manager_set_tls_errors_policy(child_data_manager.get(), WEBKIT_TLS_ERRORS_POLICY_FAIL);
    child_context = GRef<WebKitWebContext>(webkit_web_context_new_with_website_data_manager(child_data_manager.get()));
    g_signal_connect(child_context.get(), "download-started", G_CALLBACK(refuse_child_download), nullptr);
  }
  return child_context.get();
}

Result<WebView*> Window::create_child(ChildOptions options) {
  App::Impl& app = *impl_->app;
  if (!impl_->overlay) return refused("the window is gone");
  if (options.label.empty() || app.owner->window(options.label) || app.owner->webview(options.label)) {
    return refused("a webview labelled \"" + options.label + "\" cannot be created");
  }
  auto view_impl = std::make_unique<WebView::Impl>();
  view_impl->window = impl_.get();
  view_impl->label = std::move(options.label);
  view_impl->child = true;
  view_impl->rect = options.rect;
  view_impl->on_navigation = std::move(options.on_navigation);
  view_impl->on_new_window = std::move(options.on_new_window);
  view_impl->on_page_load = std::move(options.on_page_load);
  // A content manager of its own with nothing in it: no bridge, no scripts.
  view_impl->content = GRef<WebKitUserContentManager>(webkit_user_content_manager_new());
  GtkWidget* widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.child_web_context(), "user-content-manager",
                                              view_impl->content.get(), nullptr));
  view_impl->view = WEBKIT_WEB_VIEW(g_object_ref_sink(widget));
  view_impl->target->view = view_impl->view;
  init_view_settings(view_impl->view);
  // Set before the view joins the overlay: on_child_position finds the rectangle through it, and
  // without it would leave the child to GTK's default placement.
  g_object_set_data(G_OBJECT(view_impl->view), "orv-webview", view_impl.get());
  connect_view_signals(*view_impl);
  // The window's show_all must not show a hidden child again.
  gtk_widget_set_no_show_all(widget, TRUE);
  impl_->children.push_back(std::make_unique<WebView>(std::move(view_impl)));
  WebView* child = impl_->children.back().get();
  gtk_overlay_add_overlay(GTK_OVERLAY(impl_->overlay), widget);
  // Needed because the child is excluded from show_all. With a hidden window it only marks the
  // child as shown, and it appears together with the window.
  gtk_widget_show(widget);
  if (!options.url.empty()) child->load(options.url);
  return child;
}

Window* App::window(std::string_view label) noexcept {
  for (auto& w : impl_->windows) {
    if (w->label() == label) return w.get();
  }
  return nullptr;
}

// Looks at each window's own webview and then its children; null when nothing matches. A closed
// child or a destroyed window is not found, even while its object still waits to be freed.
WebView* App::webview(std::string_view label) noexcept {
  for (auto& w : impl_->windows) {
    if (w->webview().label() == label) return &w->webview();
    for (auto& child : w->impl().children) {
      if (child->label() == label) return child.get();
    }
  }
  return nullptr;
}

namespace {
gboolean fire_ready(gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  // Ready is announced once per App, even if run() is called again. on_ready comes first, and when
  // it asks for an exit the Ready event is left out.
  if (!impl->ready_fired) {
    impl->ready_fired = true;
    if (impl->on_ready) impl->on_ready(*impl->owner);
    if (impl->on_event && !impl->exit_requested) impl->on_event(*impl->owner, RunEvent::Ready);
  }
  return G_SOURCE_REMOVE;
}
}  // namespace

namespace {
// SIGTERM and SIGINT end the loop the way closing the last window does.
gboolean on_stop_signal(gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  if (!impl->exit_requested) {
    if (impl->on_event) impl->on_event(*impl->owner, RunEvent::ExitRequested);
    impl->owner->exit(0);
  }
  // The source stays because run() removes it by its id. Returning G_SOURCE_REMOVE here would
  // leave run() removing a source that is gone.
  return G_SOURCE_CONTINUE;
}
}  // namespace

int App::run(std::function<void(App&)> on_ready, std::function<void(App&, RunEvent)> on_event) {
  impl_->on_ready = std::move(on_ready);
  impl_->on_event = std::move(on_event);
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  // Queued rather than called, so on_ready runs inside the loop and can end it with exit().
  g_idle_add(fire_ready, impl_.get());
  // GLib turns the signal into an ordinary loop callback, so on_stop_signal may call hooks and
  // GTK, which a real signal handler may not.
  const guint term = g_unix_signal_add(SIGTERM, on_stop_signal, impl_.get());
  const guint interrupt = g_unix_signal_add(SIGINT, on_stop_signal, impl_.get());
  // An exit asked for before run() skips the loop; the Exit event is still sent and the recorded
  // code returned.
  if (!impl_->exit_requested) g_main_loop_run(impl_->loop);
  g_source_remove(term);
  g_source_remove(interrupt);
  if (impl_->on_event) impl_->on_event(*this, RunEvent::Exit);
  g_main_loop_unref(impl_->loop);
  impl_->loop = nullptr;
  return impl_->exit_code;
}

// Returns at once; the loop stops after the callback now running. The last call decides the code.
// It must be called on the main thread, since these fields are not guarded.
void App::exit(int code) {
  impl_->exit_code = code;
  impl_->exit_requested = true;
  if (impl_->loop) g_main_loop_quit(impl_->loop);
}

// These three hand out borrowed pointers. The context is the one used by windows, not the
// children's, and the window pointer is null once GTK has destroyed the window.
WebKitWebContext* native_context(App& app) noexcept { return app.impl().context.get(); }
WebKitWebView* native_webview(WebView& webview) noexcept { return webview.impl().view; }
GtkWindow* native_window(Window& window) noexcept { return GTK_WINDOW(window.impl().gtk_window); }

}  // namespace orv::webview
