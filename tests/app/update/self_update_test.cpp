// The self-update paths with the real updater against a loopback HTTPS
// server, packages signed by Debian's minisign, and a program file in a test
// home folder.
#include "app/update/self_update.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "tests/http/support/run.hpp"
#include "tests/platform/updater/support/peers.hpp"

namespace orv::update {
namespace {

using test::HttpsServer;
using test::Reply;
using test::TempFolder;

// The path that the endpoint template in self() expands to on 64-bit x86 Linux. Another target
// would ask for a different path.
const std::string kManifestPath = "/desktop/linux-x86_64/latest.json";

// Members are built in the order they are declared, and some depend on earlier ones: signer needs
// the keys folder, and program needs home.
class SelfUpdateTest : public ::testing::Test {
 protected:
  TempFolder home;
  TempFolder keys;
  test::MinisignKey signer{keys.path()};
  HttpsServer server;
  std::filesystem::path program = home.path() / "orvesta";
  // 200,005 bytes, far above the 4096-byte cap used in the oversized case.
  std::string package = std::string(200'000, 'n') + "0.3.0";
  std::shared_ptr<UpdateCore> core = make_update_core("0.2.2", true);
  // 512 shifted left by 20 is 536,870,912 bytes, so the cap matters only where a test lowers it.
  std::uint64_t cap = std::uint64_t{512} << 20;

  std::atomic<int> pages{0};
  std::atomic<int> restarts{0};
  std::atomic<int> window_saves{0};
  std::mutex mutex;
  std::vector<std::string> notified;

  void SetUp() override {
    test::write_file(program, "old program");
    // The package to be signed lies in the keys folder, so home holds nothing but the program and
    // any leftover file there shows up.
    test::write_file(keys.path() / "package", package);
  }

  std::shared_ptr<SelfUpdate> self() {
    auto s = std::make_shared<SelfUpdate>();
    // The lambda reads cap and core when the updater is made, so a test can change them between
    // calls.
    s->make_updater = [this]() -> Result<std::unique_ptr<updater::Updater>> {
      updater::UpdaterConfig c;
      c.endpoint = server.base_url() + "/desktop/{{target}}-{{arch}}/latest.json";
      c.public_key = signer.public_key();
      c.running_version = core->version;
      c.target = program;
      c.max_package_bytes = cap;
      c.route = ProxyRoute::Direct;
      // The loopback server's certificate comes from a test authority, which the updater has to be
      // told about to accept the connection.
      c.ca_file = test::test_authority().ca.string();
      return updater::make_updater(std::move(c));
    };
    s->show_update_required_page = [this] { ++pages; };
    s->show_update_notification = [this](const std::string& v) {
      std::lock_guard lock(mutex);
      notified.push_back(v);
    };
    s->save_window_state = [this] { ++window_saves; };
    s->restart = [this] { ++restarts; };
    return s;
  }

  // Offers `version` with `signature` for the package at `url`.
  void offer(const std::string& version, const std::string& signature, std::string url = "") {
    // An empty address means this server's own /pkg. The package is served there in either case,
    // even when the manifest points elsewhere.
    if (url.empty()) url = server.base_url() + "/pkg";
    server.set(kManifestPath, Reply{200, "{\"version\":\"" + version + "\",\"url\":\"" + url +
                                             "\",\"signature\":\"" + test::base64(signature) + "\"}",
                                    "application/json"});
    server.set("/pkg", Reply{200, package});
  }
  // The signature covers the version through its comment as well as the bytes, so the same package
  // has to be signed again for each offered version.
  void offer(const std::string& version) { offer(version, signer.sign(keys.path() / "package", "version:" + version)); }

  void require(std::optional<std::string> min_version) {
    // Puts the core into the required state directly, as fetch_required_update expects to find it,
    // without running a gate.
    set_update_status(*core, event::Required{"https://downloads.orvesta.ai/desktop/", std::move(min_version), true});
  }
  std::size_t package_requests() const {
    std::size_t n = 0;
    // The comparison adds 1 for each request to /pkg, so manifest requests are left out.
    for (const auto& r : server.requests()) n += r == "/pkg";
    return n;
  }
  // std::get throws if the status is not Required, so each use also checks that the program is
  // still blocked.
  RequiredPhase phase() const { return std::get<Required>(current_update_status(*core)).phase; }
};

TEST_F(SelfUpdateTest, OptionalUpdateIsStoredAnnouncedOnceAndNotFetchedAgain) {
  offer("v0.3.0");
  auto s = self();
  test::run_coroutine(download_update(core, s));
  EXPECT_EQ(current_update_status(*core), UpdateStatus{Ready{"v0.3.0"}});
  EXPECT_EQ(core->ready_update.snapshot(), std::optional<std::string>("v0.3.0"));
  EXPECT_EQ(test::read_file(program), "old program");  // installed only when asked

  // The second run finds 0.3.0 already stored: no further package request and no second
  // notification.
  test::run_coroutine(download_update(core, s));
  EXPECT_EQ(current_update_status(*core), UpdateStatus{Ready{"v0.3.0"}});
  EXPECT_EQ(package_requests(), 1u);
  // The status keeps the offered "v0.3.0", while the notification gets the version without its v.
  EXPECT_EQ(notified, std::vector<std::string>{"0.3.0"});

  // The person installs it (tray, notification): once, then the slot is empty.
  install_update_and_restart(core, s);
  // The first call took the update out of the slot, so this one finds nothing to install and must
  // not restart or save the window again.
  install_update_and_restart(core, s);
  EXPECT_EQ(test::read_file(program), package);
  EXPECT_EQ(restarts.load(), 1);
  EXPECT_EQ(window_saves.load(), 1);
  EXPECT_EQ(core->ready_update.snapshot(), std::nullopt);
}

TEST_F(SelfUpdateTest, RequiredUpdateInstallsTheStoredOneWithoutADownload) {
  offer("0.3.0");
  auto s = self();
  test::run_coroutine(download_update(core, s));
  ASSERT_EQ(package_requests(), 1u);
  const auto before = server.requests().size();

  require("0.3.0");
  test::run_coroutine(fetch_required_update(core, s));
  // The stored 0.3.0 meets the minimum of 0.3.0, so not even the manifest is requested.
  EXPECT_EQ(server.requests().size(), before);
  EXPECT_EQ(phase(), RequiredPhase{Installing{"0.3.0"}});
  EXPECT_EQ(test::read_file(program), package);
  EXPECT_EQ(restarts.load(), 1);
}

TEST_F(SelfUpdateTest, StoredUpdateBelowTheMinimumIsDroppedAndTheOfferFetched) {
  offer("0.3.0");
  auto s = self();
  test::run_coroutine(download_update(core, s));
  offer("0.4.0");
  require("0.4.0");
  test::run_coroutine(fetch_required_update(core, s));
  EXPECT_EQ(phase(), RequiredPhase{Installing{"0.4.0"}});
  // Both offers serve the same bytes, so the request count is what shows that the stored 0.3.0 was
  // not reused for 0.4.0.
  EXPECT_EQ(package_requests(), 2u);
  EXPECT_EQ(restarts.load(), 1);
}

TEST_F(SelfUpdateTest, RequiredDownloadFailuresReplaceNothing) {
  TempFolder other_keys;
  test::MinisignKey other(other_keys.path());
  test::write_file(other_keys.path() / "package", package);
  std::string tampered_bytes = package;
  // Flips the lowest bit of one byte, turning an 'n' into an 'o'. The server still sends the
  // unchanged package, so it is the signature that belongs to other bytes.
  tampered_bytes[1000] ^= 1;
  test::write_file(other_keys.path() / "tampered", tampered_bytes);
  const auto sign = [&](const test::MinisignKey& key, const std::filesystem::path& file, std::string comment) {
    return key.sign(file, comment);
  };
  struct Case {
    const char* name;
    std::string signature;
    std::string url;
    std::uint64_t cap;
    std::string message;
  };
  const std::string pkg = server.base_url() + "/pkg";
  // Each case spoils one thing and leaves the rest valid, so the message shows which check refused
  // it. In the third, the signature is genuine but its signed comment names 0.2.9 while the
  // manifest offers 0.3.0; accepting it would let an old package pass as a new one.
  const std::vector<Case> cases = {
      {"tampered byte", sign(signer, other_keys.path() / "tampered", "version:0.3.0"), pkg, cap,
       std::string(updater::kBadSignature)},
      {"wrong key id", sign(other, other_keys.path() / "package", "version:0.3.0"), pkg, cap,
       std::string(updater::kWrongKey)},
      {"wrong signed version", sign(signer, keys.path() / "package", "version:0.2.9"), pkg, cap,
       "the update signature is for version 0.2.9, not 0.3.0"},
      {"http", sign(signer, keys.path() / "package", "version:0.3.0"),
       "http://127.0.0.1:" + std::to_string(server.port()) + "/pkg", cap, std::string(updater::kNotHttps)},
      {"oversized", sign(signer, keys.path() / "package", "version:0.3.0"), pkg, 4096,
       "the update package is larger than 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh core keeps the status and slot of one case from reaching the next.
    core = make_update_core("0.2.2", true);
    cap = c.cap;
    offer("0.3.0", c.signature, c.url);
    require("0.3.0");
    test::run_coroutine(fetch_required_update(core, self()));
    EXPECT_EQ(phase(), RequiredPhase{Failed{c.message}});
    EXPECT_EQ(test::read_file(program), "old program");
    EXPECT_EQ(restarts.load(), 0);
    EXPECT_FALSE(pending_update_version(*core));
    // One entry, the program itself: a refused download must leave no partial file beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path()), {}), 1);
  }
}

TEST_F(SelfUpdateTest, OffersThatAreNoUpgradeAreRefusedBeforeAnyDownload) {
  auto s = self();
  // Build metadata does not count in version order, so 0.2.2+build7 equals the running 0.2.2 and
  // is no upgrade; 0.2.1 is a downgrade.
  for (const std::string version : {"0.2.2+build7", "0.2.1"}) {
    offer(version);
    test::run_coroutine(download_update(core, s));
    EXPECT_EQ(current_update_status(*core),
              UpdateStatus{Failed{"refusing non-upgrade " + version + " over installed 0.2.2"}});
  }
  offer("0.3.0");
  // 0.3.0 is newer than 0.2.2 but would still be blocked under a minimum of 0.4.0, so fetching it
  // would not help.
  require("0.4.0");
  test::run_coroutine(fetch_required_update(core, s));
  EXPECT_EQ(phase(), RequiredPhase{Failed{"offered update 0.3.0 is still below required minimum 0.4.0"}});
  // Covers all three offers: each was refused from the manifest alone.
  EXPECT_EQ(package_requests(), 0u);
}

TEST_F(SelfUpdateTest, NoReleaseWhileRequiredIsAFailedPhase) {
  server.set(kManifestPath, Reply{404, ""});
  require(std::nullopt);
  test::run_coroutine(fetch_required_update(core, self()));
  // While the program is blocked, the absence of a release has to reach the page as a failure, or
  // the person would keep seeing a check in progress.
  EXPECT_EQ(phase(), RequiredPhase{Failed{std::string(kNoNewerRelease)}});
  EXPECT_GE(pages.load(), 2);
}

TEST_F(SelfUpdateTest, FailedInstallWhileUsableLeavesFailedAndNoTrayItem) {
  offer("0.3.0");
  auto s = self();
  test::run_coroutine(download_update(core, s));
  // The program's folder goes away before the install.
  std::filesystem::remove(program);
  // Only the program file has been removed; its folder is still there. The install then has no
  // program to replace.
  install_update_and_restart(core, s);
  ASSERT_TRUE(std::holds_alternative<Failed>(current_update_status(*core)));
  EXPECT_EQ(core->ready_update.snapshot(), std::nullopt);
  // The slot is emptied even though the install failed, so the tray does not offer the same update
  // again.
  EXPECT_FALSE(pending_update_version(*core));
  EXPECT_EQ(restarts.load(), 0);
}

TEST_F(SelfUpdateTest, ExitInstallsThePendingUpdateWithoutRestart) {
  offer("0.3.0");
  auto s = self();
  // With an empty slot the call reports false and installs nothing.
  EXPECT_FALSE(install_pending_update(*core, *s));
  test::run_coroutine(download_update(core, s));
  EXPECT_TRUE(install_pending_update(*core, *s));
  EXPECT_EQ(test::read_file(program), package);
  // Unlike install_update_and_restart, this path leaves the program closed after the replacement.
  EXPECT_EQ(restarts.load(), 0);
}

// A scripted updater for the page throttle: chunks of given sizes, the clock
// moved between them.
class ChunkedUpdater final : public updater::Updater {
 public:
  ChunkedUpdater(std::vector<std::pair<std::uint64_t, rt::Duration>> chunks, std::optional<std::uint64_t> total,
                 rt::ManualClock& clock)
      : chunks_(std::move(chunks)), total_(total), clock_(clock) {}
  boost::asio::awaitable<Result<std::optional<updater::Release>>> check() override {
    co_return std::optional<updater::Release>(updater::Release{"0.3.0", "https://x/pkg", "sig"});
  }
  boost::asio::awaitable<Result<std::unique_ptr<updater::StagedPackage>>> download(const updater::Release&,
                                                                                 updater::ChunkHook hook) override {
    for (auto [size, wait] : chunks_) {
      // The clock moves before the hook is called, so each chunk's wait counts toward the reload
      // decision made for that same chunk.
      clock_.advance(wait);
      hook(size, total_);
    }
    // Ending in an error keeps the run away from verify and install, and gives the Failed phase
    // that the test counts as one page.
    co_return fail(EngineErrorKind::Unavailable, "stop");
  }
  Result<void> verify(const updater::Release&, const updater::StagedPackage&) override { return {}; }
  Result<void> install(const updater::Release&, updater::StagedPackage&) override { return {}; }

 private:
  std::vector<std::pair<std::uint64_t, rt::Duration>> chunks_;
  std::optional<std::uint64_t> total_;
  // Held by reference, so the clock has to outlive the updater; it is the same clock the throttle
  // reads.
  rt::ManualClock& clock_;
};

TEST(RequiredDownloadPage, ReloadsOnFourPercentOrAfter400Milliseconds) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::optional<std::uint64_t> total;
    std::vector<std::pair<std::uint64_t, rt::Duration>> chunks;
    int reloads;
  };
  // In the first case 6 % reloads, 9 % is only 3 more, and 12 % reloads again, with just 4 ms gone
  // in total. In the second the chunks arrive at 100, 399, 400, 799 and 800 ms: 400 reloads, 799
  // is 399 later and does not, 800 does.
  const std::vector<Case> cases = {
      // 3 % each: the second chunk makes 6 %, the fourth 12 %.
      {"percent", 100, {{3, 1ms}, {3, 1ms}, {3, 1ms}, {3, 1ms}}, 2},
      // No length announced: only time counts.
      {"no total", std::nullopt, {{10, 100ms}, {10, 299ms}, {10, 1ms}, {10, 399ms}, {10, 1ms}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::ManualClock clock;
    auto core = make_update_core("0.2.2", true);
    // The download phases live inside the Required status, so it has to be set before the fetch.
    set_update_status(*core, event::Required{"https://d/desktop/", std::nullopt, true});
    std::atomic<int> pages{0};
    auto self = std::make_shared<SelfUpdate>();
    // Without this the throttle would not follow the manual clock, and the millisecond steps above
    // would have no effect.
    self->clock = &clock;
    self->make_updater = [&]() -> Result<std::unique_ptr<updater::Updater>> {
      return std::make_unique<ChunkedUpdater>(c.chunks, c.total, clock);
    };
    self->show_update_required_page = [&] { ++pages; };
    test::run_coroutine(fetch_required_update(core, self));
    // Checking, Found and Failed each show the page once besides the reloads.
    EXPECT_EQ(pages.load() - 3, c.reloads);
  }
}

}  // namespace
}  // namespace orv::update
