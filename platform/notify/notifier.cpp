/*
 * Shows desktop notifications through libnotify from one dedicated thread that runs its own GLib
 * main loop. Callers post jobs to that loop and block on a future for the outcome, while clicks
 * and closings arrive as callbacks on the same thread. The map of live notifications therefore
 * needs no lock; the action handler, which other threads may set, has a mutex. Destruction posts
 * the loop's quit and joins the thread, which releases what is still shown before it ends.
 */
#include "platform/notify/notifier.hpp"

#include <glib.h>
#include <libnotify/notify.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace orv::notify {
namespace {

std::string escaped(const std::string& text) {
  gchar* e = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
  std::string out(e);
  g_free(e);
  return out;
}

bool server_has(GList* caps, std::string_view name) {
  for (GList* c = caps; c != nullptr; c = c->next) {
    if (name == static_cast<const char*>(c->data)) return true;
  }
  return false;
}

class LibnotifyNotifier final : public Notifier {
 public:
  explicit LibnotifyNotifier(std::string app_name) : app_name_(std::move(app_name)) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      // libnotify's proxy delivers its signals to the context it was made in.
      notify_init(app_name_.c_str());
      g_main_loop_run(loop_);
      for (auto& [id, n] : shown_) g_object_unref(n);
      shown_.clear();
      notify_uninit();
      g_main_context_pop_thread_default(context_);
    });
  }

  ~LibnotifyNotifier() override {
    // Posted rather than called directly: a quit that came before g_main_loop_run would be lost,
    // while a queued job waits until the loop runs it.
    run([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  Result<void> show(const Notification& notification) override {
    std::promise<bool> done;
    auto answer = done.get_future();
    // The job borrows the notification and the promise by reference, which relies on answer.get()
    // blocking until the job has set the result.
    run([this, &notification, &done] { done.set_value(show_here(notification)); });
    if (!answer.get()) return fail(EngineErrorKind::Unavailable, "the notification server did not take the notification");
    return {};
  }

  void set_action_handler(ActionHandler handler) override {
    std::lock_guard lock(handler_mutex_);
    handler_ = std::move(handler);
  }

 private:
  struct ActionData {
    LibnotifyNotifier* self;
    std::string action;
    std::optional<std::uint32_t> id;
    std::optional<std::string> type;
  };

  // Runs `job` on the notifier's thread.
  void run(std::function<void()> job) {
    auto* boxed = new std::function<void()>(std::move(job));
    // Runs the job in place when the caller already owns the context, so show() called from an
    // action handler does not wait on itself. From another thread the job is queued. The last
    // lambda frees the boxed job afterwards.
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  bool show_here(const Notification& n) {
    GList* caps = notify_get_server_caps();
    if (caps == nullptr) return false;  // no server on the bus
    const bool markup = server_has(caps, "body-markup");
    const bool actions = server_has(caps, "actions");
    g_list_free_full(caps, g_free);

    const std::string title = escaped(n.title);
    const std::string body = markup ? escaped(n.body) : n.body;
    NotifyNotification* note = nullptr;
    if (n.id) {
      if (auto it = shown_.find(*n.id); it != shown_.end()) {
        note = it->second;
        notify_notification_update(note, title.c_str(), body.c_str(), nullptr);
        // Actions from the earlier showing carry its action type, so they go before new ones are
        // added; removing them also frees their ActionData.
        notify_notification_clear_actions(note);
      }
    }
    const bool fresh = note == nullptr;
    if (fresh) note = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    notify_notification_set_app_name(note, app_name_.c_str());
    if (actions && n.action_type) {
      // libnotify owns each ActionData and frees it through the last lambda. With the single
      // action ("open", "Open"), a click on the notification reports "tap" and the button reports
      // "open", though both are labelled "Open".
      auto add = [&](const std::string& key, const std::string& label, const std::string& reported) {
        auto* data = new ActionData{this, reported, n.id, n.action_type};
        notify_notification_add_action(note, key.c_str(), label.c_str(), &LibnotifyNotifier::on_action, data,
                                       [](gpointer p) { delete static_cast<ActionData*>(p); });
      };
      // A click on the notification itself comes as the "default" action;
      // libnotify leaves out an action without a label.
      add("default", n.actions.empty() ? n.title : n.actions.front().second, std::string(kTapAction));
      for (const auto& [key, label] : n.actions) add(key, label, key);
    }
    GError* error = nullptr;
    const bool ok = notify_notification_show(note, &error);
    if (error != nullptr) g_error_free(error);
    if (!ok) {
      // Only a fresh note is released here: a reused one still belongs to shown_.
      if (fresh) g_object_unref(note);
      return false;
    }
    if (fresh) {
      // Kept alive until the server closes it, or its actions would be lost.
      const std::uint32_t key = n.id.value_or(next_anonymous_--);
      // Anonymous keys count down from the top, 4294967295 then 4294967294, which keeps them apart
      // from small application ids. If a key is taken all the same, the old reference is released
      // before the entry is overwritten.
      if (auto it = shown_.find(key); it != shown_.end()) g_object_unref(it->second);
      shown_[key] = note;
      g_signal_connect(note, "closed", G_CALLBACK(&LibnotifyNotifier::on_closed), this);
    }
    return true;
  }

  static void on_action(NotifyNotification*, char*, gpointer data) {
    auto* a = static_cast<ActionData*>(data);
    ActionHandler handler;
    {
      // The handler is copied under the lock and called outside it, so it may itself call
      // set_action_handler without deadlocking.
      std::lock_guard lock(a->self->handler_mutex_);
      handler = a->self->handler_;
    }
    if (handler) handler(ActionEvent{a->action, a->id, a->type});
  }

  static void on_closed(NotifyNotification* note, gpointer data) {
    auto* self = static_cast<LibnotifyNotifier*>(data);
    for (auto it = self->shown_.begin(); it != self->shown_.end(); ++it) {
      if (it->second != note) continue;
      // Dropped on this thread once the signal has returned.
      GSource* later = g_idle_source_new();
      g_source_set_callback(later, [](gpointer p) -> gboolean {
        g_object_unref(p);
        return G_SOURCE_REMOVE;
      }, note, nullptr);
      g_source_attach(later, self->context_);
      g_source_unref(later);
      // The map's reference now belongs to the idle callback, so erasing must not unref. The erase
      // invalidates the iterator, hence the break.
      self->shown_.erase(it);
      break;
    }
  }

  std::string app_name_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::map<std::uint32_t, NotifyNotification*> shown_;  // notifier thread only
  std::uint32_t next_anonymous_ = 0xffffffffu;           // keys for notifications without an id
  std::mutex handler_mutex_;
  ActionHandler handler_;
};

}  // namespace

std::unique_ptr<Notifier> make_libnotify_notifier(std::string app_name) {
  return std::make_unique<LibnotifyNotifier>(std::move(app_name));
}

}  // namespace orv::notify
