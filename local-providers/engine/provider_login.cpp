#include "local-providers/engine/provider_login.hpp"
// g++ 12 warns that Asio's coroutine frames are freed by a mismatched
// operator delete when it inlines their class-specific allocation; the pair
// is Asio's own and matches (a known false positive of that compiler).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/json/object.hpp>

#include "local-providers/acp/acp.hpp"
#include "local-providers/antigravity/antigravity.hpp"
#include "local-providers/core/json.hpp"
#include "local-providers/engine/program_entry.hpp"
#include "local-providers/host/provider_process.hpp"
#include "local-providers/process/container.hpp"
#include "local-providers/process/scratch.hpp"
#include "local-providers/runtime/clock.hpp"
#include "local-providers/runtime/race.hpp"
#include "local-providers/runtime/runtime.hpp"

namespace orv {
namespace {

namespace asio = boost::asio;
namespace js = boost::json;

constexpr std::size_t max_address_bytes = 8192;
// How often a background sign-in looks for its address and its end.
constexpr std::chrono::milliseconds poll_interval{100};

// The order of the members matters: the process ends before its scratch
// folder is removed.
struct LoginRun {
  process::ScratchDir scratch;
  host::ProviderChild child;
};

// Watches a sign-in run: opens the first address it prints, and ends it when
// it exits (closing its job, which ends what it left behind) or when the
// bound passes. Reports nothing.
asio::awaitable<void> watch_login(std::shared_ptr<LoginRun> run, std::chrono::milliseconds bound, AddressOpener opener) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool opened = !opener;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!opened) {
      if (auto address = sign_in_address(run->child.tail()->snapshot())) {
        opener(*address);
        opened = true;
      }
    }
    if (run->child.process().wait_for(std::chrono::milliseconds(0))) break;
    auto slept = co_await rt::real_clock().sleep_for(poll_interval);
    if (!slept) break;
  }
  run->child.close_job();
}

struct AntigravityLogin {
  std::shared_ptr<LoginRun> run;
  AcpHandler handler;
  std::optional<JsonRpcChannel> channel;
};

// The background "authenticate" request, bounded; whatever comes is dropped.
asio::awaitable<void> antigravity_authenticate(std::shared_ptr<AntigravityLogin> login, std::string method,
                                               std::chrono::milliseconds bound, AddressOpener opener) {
  js::object params;
  params["methodId"] = method;
  auto request = [](std::shared_ptr<AntigravityLogin> l, js::object p) -> asio::awaitable<void> {
    (void)co_await jsonrpc_request(*l->channel, "authenticate", std::move(p), l->handler);
  };
  auto watched = watch_login(login->run, bound, std::move(opener));
  (void)co_await rt::race(request(login, std::move(params)), std::move(watched));
  login->channel.reset();
  login->run->child.close_job();
}

Result<const host::ProviderHost*> engine_host(const ProviderEngine& engine) {
  if (!engine.host || engine.runtime == nullptr) return fail(EngineErrorKind::Sandbox, "the provider host is not ready");
  return engine.host.get();
}

asio::awaitable<Result<LoginRoute>> codex_route(ProviderEngine engine, ProviderEntry entry, AddressOpener opener) {
  auto host = engine_host(engine);
  if (!host) co_return std::unexpected(std::move(host.error()));
  auto scratch = process::create_scratch_dir((*host)->scratch_root);
  if (!scratch) co_return std::unexpected(std::move(scratch.error()));
  const auto program = program_entry(entry);
  auto path = host::resolve_provider_program(**host, program);
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto spec = host::provider_environment(**host, program, *path, {"login"}, scratch->path());
  if (!spec) co_return std::unexpected(std::move(spec.error()));
  // The browser comes back to the host's 127.0.0.1 at Codex's port: that one
  // port is forwarded into this run's own network, and only while it lasts.
  // A port held by another program would take the answer, so it refuses.
  const std::uint16_t port = engine.probe_limits.codex_callback_port;
  if (!process::loopback_port_free(port)) {
    co_return fail(EngineErrorKind::Unavailable, process::loopback_port_taken_message(port));
  }
  spec->loopback_forward = port;
  auto child = host::spawn_provider(*spec, **host);
  if (!child) co_return std::unexpected(std::move(child.error()));
  auto run = std::make_shared<LoginRun>(LoginRun{std::move(*scratch), std::move(*child)});
  (void)engine.runtime->spawn(watch_login(std::move(run), engine.probe_limits.login, std::move(opener)));
  co_return LoginRoute{true, {}};
}

