// The addresses that the public-page guard checked for each host the
// assistant navigates to; the browser's proxy connects to a pinned host only
// at these addresses.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "local-providers/cdp/tools/page_guard.hpp"

namespace orv::cdp {

class HostPins {
 public:
  // Replaces the pin of `host` (compared in lower case).
  void pin(std::string host, std::vector<IpAddress> addresses);
  std::optional<std::vector<IpAddress>> find(std::string host) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<IpAddress>> pins_;  // guarded by mutex_
};

}  // namespace orv::cdp
