// The page's provider commands: the list with its health, the probe, added
// servers and account profiles, default models, API keys and the proxy. The
// work lives in the provider engine; here the arguments are taken, secrets
// are moved into buffers that are wiped, and blocking edits go to the
// runtime's blocking threads.
#include <algorithm>
// g++ 12 warns that Asio's coroutine frames are freed by a mismatched
// operator delete when it inlines their class-specific allocation; the pair
// is Asio's own and matches (a known false positive of that compiler).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <memory>

#include "app/commands/bodies.hpp"
#include "local-providers/core/secret.hpp"
#include "local-providers/engine/provider_edits.hpp"
#include "local-providers/engine/provider_health.hpp"
#include "local-providers/engine/provider_probes.hpp"

namespace orv::commands {
namespace {

using Answer = boost::asio::awaitable<Result<std::string>>;

// A received secret moved into a heap buffer that only a pointer moves
// around; the argument it came from is wiped at once.
using SharedSecret = std::shared_ptr<std::optional<std::string>>;

SharedSecret take_secret(ArgValue& arg) {
  auto secret = std::make_shared<std::optional<std::string>>();
  if (auto* text = std::get_if<std::string>(&arg)) {
    std::string copy;
    copy.reserve(std::max<std::size_t>(text->size(), 32));
    copy.assign(*text);
    wipe_string(*text);
    *secret = std::move(copy);
  }
  return secret;
}

// Wipes whatever the job left of a secret, also when the job never ran.
struct WipeSecret {
  SharedSecret secret;
  ~WipeSecret() {
    if (secret && *secret) wipe_string(**secret);
  }
};

// Runs a blocking edit on the blocking threads.
template <class F>
auto run_edit(const ProviderEngine& engine, F job) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  if (engine.runtime == nullptr) co_return job();
  auto result = co_await engine.runtime->run_blocking(std::move(job));
  if (!result) co_return fail(EngineErrorKind::Unavailable, "the command was cancelled");
  co_return std::move(*result);
}

Result<std::string> null_answer(const Result<void>& result) {
  if (!result) return std::unexpected(result.error());
  return std::string("null");
}

Answer list_local_providers(CommandInput input) {
  auto reports = co_await describe_providers(input.shell->engine);
  co_return provider_list_json(reports);
}

Answer probe_provider(CommandInput input) {
  auto info = co_await probe_account(input.shell->engine, input.text(0));
  if (!info) co_return std::unexpected(info.error());
  co_return provider_info_json(*info);
}

Answer add_custom_server_command(CommandInput input) {
  const ProviderEngine& engine = input.shell->engine;
  SharedSecret key = take_secret(input.args.at(2));
  WipeSecret wipe{key};
  auto job = [engine, title = input.text(0), base = input.text(1), key] {
    return add_custom_server(engine, title, base, *key);
  };
  auto id = co_await run_edit(engine, std::move(job));
  if (!id) co_return std::unexpected(id.error());
  auto info = co_await probe_account(engine, *id);
  if (!info) co_return std::unexpected(info.error());
  co_return provider_info_json(*info);
}

Answer add_account_profile_command(CommandInput input) {
  const ProviderEngine& engine = input.shell->engine;
  auto job = [engine, provider = input.text(0), name = input.text(1)] {
    return add_account_profile(engine, provider, name);
  };
  auto id = co_await run_edit(engine, std::move(job));
  if (!id) co_return std::unexpected(id.error());
  // The new profile with its first health, as the list would show it.
  for (auto& item : snapshot_providers(engine)) {
    if (item.entry.id != *id) continue;
    auto info = co_await describe_provider(engine, std::move(item));
    co_return provider_info_json(info);
  }
  co_return fail(EngineErrorKind::InvalidRequest, "unknown provider");
}

Answer remove_added_provider_command(CommandInput input) {
  const ProviderEngine& engine = input.shell->engine;
  auto job = [engine, provider = input.text(0)] { return remove_added_provider(engine, provider); };
  co_return null_answer(co_await run_edit(engine, std::move(job)));
}

Answer save_default_model_command(CommandInput input) {
  const ProviderEngine& engine = input.shell->engine;
  auto job = [engine, provider = input.text(0), model = input.optional_text(1)] {
    return save_default_model(engine, provider, model);
  };
  co_return null_answer(co_await run_edit(engine, std::move(job)));
}

Answer save_byok_key_command(CommandInput input) {
  const ProviderEngine& engine = input.shell->engine;
  SharedSecret key = take_secret(input.args.at(1));
  WipeSecret wipe{key};
  auto job = [engine, provider = input.text(0), key] { return save_byok_key(engine, provider, key->value()); };
  co_return null_answer(co_await run_edit(engine, std::move(job)));
}

Answer delete_byok_key_command(CommandInput input) {
  const ProviderEngine& engine = input.shell->engine;
  auto job = [engine, provider = input.text(0)] { return delete_byok_key(engine, provider); };
  co_return null_answer(co_await run_edit(engine, std::move(job)));
}

Answer save_proxy_setting_command(CommandInput input) {
  const ProviderEngine& engine = input.shell->engine;
  SharedSecret url = take_secret(input.args.at(0));
  WipeSecret wipe{url};
  auto job = [engine, url] { return save_proxy_setting(engine, *url); };
  co_return co_await run_edit(engine, std::move(job));
}

Answer proxy_setting_command(CommandInput input) { co_return proxy_setting(input.shell->engine); }

}  // namespace

CommandBody provider_command_body(std::string_view command) {
  if (command == "list_local_providers") return list_local_providers;
  if (command == "probe_provider") return probe_provider;
  if (command == "add_custom_server") return add_custom_server_command;
  if (command == "add_account_profile") return add_account_profile_command;
  if (command == "remove_added_provider") return remove_added_provider_command;
  if (command == "save_default_model") return save_default_model_command;
  if (command == "save_byok_key") return save_byok_key_command;
  if (command == "delete_byok_key") return delete_byok_key_command;
  if (command == "save_proxy_setting") return save_proxy_setting_command;
  if (command == "proxy_setting") return proxy_setting_command;
  return {};
}

}  // namespace orv::commands
