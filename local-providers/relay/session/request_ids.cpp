#include "local-providers/relay/session/request_ids.hpp"

#include <array>

namespace orv::relay {

std::size_t SeenRequestIds::size() {
  std::lock_guard guard(mutex_);
  return map_.size();
}

void forget_old_request_ids(SeenRequestIds::Map& map, std::uint64_t now, std::uint64_t memory) {
  std::erase_if(map, [&](const auto& entry) { return entry.second < now && now - entry.second > memory; });
}

namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::uint64_t> request_id_time(std::string_view id) noexcept {
  static constexpr std::array<std::size_t, 5> groups = {8, 4, 4, 4, 12};
  if (id.size() != 36) return std::nullopt;
  std::size_t at = 0;
  std::uint64_t millis = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (g > 0) {
      if (id[at] != '-') return std::nullopt;
      ++at;
    }
    for (std::size_t i = 0; i < groups[g]; ++i, ++at) {
      const int v = hex_value(id[at]);
      if (v < 0) return std::nullopt;
      if (g < 2) millis = (millis << 4) | static_cast<std::uint64_t>(v);
      if (g == 2 && i == 0 && id[at] != '7') return std::nullopt;
    }
  }
  // 48 bits of milliseconds always fit a FILETIME.
  return (millis / 1000) * 10'000'000 + (millis % 1000) * 10'000 + 116'444'736'000'000'000ULL;
}

IdCheck check_request_id(SeenRequestIds& seen, std::string_view id, std::uint64_t now) {
  const RequestIdLimits& limits = seen.limits();
  return seen.with_lock([&](SeenRequestIds::Map& map) {
    forget_old_request_ids(map, now, limits.memory);
    const auto made = request_id_time(id);
    if (!made) return IdCheck::Malformed;
    const std::uint64_t distance = *made > now ? *made - now : now - *made;
    if (distance > limits.clock_window) return IdCheck::OutOfWindow;
    if (map.size() >= limits.max_entries) return IdCheck::TableFull;
    auto [it, inserted] = map.try_emplace(std::string(id), now);
    if (!inserted) {
      it->second = now;
      return IdCheck::Replayed;
    }
    return IdCheck::Accepted;
  });
}

}  // namespace orv::relay
