/*
 * Keeps a locked map from host name to checked addresses, in which pin and find bring the name to
 * the same form first.
 */
#include "local-providers/cdp/tools/host_pins.hpp"

#include <utility>

namespace orv::cdp {
namespace {

// "Example.COM." and "example.com" become one key: ASCII letters are lowered and one final dot is
// dropped.
std::string lower(std::string host) {
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

}  // namespace

void HostPins::pin(std::string host, std::vector<IpAddress> addresses) {
  std::lock_guard lock(mutex_);
  pins_.insert_or_assign(lower(std::move(host)), std::move(addresses));
}

std::optional<std::vector<IpAddress>> HostPins::find(std::string host) const {
  std::lock_guard lock(mutex_);
  auto it = pins_.find(lower(std::move(host)));
  if (it == pins_.end()) return std::nullopt;
  // Hands out a copy, so the caller can use it after the lock is gone while another pin replaces
  // the entry.
  return it->second;
}

}  // namespace orv::cdp
