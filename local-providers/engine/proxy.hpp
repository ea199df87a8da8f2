// The person's own proxy for the providers' traffic. Nothing configured means
// the system's proxy settings apply; a custom proxy is kept in the credential
// store (its address may carry a password) and held in memory in a slot that
// the endpoint HTTP client and the provider environment read.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

#include "local-providers/core/error.hpp"
#include "local-providers/core/secret.hpp"
#include "local-providers/engine/key_store.hpp"

namespace orv {

// The longest proxy text accepted, in bytes after trimming.
inline constexpr std::size_t max_proxy_url_bytes = 2048;

inline constexpr std::string_view saved_proxy_invalid_message = "the saved proxy setting is invalid";

struct CustomProxy {
  // scheme://[user[:password]@]host:port, credentials still percent-encoded.
  SecretString client_url;
  // scheme://host:port, never with credentials: the form the page sees.
  std::string display_url;

  CustomProxy clone() const { return {client_url.clone(), display_url}; }
};

// No custom proxy: the system's settings apply.
struct SystemProxy {};

// What the slot holds: system, a custom proxy, or the error that every reader
// receives because the saved setting was unusable at start.
using ProxySlotValue = std::variant<SystemProxy, CustomProxy, EngineError>;

class ProxySlot {
 public:
  ProxySlot() = default;
  ProxySlot(const ProxySlot&) = delete;
  ProxySlot& operator=(const ProxySlot&) = delete;

 private:
  friend void store_proxy_setting(ProxySlot& slot, ProxySlotValue value);
  friend void load_proxy_setting_later(ProxySlot& slot, std::function<ProxySlotValue()> load);
  friend Result<std::optional<CustomProxy>> read_proxy_setting(const ProxySlot& slot);

  mutable std::shared_mutex mutex_;
  // Mutable: the first read may fill the slot from the pending load.
  mutable ProxySlotValue value_ = SystemProxy{};
  // Set while the saved setting is still to be read (or its read failed in
  // the store): the next reader loads it, one load at a time.
  mutable std::function<ProxySlotValue()> load_;
  std::uint64_t generation_ = 0;
  mutable std::mutex load_mutex_;
};

// Replaces the slot's value (a pending load is dropped).
void store_proxy_setting(ProxySlot& slot, ProxySlotValue value);
// The slot's value comes from `load` (the saved setting's read), run by the
// first reader instead of now, so that the start need not wait for the
// credential store. While `load` gives a store failure (the store locked or
// absent) the next reader asks again; an answer of the store (no entry, a
// proxy, or the invalid-setting error) is kept.
void load_proxy_setting_later(ProxySlot& slot, std::function<ProxySlotValue()> load);
// Nothing for the system proxy, a copy of the custom one, or a copy of the
// stored error.
Result<std::optional<CustomProxy>> read_proxy_setting(const ProxySlot& slot);

// The proxy rule. Failures are `InvalidRequest`, in this order:
// "the proxy is not a URL", "the proxy must be an http, https, socks5 or socks5h URL",
// "the proxy needs a host and a port", "the proxy URL takes no path, query or fragment",
// "Orvesta provides no proxy: use your own VPN or proxy".
Result<CustomProxy> check_proxy_url(std::string_view text);

// The start-up read of the saved setting: no entry gives system; a saved text
// that passes the rule gives that proxy, one that fails gives `Unavailable`
// "the saved proxy setting is invalid"; a store failure gives its error.
ProxySlotValue saved_proxy_setting(KeyStore& store);

// The page form: {"mode":"system"} or {"mode":"custom","url":<display address>}.
std::string proxy_setting_page_json(const std::optional<CustomProxy>& proxy);

}  // namespace orv
