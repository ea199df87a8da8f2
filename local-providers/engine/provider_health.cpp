/*
 * Works out how usable each provider is and turns the answer into the records and JSON that the
 * page and the relay read. A snapshot of the catalogue settles agents at once by looking for their
 * program and leaves endpoints undecided; those then go through a key lookup and, where that is
 * not enough, a request for their model list. Both routes meet in one assembly step that adds the
 * entry's own data and the saved default model. The reports carry the models of the catalogue
 * entry, so the ids an endpoint lists reach only direct callers of the check. Failures along the
 * way become health states instead of errors.
 */
#include "local-providers/engine/provider_health.hpp"
// g++ 12 warns that Asio's coroutine frames are freed by a mismatched
// operator delete when it inlines their class-specific allocation; the pair
// is Asio's own and matches (a known false positive of that compiler).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "local-providers/core/json.hpp"
#include "local-providers/engine/program_entry.hpp"
#include "local-providers/host/provider_host.hpp"
#include "local-providers/runtime/runtime.hpp"

namespace orv {
namespace {

using State = ProviderHealth::State;

// An absent text becomes JSON null, so its key stays in the object and the page can tell "unknown"
// from an empty string.
boost::json::value optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return boost::json::value(*text);
}

// The keys depend on the state: a ready provider has "version", null when no probe learned it; an
// outdated one has "version" and "minimum", both as texts; the other states carry "state" alone.
boost::json::object health_value(const ProviderHealth& health) {
  boost::json::object out;
  out["state"] = wire_name(health.state);
  if (health.state == State::Ready) out["version"] = optional_text(health.version);
  if (health.state == State::Outdated) {
    out["version"] = health.version.value_or("");
    out["minimum"] = health.minimum;
  }
  return out;
}

// No account at all gives null for the whole value. A known account has all its keys, with null
// for each part the provider did not give and an empty array when it has no limits.
boost::json::value account_value(const std::optional<ProviderAccount>& account) {
  if (!account) return nullptr;
  boost::json::object out;
  out["email"] = optional_text(account->email);
  out["organization"] = optional_text(account->organization);
  out["plan"] = optional_text(account->plan);
  boost::json::array limits;
  for (const auto& limit : account->limits) {
    boost::json::object item;
    item["used_percent"] = limit.used_percent;
    item["window_minutes"] = limit.window_minutes ? boost::json::value(*limit.window_minutes) : nullptr;
    item["resets_at"] = limit.resets_at ? boost::json::value(*limit.resets_at) : nullptr;
    limits.push_back(std::move(item));
  }
  out["limits"] = std::move(limits);
  if (account->balance) {
    boost::json::object balance;
    balance["cents"] = account->balance->cents;
    balance["currency"] = account->balance->currency;
    out["balance"] = std::move(balance);
  } else {
    out["balance"] = nullptr;
  }
  return out;
}

// Boost.JSON keeps keys in the order of insertion, so the order of these assignments is the order
// in the page form.
boost::json::object info_value(const ProviderInfo& info) {
  boost::json::object out;
  out["id"] = info.id;
  out["title"] = info.title;
  out["kind"] = wire_name(info.kind);
  out["health"] = health_value(info.health);
  boost::json::array models;
  for (const auto& model : info.models) models.emplace_back(model);
  out["models"] = std::move(models);
  out["default_model"] = optional_text(info.default_model);
  out["origin"] = wire_name(info.origin);
  out["profiles"] = info.profiles;
  out["account"] = account_value(info.account);
  return out;
}

// The key of an endpoint's requests; reading the credential store may block,
// so it runs on a blocking thread when the engine has a runtime.
boost::asio::awaitable<Result<std::optional<SecretString>>> read_api_key(const ProviderEngine& engine,
                                                                          const ProviderEntry& entry) {
  // This error is not AuthRequired, so endpoint_health reports a missing store as unsupported and
  // does not ask the user for a key.
  if (!engine.key_store) co_return fail(EngineErrorKind::Unavailable, key_store_unavailable_message);
  if (engine.runtime == nullptr) co_return provider_api_key(*engine.key_store, entry);
  // The job holds its own share of the store and a copy of the entry, so it depends on nothing in
  // this coroutine's frame while it runs on another thread.
  auto job = [store = engine.key_store, entry] { return provider_api_key(*store, entry); };
  auto read = co_await engine.runtime->run_blocking(std::move(job));
  // Two layers of result: the outer one fails when the job itself could not be completed, the
  // inner one is the key lookup's own answer and is passed on unchanged.
  if (!read) co_return fail(EngineErrorKind::Unavailable, key_store_unavailable_message);
  co_return std::move(*read);
}

// Aborts the checks still running when the report is dropped half-way.
struct AbortAll {
  std::vector<rt::AbortHandle> handles;
  ~AbortAll() {
    for (auto& handle : handles) handle.abort();
  }
};

}  // namespace