asio::awaitable<Result<LoginRoute>> antigravity_route(ProviderEngine engine, ProviderEntry entry,
                                                      AddressOpener opener) {
  auto host = engine_host(engine);
  if (!host) co_return std::unexpected(std::move(host.error()));
  auto scratch = process::create_scratch_dir((*host)->scratch_root);
  if (!scratch) co_return std::unexpected(std::move(scratch.error()));
  auto spec = antigravity_launch(**host, program_entry(entry), scratch->path());
  if (!spec) co_return std::unexpected(std::move(spec.error()));
  auto child = host::spawn_provider(*spec, **host);
  if (!child) co_return std::unexpected(std::move(child.error()));
  auto login = std::make_shared<AntigravityLogin>();
  login->run = std::make_shared<LoginRun>(LoginRun{std::move(*scratch), std::move(*child)});

  // A stuck agent must not hold the command for ever: "initialize" is bounded.
  const std::string version = engine.http ? engine.http->app_version : std::string();
  auto timed = co_await rt::with_timeout(acp_initialize(login->run->child, login->handler, version),
                                         engine.probe_limits.login_initialize);
  if (!timed) co_return fail(EngineErrorKind::Unavailable, "the provider did not answer in time");
  if (!*timed) co_return std::unexpected(std::move(timed->error()));
  if (auto old = check_antigravity_version((*timed)->initialize_result)) co_return std::unexpected(std::move(*old));
  auto method = pick_auth_method((*timed)->initialize_result);
  if (!method) co_return fail(EngineErrorKind::Unavailable, "Antigravity offers no browser sign-in");
  login->channel.emplace(std::move((*timed)->channel));
  (void)engine.runtime->spawn(
      antigravity_authenticate(std::move(login), std::move(*method), engine.probe_limits.login, std::move(opener)));
  co_return LoginRoute{true, {}};
}

}  // namespace

std::string LoginRoute::json() const {
  js::object out;
  if (browser) {
    out["mode"] = "browser";
  } else {
    out["mode"] = "terminal_command";
    out["command"] = command;
  }
  return json::write_compact(js::value(std::move(out)));
}

std::string terminal_login_command(const ProviderEntry& entry) {
  const std::string& command = *entry.login_command;
  if (!entry.home_variable || !entry.home_override) return command;
  std::string line = *entry.home_variable;
  line += "='";
  for (char c : entry.home_override->string()) {
    if (c == '\'') {
      line += "'\\''";
    } else {
      line += c;
    }
  }
  line += "' ";
  line += command;
  return line;
}

std::optional<std::string> sign_in_address(std::string_view output) {
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) break;  // a line still being written
    std::string_view line = output.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (!line.starts_with("https://") || line.size() > max_address_bytes || line.size() <= 8) continue;
    const bool plain = std::ranges::all_of(line, [](char c) { return c > 0x20 && c < 0x7F; });
    if (plain) return std::string(line);
  }
  return std::nullopt;
}

asio::awaitable<Result<LoginRoute>> start_provider_login(ProviderEngine engine, std::string provider_id,
                                                         AddressOpener opener) {
  if (!engine.catalogue) co_return fail(EngineErrorKind::InvalidRequest, "unknown provider");
  auto entry = find_provider(*engine.catalogue, provider_id);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  if (entry->login_command) co_return LoginRoute{false, terminal_login_command(*entry)};
  if (std::holds_alternative<LaunchCodex>(entry->launch)) {
    co_return co_await codex_route(std::move(engine), std::move(*entry), std::move(opener));
  }
  if (std::holds_alternative<LaunchAntigravity>(entry->launch)) {
    co_return co_await antigravity_route(std::move(engine), std::move(*entry), std::move(opener));
  }
  co_return fail(EngineErrorKind::InvalidRequest, "this provider signs in with its own app or an API key");
}

}  // namespace orv
