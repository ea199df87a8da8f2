#include "app/shell/run_app.hpp"

#include <pthread.h>

#include <cstdlib>
#include <memory>

#include "app/commands/dispatch.hpp"
#include "app/local_pages/serve.hpp"
#include "app/shell/context.hpp"
#include "app/shell/deep_links.hpp"
#include "app/shell/page_cleanup.hpp"
#include "app/shell/setup_app.hpp"
#include "app/shell/shell_core.hpp"
#include "app/shell/single_start.hpp"
#include "app/shell/window_state.hpp"
#include "app/update/config_check.hpp"
#include "local-providers/runtime/runtime.hpp"
#include "orv/app_settings.hpp"
#include "orv/engine_build_settings.hpp"
#include "platform/webview/app.hpp"
#include "platform/keystore/secret_service_key_store.hpp"
#include "platform/webview/main_thread.hpp"
#include "platform/updater/install.hpp"

namespace orv::shell {

namespace {

// The service's domain name as the local pages show it.
std::string_view local_pages_domain() { return build::service_domains[0]; }

void* run_job(void* data) {
  (*static_cast<std::function<void()>*>(data))();
  return nullptr;
}

std::string escape_html(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The local pages until their own server lands: the retry route hands the
// window over to the chat site; every other path offers the retry link.
webview::SchemeResponse local_page(const webview::SchemeRequest& request, const std::string& chat_address) {
  webview::SchemeResponse response;
  response.headers = {{"Cache-Control", "no-store"}, {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"}};
  std::string_view path = request.path;
  if (path == "/retry" || path.starts_with("/retry/")) {
    std::string target = chat_address;
    std::string_view rest = path.substr(6);
    target += rest.empty() ? "/" : rest;
    if (!request.query.empty()) target += "?" + request.query;
    const std::string href = escape_html(target);
    response.body = "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url=" +
                    href + "\"><title>Orvesta</title></head><body style=\"font-family:sans-serif\"><p>Открываем Chat…</p></body></html>";
  } else {
    response.body = "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\"><title>Orvesta</title></head>"
                    "<body style=\"font-family:sans-serif\"><p>Нет подключения к Chat.</p><p><a href=\"/retry\">Повторить</a></p></body></html>";
  }
  return response;
}

}  // namespace

Result<void> run_with_stack(std::size_t stack_bytes, std::function<void()> job) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return std::unexpected(command_error(EngineErrorKind::Unavailable, "the start-up thread could not be made"));
  const bool sized = pthread_attr_setstacksize(&attr, stack_bytes) == 0;
  pthread_t thread;
  const bool started = sized && pthread_create(&thread, &attr, run_job, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return std::unexpected(command_error(EngineErrorKind::Unavailable, "the start-up thread could not be made"));
  pthread_join(thread, nullptr);
  return {};
}

webview::AppOptions framework_options(const AppContext& context) {
  webview::AppOptions options;
  options.identifier = context.config.identifier;
  options.program_name = context.config.product_name;
  options.bridge_origins = {chat_site_address()};
  options.bridge_commands = commands::command_names();
  return options;
}

Result<void> install_handlers(webview::App& app, rt::Runtime& runtime, std::shared_ptr<const AppContext> context,
                              std::shared_ptr<ShellCore> core) {
  const std::string chat_address = chat_site_address();
  // The local page scheme: each request is answered by a task of its own.
  auto scheme = app.register_uri_scheme("orvesta-offline", [&runtime, chat_address, core](webview::SchemeRequest request, webview::SchemeResponder responder) {
    if (!core) {
      runtime.spawn([request = std::move(request), responder = std::move(responder), chat_address]() -> boost::asio::awaitable<void> {
        responder.respond(local_page(request, chat_address));
        co_return;
      });
      return;
    }
    runtime.spawn([request = std::move(request), responder = std::move(responder), chat_address, core]() -> boost::asio::awaitable<void> {
      pages::PageServer server;
      server.chat_site = chat_address;
      server.texts = {std::string(local_pages_domain()), std::string(app_build::kDownloadsHost)};
      std::string path = request.path.empty() ? std::string("/") : request.path;
      if (!request.query.empty()) path += "?" + request.query;
      pages::PageResponse page = co_await pages::serve_shell_page(std::move(path), core, server);
      webview::SchemeResponse response;
      response.status = page.status;
      for (auto& [name, value] : page.headers) {
        if (name == "Content-Type") {
          response.content_type = value;
        } else {
          response.headers.emplace_back(name, value);
        }
      }
      response.body = std::move(page.body);
      responder.respond(std::move(response));
    });
  });
  if (!scheme) return std::unexpected(scheme.error());

  // The command handler, and the authority that admits each call before it.
  webview::App* app_ptr = &app;
  app.set_command_handler(commands::make_invoke_handler(runtime, [app_ptr]() -> std::shared_ptr<const ShellState> {
    return app_ptr->state<ShellState>();
  }));
  app.set_authority([context](const webview::Admission& a) {
    return context->authority.admits(a.command, a.window_label, a.webview_label, a.url);
  });
  return {};
}

Result<int> run_application(const StartOptions& options) {
  // Read and ignored: development starts behave exactly as any other.
  (void)std::getenv("ORVESTA_DESKTOP_DEV");

  // One instance per user, decided before anything else starts: a later
  // start hands its arguments over and ends.
  auto instance = claim_single_start();
  if (!instance) return std::unexpected(instance.error());
  if (!*instance) return 0;
  std::unique_ptr<single_instance::Guard> guard = std::move(**instance);

  std::shared_ptr<ShellCore> core = make_shell_core();
  const std::string chat_address = chat_site_address();

  // The generated context, built on a thread with a large stack.
  std::optional<Result<AppContext>> built;
  if (auto started = run_with_stack(kContextThreadStack, [&] { built.emplace(build_context()); }); !started) {
    return std::unexpected(started.error());
  }
  if (!built || !*built) return std::unexpected(built ? built->error() : command_error(EngineErrorKind::Unavailable, "the application context was not built"));
  auto context = std::make_shared<AppContext>(std::move(**built));

  rt::Runtime runtime;
  auto main_thread = std::make_shared<webview::GtkMainThread>();

  auto app_made = webview::App::create(framework_options(*context));
  if (!app_made) return std::unexpected(app_made.error());
  std::unique_ptr<webview::App> app = std::move(*app_made);

  // Platform services. Single instance, deep links, dialogs and the opener
  // come with their own features; the window state is ours; notifications
  // and the tray are made by the set-up.
  const std::filesystem::path state_file = window_state_path(context->config.identifier);
  std::unique_ptr<WindowStateKeeper> keeper;

  if (auto installed = install_handlers(*app, runtime, context, core); !installed) return std::unexpected(installed.error());

  // Known before an update renames a new file over it.
  const std::optional<std::filesystem::path> program = updater::running_program();
  bool restart_requested = false;
  bool first_load_seen = false;
  auto on_ready = [&](webview::App& a) {
    SetupScope scope{a, runtime, core, chat_address, std::make_shared<SecretServiceKeyStore>(), options.first_address,
                     [&](const webview::PageLoadEvent& e) {
                       if (e.stage == webview::PageLoadEvent::Stage::Finished && !first_load_seen) {
                         first_load_seen = true;
                         if (options.on_first_load_finished) options.on_first_load_finished();
                       }
                     }};
    SetupServices services;
    services.save_window_state = [&] {
      if (keeper) keeper->save();
    };
    services.request_restart = [&] {
      restart_requested = true;
      a.exit(0);
    };
    if (auto link = link_of_arguments(start_arguments())) services.start_links.push_back(*link);
    services.main_thread = main_thread;
    auto made = setup_app(scope, services);
    if (!made) {
      // A failed set-up ends the start before a window remains.
      std::fprintf(stderr, "%s\n", made.error().text().c_str());
      std::abort();
    }
    keeper = std::make_unique<WindowStateKeeper>(state_file, **made);
    (*made)->show();
    // Later starts hand their link over, show the window and ask for an
    // update check; the guard calls from its own thread.
    guard->set_callback([&a, core, chat_address](single_instance::Handover handover) {
      webview::post_to_main([&a, core, chat_address, handover = std::move(handover)] {
        single_instance_callback(a, *core, handover, update::without_trailing_slashes(chat_address), *core->update_required);
      });
    });
  };
  auto on_event = [&](webview::App& a, webview::RunEvent event) {
    if (event != webview::RunEvent::Exit) return;
    if (keeper) keeper->save();
    if (auto state = a.state<ShellState>()) exit_cleanup(*state);
  };
  const int code = app->run(on_ready, on_event);
  main_thread->close();
  keeper.reset();
  // The long-lived tasks end before the window they reach goes.
  runtime.shutdown();
  guard.reset();
  app.reset();
  if (restart_requested && program) {
    // The lock and the socket are gone with the guard: the new program is
    // the first instance again, in this same process.
    const EngineError failed = updater::restart_into(*program);
    std::fprintf(stderr, "%s\n", failed.text().c_str());
  }
  return code;
}

EngineError run_app() {
  auto result = run_application(StartOptions{});
  if (result) std::exit(*result);
  return std::move(result).error();
}

}  // namespace orv::shell
