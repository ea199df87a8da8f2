// Replay protection for relay requests: every accepted request id is kept
// with its arrival time for 600 seconds, across connections, and an id must
// be a version 7 UUID whose time lies within 300 seconds of the local clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orv::relay {

// Times are FILETIME counts: 100-nanosecond units since 1601-01-01 UTC.
struct RequestIdLimits {
  std::uint64_t memory = 6'000'000'000;    // 600 s: how long an id is remembered
  std::uint64_t clock_window = 3'000'000'000;  // 300 s: id time against the local clock
  std::size_t max_entries = 65'536;
};

// The table, in memory only or kept in a file as well. A kept table is read
// once when it is made and written whole after every id it accepts, so a
// request replayed after a restart of the application is still refused (the
// same HPKE exchange would seal a second answer under the same key and
// nonces). The file holds only entries within the memory limit, at most
// max_entries, and is replaced atomically (a temporary file renamed over it).
class SeenRequestIds {
 public:
  explicit SeenRequestIds(RequestIdLimits limits = {}) : limits_(limits) {}
  // Reads `file` (a missing or unreadable file, or a line that does not
  // read, gives no entries) and keeps the table in it from now on.
  SeenRequestIds(RequestIdLimits limits, std::filesystem::path file);

  const RequestIdLimits& limits() const noexcept { return limits_; }
  const std::optional<std::filesystem::path>& file() const noexcept { return file_; }

  template <class F>
  decltype(auto) with_lock(F&& f) {
    std::lock_guard guard(mutex_);
    return std::forward<F>(f)(map_);
  }
  std::size_t size();

  using Map = std::unordered_map<std::string, std::uint64_t>;

  // Writes the table to its file, if it has one; the caller holds the lock
  // (inside with_lock). A failed write leaves the old file and is not
  // reported: the table in memory still refuses replays within this run.
  void persist_locked(const Map& map) const;

 private:
  std::mutex mutex_;
  Map map_;
  RequestIdLimits limits_;
  std::optional<std::filesystem::path> file_;
};

// $XDG_STATE_HOME/ai.orvesta.desktop/relay-request-ids, or the same below
// $HOME/.local/state when XDG_STATE_HOME is not an absolute path; none when
// neither is known.
std::optional<std::filesystem::path> seen_request_ids_file(std::optional<std::string_view> xdg_state_home,
                                                           std::optional<std::string_view> home);

// Removes every entry older than the memory limit; an entry from the future
// (the clock went back) stays. The caller holds the table's lock.
void forget_old_request_ids(SeenRequestIds::Map& map, std::uint64_t now, std::uint64_t memory);

// The creation time of a version 7 UUID as a FILETIME: five groups of 8, 4, 4,
// 4 and 12 hexadecimal digits (either case), the third beginning with "7", the
// first 48 bits a count of milliseconds since 1970. None for any other text.
std::optional<std::uint64_t> request_id_time(std::string_view id) noexcept;

enum class IdCheck : std::uint8_t { Accepted, Malformed, OutOfWindow, TableFull, Replayed };

// The whole check of one request id at `now`, under the table's lock: forget
// old ids, the shape, the clock window, the bound, then remember the id (a
// replay refreshes its arrival time and is refused).
IdCheck check_request_id(SeenRequestIds& seen, std::string_view id, std::uint64_t now);

}  // namespace orv::relay
