// One request for the service's desktop configuration and what it means for
// this version, and the reachability probe of the chat site.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app/update/desktop_config.hpp"
#include "local-providers/http/client.hpp"

namespace orv::update {

// No answer at all: the request could not go out, the connection failed or
// the time limit passed.
struct ConfigOffline {
  friend bool operator==(const ConfigOffline&, const ConfigOffline&) = default;
};
// An answer that is not a usable record: a status outside 2xx other than 426
// (redirects included: they are not followed), an over-long or broken body, or
// a body that is not a valid record.
struct ConfigError {
  friend bool operator==(const ConfigError&, const ConfigError&) = default;
};
struct ConfigRequired {
  std::optional<std::string> min_version;  // none for an HTTP 426
  std::string download_url;
  friend bool operator==(const ConfigRequired&, const ConfigRequired&) = default;
};
struct ConfigNotRequired {
  friend bool operator==(const ConfigNotRequired&, const ConfigNotRequired&) = default;
};

using ConfigOutcome = std::variant<ConfigOffline, ConfigError, ConfigRequired, ConfigNotRequired>;

struct ConfigCheck {
  // The chat site's address; trailing "/" are removed before "/desktop/config".
  std::string chat_site;
  std::string version;
  Platform platform = kBuildPlatform;
  std::string downloads_host;
  // The limit of the whole request.
  std::chrono::milliseconds timeout{5000};
  // The longest body read.
  std::size_t body_limit = 16384;
  // The system's proxy settings; tests on loopback go direct.
  ProxyRoute route = ProxyRoute::System;
};

// GET <chat site>/desktop/config with the User-Agent "Orvesta-Desktop/<version>
// <platform>" and Accept "application/json", redirects not followed.
boost::asio::awaitable<ConfigOutcome> check_desktop_config(ConfigCheck check);

struct ReachabilityCheck {
  std::string chat_site;
  std::chrono::milliseconds timeout{5000};
  ProxyRoute route = ProxyRoute::System;
};

// HEAD <chat site>/: any HTTP answer, whatever its status, is yes.
boost::asio::awaitable<bool> chat_site_reachable(ReachabilityCheck check);

// The chat site's address with every trailing "/" removed.
std::string without_trailing_slashes(std::string_view address);

}  // namespace orv::update