std::string_view wire_name(ProviderHealth::State state) noexcept {
  switch (state) {
    case State::Ready: return "ready";
    case State::NotInstalled: return "not_installed";
    case State::Outdated: return "outdated";
    case State::NeedsSignIn: return "needs_sign_in";
    case State::NeedsKey: return "needs_key";
    case State::Unreachable: return "unreachable";
    case State::Unsupported: return "unsupported";
  }
  // Reached only by a value outside the enumeration. With no default case in the switch, compilers
  // can warn when a new state has no name here.
  return "unsupported";
}

// Holds one snapshot of the list for the whole loop, so the items all come from the same state of
// the catalogue. An engine without a catalogue gives an empty result.
std::vector<ProviderSnapshotItem> snapshot_providers(const ProviderEngine& engine) {
  auto list = engine.catalogue ? engine.catalogue->snapshot() : std::make_shared<const std::vector<ProviderEntry>>();
  std::vector<ProviderSnapshotItem> items;
  items.reserve(list->size());
  for (const auto& entry : *list) {
    ProviderSnapshotItem item{entry, std::nullopt};
    if (!entry.is_endpoint()) {
      // Until the host is set there is nowhere to look, so every agent counts as not installed.
      const bool found = engine.host && host::find_program(*engine.host, program_entry(entry)).has_value();
      item.health = found ? ProviderHealth::ready() : ProviderHealth::of(State::NotInstalled);
    }
    items.push_back(std::move(item));
  }
  return items;
}

// Engine and entry are taken by value because describe_providers spawns this as a task, which must
// own what it uses across its suspensions.
boost::asio::awaitable<std::pair<ProviderHealth, std::vector<std::string>>> endpoint_health(ProviderEngine engine,
                                                                                             ProviderEntry entry,
                                                                                             bool force) {
  using Answer = std::pair<ProviderHealth, std::vector<std::string>>;
  auto key = co_await read_api_key(engine, entry);
  if (!key) {
    // Only a missing key asks the user for one; any other failure to read it is reported as
    // unsupported.
    co_return Answer{ProviderHealth::of(key.error().kind == EngineErrorKind::AuthRequired ? State::NeedsKey
                                                                                          : State::Unsupported),
                     {}};
  }
  // Points into this coroutine's own copy of the entry, so it stays valid over the request below.
  const LaunchEndpoint* endpoint = entry.endpoint();
  if (endpoint == nullptr) co_return Answer{ProviderHealth::of(State::Unsupported), {}};
  // The key is known here, which is enough for a quick report; the id list stays empty. An
  // endpoint that needs no key goes on to the request even without force, since only an answer
  // shows that it is running.
  if (endpoint->needs_key && !force) co_return Answer{ProviderHealth::ready(), {}};
  if (!engine.proxy || !engine.http) co_return Answer{ProviderHealth::of(State::Unreachable), {}};

  EndpointTarget target{.base = endpoint->base, .path = "models", .api_key = std::move(*key)};
  auto answer = co_await fetch_endpoint_json(*engine.proxy, *engine.http, target);
  if (!answer) {
    co_return Answer{ProviderHealth::of(answer.error().kind == EngineErrorKind::AuthRequired ? State::NeedsKey
                                                                                             : State::Unreachable),
                     {}};
  }
  // Reads the list leniently: {"data":[{"id":"a"},{"id":7},3]} gives just "a", and an answer of
  // another shape gives no ids but still counts as ready, because the server did reply.
  std::vector<std::string> ids;
  if (const json::Object* object = answer->as_object()) {
    for (const auto& member : *object) {
      if (member.key != "data") continue;
      if (const json::Array* data = member.value.as_array()) {
        for (const auto& item : *data) {
          const json::Object* fields = item.as_object();
          if (fields == nullptr) continue;
          for (const auto& field : *fields) {
            if (field.key != "id") continue;
            if (const std::string* id = field.value.as_string()) ids.push_back(*id);
            break;
          }
        }
      }
      // Only the first "data" member counts, even when it is not an array.
      break;
    }
  }
  co_return Answer{ProviderHealth::ready(), std::move(ids)};
}

