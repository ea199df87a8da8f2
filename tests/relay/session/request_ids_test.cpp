/*
 * Checks how request ids are screened against replay, and the relay addresses and device status
 * used beside that. The time inside an id is held against a clock window, and the id is looked up
 * in a SeenRequestIds table that remembers arrivals for a limited time. A table may be given a
 * file, which it reads when built and rewrites on accepting an id, so a later table knows what an
 * earlier one took. The tests pass the current time in as a number, so none of them has to wait.
 * Where a file is used, order matters: a table sees only what was written before it was built.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "local-providers/relay/session/relay_loop.hpp"
#include "local-providers/relay/session/relay_state.hpp"
#include "local-providers/relay/session/request_ids.hpp"

namespace orv::relay {
namespace {

// Times are counted in ticks of 100 ns since 1601, so a second is ten million of them. The first
// term of kNow below is the distance from 1601 to 1970, and the second adds Unix time.
constexpr std::uint64_t kSecond = 10'000'000;
// 2023-11-14 22:13:20 UTC, whose id time part is 018bcfe56800.
constexpr std::uint64_t kNow = 116'444'736'000'000'000ULL + 1'700'000'000ULL * kSecond;
// The first 12 hex digits are milliseconds since 1970, here 1,700,000,000,000, and the 7 that
// opens the third group is the version.
constexpr const char* kId = "018bcfe5-6800-7abc-8def-0123456789ab";

TEST(RequestIdTest, ShapesOfIds) {
  struct Case {
    const char* id;
    bool valid;
  };
  const Case cases[] = {
      {kId, true},
      {"018BCFE5-6800-7ABC-8DEF-0123456789AB", true},  // upper case
      {"018bcfe5-6800-6abc-8def-0123456789ab", false},  // version 6
      {"018bcfe5-6800-7abc-8def-0123456789abc", false},  // 37 characters
      {"018bcfe56-800-7abc-8def-0123456789ab", false},  // a group of wrong length
      {"018bcfe5-6800-7abc-8def_0123456789ab", false},
      {"018bcfe5-6800-7abg-8def-0123456789ab", false},
      {"018bcfe5-6800-7abc-zdef-0123456789ab", false},
      {"", false},
  };
  // A malformed id yields no time at all, so reading the time doubles as the check of the id's
  // form.
  for (const auto& c : cases) EXPECT_EQ(request_id_time(c.id).has_value(), c.valid) << c.id;
  EXPECT_EQ(request_id_time(kId), kNow);
  // Milliseconds count: ...801 is 1 ms later.
  EXPECT_EQ(request_id_time("018bcfe5-6801-7abc-8def-0123456789ab"), kNow + 10'000);
}

// Both ends of the window are inclusive: an offset of exactly 300 s passes, and one tick of 100 ns
// more does not.
TEST(RequestIdTest, TheClockWindowIsThreeHundredSecondsEitherWay) {
  struct Case {
    std::int64_t now_offset;
    IdCheck result;
  };
  // kSecond is unsigned, so it is cast before being multiplied by -300; otherwise the product
  // would be a huge positive number that does not fit the signed field.
  const Case cases[] = {
      {0, IdCheck::Accepted},
      {300 * kSecond, IdCheck::Accepted},
      {300 * kSecond + 1, IdCheck::OutOfWindow},
      {-300 * static_cast<std::int64_t>(kSecond), IdCheck::Accepted},
      {-300 * static_cast<std::int64_t>(kSecond) - 1, IdCheck::OutOfWindow},
  };
  for (const auto& c : cases) {
    // Each case gets a new table, since kId would count as replayed from the second accepted case
    // on.
    SeenRequestIds seen;
    EXPECT_EQ(check_request_id(seen, kId, kNow + c.now_offset), c.result) << c.now_offset;
  }
}

TEST(RequestIdTest, IdsAreRememberedForSixHundredSeconds) {
  // The clock window is made very wide because kId's own time stays at kNow while the clock moves
  // on by 1800 s. With the usual 300 s, the later checks would fail on the window and say nothing
  // about memory.
  SeenRequestIds seen(RequestIdLimits{.memory = 600 * kSecond, .clock_window = 100000 * kSecond, .max_entries = 10});
  ASSERT_EQ(check_request_id(seen, kId, kNow), IdCheck::Accepted);
  EXPECT_EQ(check_request_id(seen, kId, kNow), IdCheck::Replayed);
  // A replay refreshes the arrival time.
  EXPECT_EQ(check_request_id(seen, kId, kNow + 600 * kSecond), IdCheck::Replayed);
  // This is 1200 s after the first arrival but only 600 s after the last replay, so the id is
  // still known only because that replay renewed its time.
  EXPECT_EQ(check_request_id(seen, kId, kNow + 1200 * kSecond), IdCheck::Replayed);  // exactly 600 s: kept
  EXPECT_EQ(check_request_id(seen, kId, kNow + 1800 * kSecond + 1), IdCheck::Accepted);  // 100 ns more: forgotten
}

TEST(RequestIdTest, ForgettingKeepsEntriesFromTheFuture) {
  // With now at kNow and a memory of 600 s, the 601 s old entry goes and the 600 s old one stays.
  // Times are unsigned, so a plain now minus time would wrap to an enormous age for the future
  // entry; it must be kept all the same.
  SeenRequestIds::Map map{{"past", kNow - 601 * kSecond}, {"edge", kNow - 600 * kSecond}, {"future", kNow + kSecond}};
  forget_old_request_ids(map, kNow, 600 * kSecond);
  EXPECT_FALSE(map.contains("past"));
  EXPECT_TRUE(map.contains("edge"));
  EXPECT_TRUE(map.contains("future"));
}

// A full table refuses new ids instead of evicting old ones, because an evicted id could be
// replayed. All arrivals are at kNow, so no entry is old enough to make room.
TEST(RequestIdTest, AFullTableDropsEvenAFreshId) {
  SeenRequestIds seen(RequestIdLimits{.max_entries = 3});
  for (const char* id : {"018bcfe5-6800-7abc-8def-000000000001", "018bcfe5-6800-7abc-8def-000000000002",
                         "018bcfe5-6800-7abc-8def-000000000003"}) {
    ASSERT_EQ(check_request_id(seen, id, kNow), IdCheck::Accepted);
  }
  EXPECT_EQ(check_request_id(seen, "018bcfe5-6800-7abc-8def-000000000004", kNow), IdCheck::TableFull);
  EXPECT_EQ(seen.size(), 3u);
}

// A folder of the test's own, removed at the end.
struct TempFolder {
  TempFolder() {
    // mkdtemp writes the chosen name over the X characters in place, so it needs a mutable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "seen-ids-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

// The "state" folder does not exist beforehand, so the table has to create it along with the file.
TEST(RequestIdTest, AKeptTableRefusesAfterARestartWhatItAccepted) {
  TempFolder folder;
  const auto file = folder.path / "state" / "relay-request-ids";
  const char* second = "018bcfe5-6800-7abc-8def-000000000002";
  {
    SeenRequestIds seen(RequestIdLimits{}, file);
    ASSERT_EQ(check_request_id(seen, kId, kNow), IdCheck::Accepted);
    ASSERT_EQ(check_request_id(seen, second, kNow + kSecond), IdCheck::Accepted);
  }
  // Only the owner may read or write the file, and no temporary file may be left beside it.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
  // The next run: both ids are still refused, their times kept as they came.
  SeenRequestIds again(RequestIdLimits{}, file);
  EXPECT_EQ(again.size(), 2u);
  // These replays renew the times in this table's memory, but not in the file. The next table
  // below still finds kId at kNow, which is why it can forget it.
  EXPECT_EQ(check_request_id(again, kId, kNow + 2 * kSecond), IdCheck::Replayed);
  EXPECT_EQ(check_request_id(again, second, kNow + 2 * kSecond), IdCheck::Replayed);
  // An entry past the memory limit is forgotten and leaves the file with the next write.
  const char* third = "018bcfe5-6800-7abc-8def-000000000003";
  SeenRequestIds later(RequestIdLimits{.clock_window = 100000 * kSecond}, file);
  // At kNow + 601 s, kId is 601 s old and is dropped, while the second id, which arrived a second
  // later, is exactly 600 s old and stays. The wide window is needed because the third id's own
  // time is also 601 s back.
  ASSERT_EQ(check_request_id(later, third, kNow + 601 * kSecond), IdCheck::Accepted);
  SeenRequestIds last(RequestIdLimits{}, file);
  EXPECT_EQ(last.size(), 2u);  // the second (600 s old) and the third
  EXPECT_EQ(last.with_lock([&](SeenRequestIds::Map& map) { return map.contains(kId); }), false);
}

TEST(RequestIdTest, AnUnreadableKeptTableStartsEmptyAndIsReplaced) {
  TempFolder folder;
  const auto file = folder.path / "relay-request-ids";
  struct Case {
    const char* text;
    std::size_t entries;
  };
  // A wrong first line discards the whole file, even though the entry below it would read. Under a
  // good header each line is judged alone: the third text has one usable entry among three broken
  // ones.
  const Case cases[] = {
      {"", 0},
      {"not the header\n018bcfe5-6800-7abc-8def-0123456789ab 1\n", 0},
      // Lines that do not read are skipped; the rest is kept.
      {"orvesta-seen-request-ids 1\nnot-an-id 5\n018bcfe5-6800-7abc-8def-0123456789ab x\n"
       "018bcfe5-6800-7abc-8def-0123456789ab 7\n018bcfe5-6800-7abc-8def-00000000\n",
       1},
  };
  for (const auto& c : cases) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the table reads it.
    std::ofstream(file, std::ios::trunc) << c.text;
    SeenRequestIds seen(RequestIdLimits{.max_entries = 3}, file);
    // Loading applies no age limit: the entry with time 7 counts here although it is centuries
    // old.
    EXPECT_EQ(seen.size(), c.entries) << c.text;
  }
  SeenRequestIds seen(RequestIdLimits{}, file);
  ASSERT_EQ(check_request_id(seen, "018bcfe5-6800-7abc-8def-000000000009", kNow), IdCheck::Accepted);
  // The entry read last was long past its memory: only the new id is written.
  EXPECT_EQ(SeenRequestIds(RequestIdLimits{}, file).size(), 1u);
}

// An absolute state folder wins. A relative one is treated as absent and the home folder is used
// instead; if that is relative too, there is no file.
TEST(RequestIdTest, TheKeptTablesPlace) {
  EXPECT_EQ(seen_request_ids_file("/s", "/h"), std::filesystem::path("/s/ai.orvesta.desktop/relay-request-ids"));
  EXPECT_EQ(seen_request_ids_file("relative", "/h"),
            std::filesystem::path("/h/.local/state/ai.orvesta.desktop/relay-request-ids"));
  EXPECT_EQ(seen_request_ids_file(std::nullopt, "/h"),
            std::filesystem::path("/h/.local/state/ai.orvesta.desktop/relay-request-ids"));
  EXPECT_EQ(seen_request_ids_file(std::nullopt, "h"), std::nullopt);
}

// The page address keeps its http scheme, while the socket address turns http into ws and https
// into wss.
TEST(RelayAddressTest, SocketAddressesAndTheProofAddress) {
  EXPECT_EQ(relay_page_url("http://127.0.0.1:8080"), "http://127.0.0.1:8080/desktop/relay");
  EXPECT_EQ(relay_socket_url("http://127.0.0.1:8080", "dev-1"), "ws://127.0.0.1:8080/desktop/relay?device_id=dev-1");
  EXPECT_EQ(relay_socket_url("https://chat.orvesta.ai", "abc"), "wss://chat.orvesta.ai/desktop/relay?device_id=abc");
  // A service-given id never reaches the request line as it is.
  EXPECT_EQ(relay_socket_url("https://chat.orvesta.ai", "a b#c&d=e\r\n"),
            "wss://chat.orvesta.ai/desktop/relay?device_id=a%20b%23c%26d%3De%0D%0A");
}

TEST(DeviceStateTest, StatusJsonAndChangeOnlyWakes) {
  EXPECT_EQ(device_status_json({}), R"({"state":"unpaired","device_id":null})");
  EXPECT_EQ(device_status_json({DeviceStateCode::Pending, "d\"1"}), R"({"state":"pending","device_id":"d\"1"})");
  struct NoEngine final : RelayEngine {
    Result<std::string> admit_turn(std::string_view, std::string_view, std::vector<orv::ChatMessage>,
                                   TurnEventSink) override {
      return fail(EngineErrorKind::Unavailable, "none");
    }
    void cancel_pending(std::string_view) override {}
    boost::asio::awaitable<std::vector<SupplierEntry>> describe_suppliers() override { co_return std::vector<SupplierEntry>{}; }
    rt::WatchReceiver<std::uint64_t> providers_changed() override { return {}; }
  };
  RelayCore core = make_relay_core("http://x/", std::nullopt, std::make_shared<NoEngine>(), nullptr);
  // The trailing slash is dropped, so that paths beginning with a slash can be appended without
  // doubling it.
  EXPECT_EQ(core.chat_origin, "http://x");
  auto watcher = core.device_state->subscribe();
  // A new core is already unpaired without an id, so setting that again is no change and wakes
  // nobody.
  set_device_state(core, DeviceStateCode::Unpaired, std::nullopt);
  EXPECT_FALSE(watcher.has_changed());
  set_device_state(core, DeviceStateCode::Offline, "a");
  EXPECT_TRUE(watcher.has_changed());
  (void)watcher.borrow_and_update();
  // The borrow above cleared the changed mark, so a mark seen now could only come from this call.
  set_device_state(core, DeviceStateCode::Offline, "a");
  EXPECT_FALSE(watcher.has_changed());
  // The code is the same but the id differs, and that alone is enough to wake a watcher.
  set_device_state(core, DeviceStateCode::Offline, "b");
  EXPECT_TRUE(watcher.has_changed());

  // The update flag follows the same rule: the first set wakes, and a repeat leaves the flag up in
  // silence.
  auto update = core.relay_update_required->required.subscribe();
  set_update_required(core);
  EXPECT_TRUE(update.has_changed());
  (void)update.borrow_and_update();
  set_update_required(core);
  EXPECT_FALSE(update.has_changed());
  EXPECT_TRUE(update_required(core));
}

}  // namespace
}  // namespace orv::relay
