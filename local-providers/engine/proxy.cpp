/*
 * Checks a proxy address, keeps the chosen setting in a shared slot and hands out copies of it.
 * check_proxy_url splits an accepted address into a secret form for clients and a display form
 * without credentials. The slot is filled either directly by store_proxy_setting or by a load
 * registered with load_proxy_setting_later, which the first read_proxy_setting runs. The slot's
 * mutex guards value, pending load and generation, while a second mutex lets one load run at a
 * time. The generation counter tells a finished load whether the slot changed meanwhile.
 */
#include "local-providers/engine/proxy.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "local-providers/core/json.hpp"
#include "local-providers/core/utf8.hpp"
#include "local-providers/url/url.hpp"
#include "orv/engine_build_settings.hpp"

namespace orv {
namespace {

constexpr std::string_view not_a_url_message = "the proxy is not a URL";
constexpr std::string_view scheme_message = "the proxy must be an http, https, socks5 or socks5h URL";
constexpr std::string_view host_port_message = "the proxy needs a host and a port";
constexpr std::string_view path_message = "the proxy URL takes no path, query or fragment";
constexpr std::string_view own_domain_message = "Orvesta provides no proxy: use your own VPN or proxy";

// Trailing dots and ASCII case are removed first, as they do not change which host a name means.
// The dot test keeps the match on a label border: for the domain "example.org", "api.example.org"
// matches and "myexample.org" does not.
bool is_service_domain(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string lower(host);
  std::ranges::transform(lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return std::ranges::any_of(build::service_domains, [&](std::string_view domain) {
    return lower == domain ||
           (lower.size() > domain.size() && lower.ends_with(domain) && lower[lower.size() - domain.size() - 1] == '.');
  });
}

}  // namespace

void store_proxy_setting(ProxySlot& slot, ProxySlotValue value) {
  // Receives the pending load, so that the function object and whatever it captured are destroyed
  // after the lock is released.
  std::function<ProxySlotValue()> dropped;
  std::unique_lock lock(slot.mutex_);
  slot.value_.swap(value);
  dropped.swap(slot.load_);
  // Makes a load that is already running discard its result: read_proxy_setting compares this
  // number before and after the load.
  ++slot.generation_;
  lock.unlock();
  // The old value (and any password it held) is wiped as `value` goes.
}

// Leaves the current value in place; readers do not get it while the load is pending, because they
// test load_ first.
void load_proxy_setting_later(ProxySlot& slot, std::function<ProxySlotValue()> load) {
  std::unique_lock lock(slot.mutex_);
  slot.load_ = std::move(load);
  ++slot.generation_;
}

namespace {

// The caller must hold the slot's mutex, shared or exclusive, when `value` is the slot's own. A
// custom proxy is cloned, so the reader's copy outlives a later change of the slot.
Result<std::optional<CustomProxy>> copy_of(const ProxySlotValue& value) {
  if (const auto* custom = std::get_if<CustomProxy>(&value)) return std::optional<CustomProxy>(custom->clone());
  if (const auto* error = std::get_if<EngineError>(&value)) return std::unexpected(*error);
  return std::optional<CustomProxy>();
}

// A failure of the store itself, as opposed to its answer.
bool is_store_failure(const ProxySlotValue& value) {
  const auto* error = std::get_if<EngineError>(&value);
  return error != nullptr && error->message != saved_proxy_invalid_message;
}

}  // namespace

// Takes a shared lock when nothing is pending. Otherwise readers queue on load_mutex_, and those
// who waited find the value already loaded, or run the load again if it failed in the store.
Result<std::optional<CustomProxy>> read_proxy_setting(const ProxySlot& slot) {
  {
    std::shared_lock lock(slot.mutex_);
    if (!slot.load_) return copy_of(slot.value_);
  }
  std::lock_guard one_load(slot.load_mutex_);
  std::function<ProxySlotValue()> load;
  std::uint64_t generation = 0;
  {
    std::shared_lock lock(slot.mutex_);
    if (!slot.load_) return copy_of(slot.value_);  // another reader loaded it meanwhile
    load = slot.load_;
    generation = slot.generation_;
  }
  // Runs without mutex_, so a slow credential store does not block store_proxy_setting.
  // load_mutex_ is held, so the load must not read this same slot, or it would wait for itself.
  ProxySlotValue loaded = load();
  std::unique_lock lock(slot.mutex_);
  // A setting saved during the load wins over what the load read.
  if (slot.generation_ == generation) {
    const bool retry = is_store_failure(loaded);
    slot.value_.swap(loaded);
    // After a store failure load_ stays set, which sends the next reader down the loading path
    // again although value_ now holds the error.
    if (!retry) slot.load_ = nullptr;
  }
  return copy_of(slot.value_);
}

Result<CustomProxy> check_proxy_url(std::string_view text) {
  auto refuse = [](std::string_view message) { return fail(EngineErrorKind::InvalidRequest, message); };
  if (!utf8::is_valid(text)) return refuse(not_a_url_message);
  auto trimmed = utf8::trim_white_space(text);
  if (trimmed.size() > max_proxy_url_bytes) return refuse(not_a_url_message);
  // The parsed URL wipes its own user name and password when it goes.
  auto parsed = url::parse(trimmed);
  if (!parsed) return refuse(not_a_url_message);

  auto scheme = parsed->scheme();
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
    return refuse(scheme_message);
  }
  auto host = parsed->hostname();
  auto port = parsed->port_or_default();
  if (host.empty() || !port) return refuse(host_port_message);
  auto path = parsed->pathname();
  // A lone "/" is let through, since it adds nothing to the address.
  if ((!path.empty() && path != "/") || parsed->query() || parsed->fragment()) return refuse(path_message);
  if (is_service_domain(host)) return refuse(own_domain_message);

  CustomProxy proxy;
  proxy.display_url.append(scheme).append("://").append(host).append(":").append(std::to_string(*port));

  auto user = parsed->username();
  auto password = parsed->password();
  auto address = proxy.display_url.substr(scheme.size() + 3);
  proxy.client_url = SecretString::with_capacity(scheme.size() + 3 + user.size() + 1 + password.size() + 1 +
                                                 address.size());
  proxy.client_url.append(scheme);
  proxy.client_url.append("://");
  // A password without a user name keeps its colon, as in ":pw@", so it is not mistaken for a user
  // name.
  if (!password.empty()) {
    proxy.client_url.append(user);
    proxy.client_url.append(":");
    proxy.client_url.append(password);
    proxy.client_url.append("@");
  } else if (!user.empty()) {
    proxy.client_url.append(user);
    proxy.client_url.append("@");
  }
  proxy.client_url.append(address);
  return proxy;
}

// The saved text passes the full rule again, so an entry the rule no longer accepts is not used.
// The rule's own message is replaced by one fixed text, which also marks the result as final for
// read_proxy_setting.
ProxySlotValue saved_proxy_setting(KeyStore& store) {
  auto saved = store.key_store_read(proxy_account);
  if (!saved) return std::move(saved.error());
  if (!*saved) return SystemProxy{};
  auto proxy = check_proxy_url((*saved)->view());
  if (!proxy) return new_engine_error(EngineErrorKind::Unavailable, saved_proxy_invalid_message);
  return std::move(*proxy);
}

// Only display_url is written, so credentials do not reach the page.
std::string proxy_setting_page_json(const std::optional<CustomProxy>& proxy) {
  std::string out = R"({"mode":)";
  if (!proxy) {
    out += R"("system"})";
    return out;
  }
  out += R"("custom","url":)";
  json::append_escaped(out, proxy->display_url);
  out += "}";
  return out;
}

}  // namespace orv
