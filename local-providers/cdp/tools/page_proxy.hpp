// The only way out of the local browser: Chrome is started with this
// loopback HTTP proxy for every address (loopback included), and the proxy
// connects only to addresses the public-page guard accepts. A host that the
// guard checked before a navigation is pinned: the proxy connects to it only
// at the checked addresses, so a second lookup that answers a private
// address (DNS rebinding) is never used. Any other host (a page's images,
// scripts, frames) is looked up by the proxy itself and refused unless every
// address it resolves to is public.
//
// The port is open to local processes, but reaching it gives them nothing
// they lack: it only connects to public addresses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "local-providers/cdp/tools/host_pins.hpp"
#include "local-providers/cdp/tools/page_guard.hpp"
#include "local-providers/core/error.hpp"
#include "local-providers/runtime/runtime.hpp"

namespace orv::cdp {

struct ProxyOptions {
  // Which addresses the proxy may connect to (tests widen it to a loopback
  // fixture); by default the public ones.
  std::function<bool(const IpAddress&)> reachable = [](const IpAddress& a) { return is_public_ip(a); };
  // The longest request head read from Chrome.
  std::size_t max_head = 64 * 1024;
};

class PageProxy {
 public:
  ~PageProxy();
  PageProxy(const PageProxy&) = delete;
  PageProxy& operator=(const PageProxy&) = delete;

  // Listens on 127.0.0.1 at a port the system chooses.
  static Result<std::shared_ptr<PageProxy>> start(rt::Runtime& runtime, HostResolver resolver,
                                                  std::shared_ptr<HostPins> pins, ProxyOptions options = {});

  std::uint16_t port() const noexcept { return port_; }
  // Chrome's flags: every request through the proxy (loopback too), and no
  // WebRTC traffic around it.
  std::vector<std::string> chrome_flags() const;
  // How many connections were refused (for tests and the log).
  std::uint64_t refused() const noexcept;

  struct Shared;

 private:
  PageProxy() = default;
  std::shared_ptr<Shared> shared_;
  rt::ScopedTask accept_task_;
  std::uint16_t port_ = 0;
};

}  // namespace orv::cdp