ProviderInfo assemble_provider_info(const ProviderEngine& engine, const ProviderEntry& entry, ProviderHealth health,
                                    std::vector<std::string> models, std::optional<ProviderAccount> account) {
  ProviderInfo info;
  info.id = entry.id;
  info.title = entry.title;
  info.kind = entry.kind;
  info.health = std::move(health);
  info.models = std::move(models);
  // Without preferences the default model stays empty, which the page form shows as null.
  if (engine.preferences) info.default_model = default_model_for(*engine.preferences, entry.id);
  info.origin = entry.origin;
  info.profiles = offers_profiles(entry);
  info.account = std::move(account);
  return info;
}

// An agent's health is already decided and is used as it stands. For an endpoint the check's
// health is kept and its id list dropped in favour of the entry's models.
boost::asio::awaitable<ProviderInfo> describe_provider(ProviderEngine engine, ProviderSnapshotItem item) {
  if (item.health) co_return assemble_provider_info(engine, item.entry, std::move(*item.health), item.entry.models, {});
  auto checked = co_await endpoint_health(engine, item.entry, false);
  co_return assemble_provider_info(engine, item.entry, std::move(checked.first), item.entry.models, {});
}

boost::asio::awaitable<std::vector<ProviderInfo>> describe_providers(ProviderEngine engine) {
  auto items = snapshot_providers(engine);
  std::vector<ProviderInfo> reports;
  reports.reserve(items.size());
  // With no runtime to spawn on, the checks run one after another within this coroutine.
  if (engine.runtime == nullptr) {
    for (auto& item : items) reports.push_back(co_await describe_provider(engine, std::move(item)));
    co_return reports;
  }

  // Each endpoint check is a task of its own, so that a slow or silent server
  // costs one time limit in all rather than one per server; the answers are
  // then taken in catalogue order.
  using Check = std::pair<ProviderHealth, std::vector<std::string>>;
  // Parallel to the items by index; an empty slot marks an item whose health the snapshot already
  // decided.
  std::vector<std::optional<rt::TaskHandle<Check>>> checks(items.size());
  // Declared after the handles, so it is destroyed first and aborts the tasks while their handles
  // still exist.
  AbortAll guard;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].health) continue;
    checks[i] = engine.runtime->spawn(endpoint_health(engine, items[i].entry, false));
    guard.handles.push_back(checks[i]->abort_handle());
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!checks[i]) {
      reports.push_back(assemble_provider_info(engine, items[i].entry, std::move(*items[i].health),
                                               items[i].entry.models, {}));
      continue;
    }
    // Waiting in index order keeps catalogue order whatever finishes first: checks of 2, 9 and 4
    // seconds take about 9 in all.
    auto checked = co_await checks[i]->join();
    // A task that ended without an answer costs its own provider the health, not the whole report.
    ProviderHealth health = checked ? std::move(checked->first) : ProviderHealth::of(State::Unreachable);
    reports.push_back(assemble_provider_info(engine, items[i].entry, std::move(health), items[i].entry.models, {}));
  }
  co_return reports;
}

ProviderSummary provider_info_value(const ProviderInfo& info) {
  return {info.id, info.title, std::string(wire_name(info.kind)), std::string(wire_name(info.health.state))};
}

std::string provider_info_json(const ProviderInfo& info) { return json::write_compact(info_value(info)); }

std::string provider_list_json(const std::vector<ProviderInfo>& list) {
  boost::json::array out;
  for (const auto& info : list) out.push_back(info_value(info));
  return json::write_compact(out);
}

std::string strip_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      ++i;
      continue;
    }
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

}  // namespace orv
