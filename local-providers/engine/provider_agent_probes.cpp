/*
 * Finds out whether an installed agent is usable and who is signed in to it. `probe_agent` runs
 * the program for its version, stops early when that is below the minimum, then asks Codex or
 * Claude Code about the account and assembles the result. Codex is asked through its app server
 * over JSON-RPC, with the login status command as a fallback; Claude Code is asked through one
 * status command. Each command and the exchange has its own time limit from the engine.
 */
#include "local-providers/engine/provider_agent_probes.hpp"
// g++ 12 warns that Asio's coroutine frames are freed by a mismatched
// operator delete when it inlines their class-specific allocation; the pair
// is Asio's own and matches (a known false positive of that compiler).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "local-providers/acp/acp.hpp"
#include "local-providers/codex/codex.hpp"
#include "local-providers/core/utf8.hpp"
#include "local-providers/engine/program_entry.hpp"
#include "local-providers/engine/provider_probes.hpp"
#include "local-providers/host/provider_run_async.hpp"
#include "local-providers/jsonrpc/provider_run.hpp"
#include "local-providers/process/scratch.hpp"
#include "local-providers/runtime/race.hpp"
#include "local-providers/runtime/runtime.hpp"

namespace orv {
namespace {

namespace asio = boost::asio;
namespace js = boost::json;

// Splits milliseconds into whole seconds and the remaining nanoseconds: 1500 ms gives 1 and
// 500,000,000. A negative limit counts as zero, since the cast to unsigned would otherwise turn it
// into an enormous one.
host::TimeLimit limit_of(std::chrono::milliseconds limit) {
  const auto ms = limit.count() < 0 ? 0 : static_cast<std::uint64_t>(limit.count());
  return {ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
}

// What an account probe learned.
struct AccountProbe {
  bool signed_in = false;
  // Empty when nothing is known about the account, which can happen while `signed_in` is true.
  std::optional<ProviderAccount> account;
};

// A Boost value read again strictly, so that numbers keep their literal form
// (an integer stays an integer, 12.5 is no integer).
std::optional<json::Value> strict(const js::value& value) {
  auto read = json::parse_strict(js::serialize(value));
  if (!read) return std::nullopt;
  return std::move(*read);
}

// Tells whether at least one detail was found, so that an account with nothing to show is left out
// instead of being reported blank.
bool has_fields(const ProviderAccount& account) {
  return account.email || account.organization || account.plan || !account.limits.empty() || account.balance;
}

// The app server's answers to "account/read" (R) and "account/rateLimits/read"
// (the object under its "rateLimits", when answered).
AccountProbe read_codex_account(const json::Value& read, const json::Value* limits) {
  AccountProbe probe;
  const json::Value* account = json_member(read, "account");
  if (account == nullptr || account->as_object() == nullptr) {
    // Without an account object the person counts as signed in only when the server says outright
    // that no sign-in is required. A missing field, a value that is no boolean, or true all mean
    // signed out.
    const json::Value* requires_auth = json_member(read, "requiresOpenaiAuth");
    probe.signed_in = requires_auth != nullptr && requires_auth->as_bool() && !*requires_auth->as_bool();
    return probe;
  }
  probe.signed_in = true;
  ProviderAccount out;
  out.email = clean_account_text(json_member(*account, "email"));
  out.organization = clean_account_text(json_member(*account, "workspaceName"));
  out.plan = clean_account_text(json_member(*account, "planType"));
  if (limits != nullptr) {
    // The plan named by the account wins; the one in the rate limits only fills a gap.
    if (!out.plan) out.plan = clean_account_text(json_member(*limits, "planType"));
    // The primary window always comes before the secondary one in the list. A window that is
    // absent or cannot be read is skipped without failing the probe.
    for (const char* window : {"primary", "secondary"}) {
      const json::Value* value = json_member(*limits, window);
      if (value == nullptr) continue;
      if (auto limit = read_limit_window(*value)) out.limits.push_back(*limit);
    }
  }
  if (has_fields(out)) probe.account = std::move(out);
  return probe;
}

// The three requests on a started app server; any failure but a refused
// rate-limit request fails the exchange.
asio::awaitable<Result<AccountProbe>> codex_exchange(ProviderStdio stdio, std::string app_version) {
  JsonRpcChannel channel = open_channel(co_await asio::this_coro::executor, std::move(stdio));
  RefusingHandler handler;
  // Parameters are built before each wait: g++ 12 mishandles initializer
  // lists of JSON pairs inside a co_await expression.
  js::object init_params;
  init_params["clientInfo"] = client_identity(app_version);
  auto init = co_await jsonrpc_request(channel, "initialize", std::move(init_params), handler);
  if (!init) co_return std::unexpected(std::move(init.error()));
  if (!*init) co_return fail(EngineErrorKind::Protocol, "Codex refused to start");
  js::object no_params;
  if (auto sent = co_await jsonrpc_notify(channel, "initialized", std::move(no_params)); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  js::object read_params;
  // Asks for the account as it stands, without having the server refresh its token.
  read_params["refreshToken"] = false;
  auto read = co_await jsonrpc_request(channel, "account/read", std::move(read_params), handler);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (!*read) co_return fail(EngineErrorKind::Protocol, "Codex refused to read the account");
  js::value null_params;
  auto rate = co_await jsonrpc_request(channel, "account/rateLimits/read", std::move(null_params), handler);
  // Only a broken exchange ends the probe here. A refusal passes on and leaves `limits` empty
  // below, so the account is still reported.
  if (!rate) co_return std::unexpected(std::move(rate.error()));

  auto account = strict(**read);
  if (!account) co_return fail(EngineErrorKind::Protocol, "the answer is malformed");
  std::optional<json::Value> limits;
  if (*rate) {
    // An answer of another shape, or one without "rateLimits", is treated like a refusal: no
    // limits are shown.
    if (const js::object* result = (*rate)->if_object()) {
      if (const js::value* found = result->if_contains("rateLimits")) limits = strict(*found);
    }
  }
  co_return read_codex_account(*account, limits ? &*limits : nullptr);
}

// The listing, the app server's start and the timed exchange.
asio::awaitable<Result<AccountProbe>> codex_app_server_probe(const ProviderEngine& engine, const ProviderEntry& entry) {
  const host::ProviderHost& host = *engine.host;
  const auto program = program_entry(entry);
  auto names = co_await list_codex_mcp_servers(*engine.runtime, host, program, limit_of(engine.probe_limits.codex_mcp_list));
  if (!names) co_return std::unexpected(std::move(names.error()));
  // Declared before `child`, so it is destroyed after it and the folder object outlives the
  // process record that uses it.
  auto scratch = process::create_scratch_dir(host.scratch_root);
  if (!scratch) co_return std::unexpected(std::move(scratch.error()));
  auto path = host::resolve_provider_program(host, program);
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto spec = host::provider_environment(host, program, *path, codex_app_server_args(*names), scratch->path());
  if (!spec) co_return std::unexpected(std::move(spec.error()));
  auto child = host::spawn_provider(*spec, host);
  if (!child) co_return std::unexpected(std::move(child.error()));
  auto stdio = take_stdio(*child, "Codex");
  if (!stdio) co_return std::unexpected(std::move(stdio.error()));
  // The limit runs from the first request to the last answer; when it
  // passes, the exchange is dropped where it waits and the server ends with
  // its process record below.
  std::string version = engine.http ? engine.http->app_version : std::string();
  auto timed = co_await rt::with_timeout(codex_exchange(std::move(*stdio), std::move(version)),
                                         engine.probe_limits.codex_exchange);
  // An empty outer result means the time ran out. Otherwise it holds the exchange's own result,
  // which may itself be an error and is passed on unchanged.
  if (!timed) co_return fail(EngineErrorKind::Unavailable, "the provider did not answer in time");
  co_return std::move(*timed);
}

asio::awaitable<Result<AccountProbe>> probe_codex(const ProviderEngine& engine, const ProviderEntry& entry) {
  auto exchanged = co_await codex_app_server_probe(engine, entry);
  // Success here means that the exchange was completed, not that somebody is signed in; a
  // signed-out answer is final and does not lead to the fallback.
  if (exchanged) co_return std::move(*exchanged);

  // The exchange failed: the plain sign-in status decides.
  std::vector<std::string> args{"login", "status"};
  auto status = co_await host::run_provider_command_async(*engine.runtime, *engine.host, program_entry(entry),
                                                          std::move(args),
                                                          limit_of(engine.probe_limits.codex_login_status));
  // The error of the status command is returned; the one from the exchange is dropped.
  if (!status) co_return std::unexpected(std::move(status.error()));
  // The exit status tells only signed in or not, so no account details come with it.
  co_return AccountProbe{status->success, std::nullopt};
}

asio::awaitable<Result<AccountProbe>> probe_claude(const ProviderEngine& engine, const ProviderEntry& entry) {
  std::vector<std::string> args{"auth", "status", "--json"};
  auto status = co_await host::run_provider_command_async(*engine.runtime, *engine.host, program_entry(entry),
                                                          std::move(args),
                                                          limit_of(engine.probe_limits.claude_status));
  if (!status) co_return std::unexpected(std::move(status.error()));
  auto answer = json::parse_strict(utf8::trim_white_space(status->output));
  // Output that is not strict JSON is no failure: the exit status then decides alone, without
  // account details.
  if (!answer) co_return AccountProbe{status->success, std::nullopt};
  AccountProbe probe;
  const json::Value* logged_in = json_member(*answer, "loggedIn");
  // Once the JSON can be read, it outranks the exit status. A successful run whose answer lacks
  // "loggedIn", or gives it as something other than true, counts as signed out.
  probe.signed_in = logged_in != nullptr && logged_in->as_bool() && *logged_in->as_bool();
  ProviderAccount account;
  account.email = clean_account_text(json_member(*answer, "email"));
  account.organization = clean_account_text(json_member(*answer, "orgName"));
  account.plan = clean_account_text(json_member(*answer, "planTier"));
  if (!account.plan) account.plan = clean_account_text(json_member(*answer, "subscriptionType"));
  // Details found beside a signed-out answer are dropped.
  if (probe.signed_in && has_fields(account)) probe.account = std::move(account);
  co_return probe;
}

}  // namespace

// Takes both parameters by value because a coroutine may outlive the expression that started it.
// The probes called from here take references to these copies, which holds because each is awaited
// before this frame ends.
asio::awaitable<Result<ProviderInfo>> probe_agent(ProviderEngine engine, ProviderEntry entry) {
  if (!engine.host || engine.runtime == nullptr) co_return fail(EngineErrorKind::Sandbox, "the provider host is not ready");
  std::vector<std::string> args{"--version"};
  auto run = co_await host::run_provider_command_async(*engine.runtime, *engine.host, program_entry(entry),
                                                       std::move(args), limit_of(engine.probe_limits.version_run));
  if (!run) co_return std::unexpected(std::move(run.error()));
  // The exit status is not looked at: a version printed is a version.
  const auto version = parse_version_triple(run->output);
  std::optional<std::string> version_text;
  if (version) version_text = version->text();
  // A version that could not be read skips the comparison, so an agent with unfamiliar output is
  // still probed and can come out as ready, only without a version text.
  if (version && entry.minimum_version) {
    const VersionTriple minimum{entry.minimum_version->major, entry.minimum_version->minor,
                                entry.minimum_version->patch};
    if (*version < minimum) {
      // An outdated agent is not asked about its account, as its commands may not answer in the
      // expected way.
      co_return assemble_provider_info(engine, entry, ProviderHealth::outdated(*version_text, minimum.text()),
                                       entry.models, std::nullopt);
    }
  }

  // The starting value is what agents other than Codex and Claude Code end up with: they have no
  // account probe and count as signed in.
  Result<AccountProbe> probe = AccountProbe{true, std::nullopt};
  if (std::holds_alternative<LaunchCodex>(entry.launch)) {
    probe = co_await probe_codex(engine, entry);
  } else if (std::holds_alternative<LaunchClaude>(entry.launch)) {
    probe = co_await probe_claude(engine, entry);
  }
  if (!probe) co_return std::unexpected(std::move(probe.error()));
  // The version text is shown only for a ready agent; the sign-in state carries none.
  ProviderHealth health = probe->signed_in ? ProviderHealth::ready(std::move(version_text))
                                           : ProviderHealth::of(ProviderHealth::State::NeedsSignIn);
  co_return assemble_provider_info(engine, entry, std::move(health), entry.models, std::move(probe->account));
}

}  // namespace orv
