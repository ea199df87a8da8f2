/*
 * Checks the pieces the desktop shell is built from before and while it runs: the context with its
 * configuration, permissions and version, the start values and wake signals of the shell core, the
 * saved window states, the large-stack thread, and the update flags shared with the relay. Each
 * test builds its own objects, so they hold no common state and can run in any order. The
 * window-state tests get a fresh temporary folder each and work on real files in it, both through
 * the save and load calls and by writing raw text. Several expectations compare against build
 * constants rather than literals, so they follow the build's settings.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "app/shell/context.hpp"
#include "app/shell/run_app.hpp"
#include "app/shell/setup_app.hpp"
#include "app/shell/shell_core.hpp"
#include "app/shell/window_state.hpp"
#include "local-providers/core/json.hpp"
#include "orv/app_settings.hpp"

namespace orv::shell {
namespace {

TEST(Context, ConfigurationAndPackage) {
  auto ctx = build_context();
  ASSERT_TRUE(ctx.has_value()) << ctx.error().text();
  EXPECT_EQ(ctx->config.product_name, "Orvesta");
  EXPECT_EQ(ctx->config.identifier, "ai.orvesta.desktop");
  EXPECT_TRUE(ctx->config.windows.empty());
  EXPECT_EQ(ctx->config.capabilities, std::vector<std::string>{"chat-origin"});
  EXPECT_EQ(ctx->config.bundle_icons, (std::vector<std::string>{"icons/icon.icns", "icons/icon.png", "icons/icon.ico"}));
  EXPECT_FALSE(ctx->default_window_icon_rgba.has_value());
  EXPECT_TRUE(ctx->assets.empty());
  EXPECT_EQ(ctx->package.name, "Orvesta");
  EXPECT_EQ(ctx->package.package_name, "orvesta-desktop");
  EXPECT_EQ(ctx->package.description,
            "The Orvesta desktop app for macOS and Windows: Chat's live web app in a system WebView, plus local model suppliers.");
  // The expected version is parsed from the build constant, so a version bump needs no edit here.
  // The ASSERT keeps an unparsable constant from being dereferenced as an empty optional.
  auto version = parse_semver(app_build::kVersion);
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(ctx->package.version, *version);
  // These are exact totals: adding or dropping one permission or grant fails the test until the
  // number is changed on purpose.
  EXPECT_EQ(ctx->permissions.size(), 70u);
  ASSERT_EQ(ctx->capabilities.size(), 1u);
  EXPECT_EQ(ctx->capabilities[0].identifier, "chat-origin");
  EXPECT_EQ(ctx->capabilities[0].remote_urls, std::vector<std::string>{"https://" + std::string(app_build::kChatHost)});
  EXPECT_EQ(ctx->authority.grants().size(), 35u);
}

TEST(Context, PluginSettingsHaveExactlyTheirTwoKeys) {
  auto ctx = build_context();
  ASSERT_TRUE(ctx.has_value());
  // Comparing the whole compact text pins more than the values: an extra key, a missing key or a
  // different key order fails too. The double-braced target and arch parts of the endpoint must
  // come out unexpanded.
  const std::string text = json::write_compact(boost::json::value(ctx->config.plugins));
  const std::string expected = std::string(R"({"deep-link":{"desktop":{"schemes":["orvesta"]}},"updater":{"endpoints":[")") +
                               "https://" + std::string(app_build::kDownloadsHost) + "/desktop/{{target}}-{{arch}}/latest.json" +
                               R"("],"pubkey":")" + std::string(app_build::kUpdaterPubkey) +
                               R"(","requireSignedVersion":true,"windows":{"installMode":"passive"}}})";
  EXPECT_EQ(text, expected);
  EXPECT_EQ(app_build::kUpdaterPubkey.size(), 152u);
}

TEST(Context, Versions) {
  struct Case {
    std::string_view text;
    std::optional<SemVer> version;
  };
  const Case cases[] = {
      {"0.2.2", SemVer{0, 2, 2}}, {"10.0.1", SemVer{10, 0, 1}}, {"0.2", std::nullopt}, {"0.2.2.1", std::nullopt},
      {"01.2.2", std::nullopt},   {"0.2.x", std::nullopt},     {"", std::nullopt},    {"0..2", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = parse_semver(c.text);
    EXPECT_EQ(v.has_value(), c.version.has_value()) << c.text;
    // Both sides are tested so that a mismatch in presence, already reported above, does not
    // dereference an empty optional.
    if (v && c.version) {
      EXPECT_EQ(*v, *c.version) << c.text;
    }
  }
}

TEST(ShellCore, StartValues) {
  auto core = make_shell_core();
  EXPECT_EQ(core->version, app_build::kVersion);
  // The default build carries the placeholder key: it verifies nothing, so it
  // offers no self-update even from a writable folder.
  EXPECT_EQ(core->can_self_update, !app_build::kUpdaterKeyIsPlaceholder && can_self_update());
  if (app_build::kUpdaterKeyIsPlaceholder) {
    EXPECT_FALSE(core->can_self_update);
  }
  EXPECT_FALSE(core->update_required->load());
  // The start status must agree with the flag: Idle where self-update is possible, Unavailable
  // where it is not. Both arms are wrapped in UpdateStatus because the conditional operator needs
  // one common type.
  EXPECT_EQ(update::current_update_status(*core), core->can_self_update ? update::UpdateStatus(update::Idle{})
                                                                        : update::UpdateStatus(update::Unavailable{}));
  EXPECT_FALSE(update::pending_update_version(*core).has_value());
  EXPECT_EQ(core->ready_update.snapshot(), std::nullopt);
  EXPECT_FALSE(core->first_check_done.snapshot());
  EXPECT_EQ(core->update_page_count.load(), 0u);
}

TEST(ShellCore, WakeSignalsKeepOnePermit) {
  auto core = make_shell_core();
  EXPECT_FALSE(core->recheck.try_take());
  core->recheck.notify_one();
  core->recheck.notify_one();
  core->recheck.notify_one();
  EXPECT_TRUE(core->recheck.try_take());
  EXPECT_FALSE(core->recheck.try_take()) << "three raises while nobody waits keep one permit";
  // The two signals are separate: raising recheck three times must leave retry without a permit.
  EXPECT_FALSE(core->retry.try_take());
}

class TempDir : public ::testing::Test {
 protected:
  // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and not
  // a pointer to a literal.
  void SetUp() override {
    char pattern[] = "/tmp/orv-shell-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

using WindowStateFile = TempDir;

TEST_F(WindowStateFile, RoundTripKeepsSizePositionAndMaximisedOnly) {
  // The "cfg" folder does not exist yet, so the save has to create the parent folder itself.
  const auto file = dir / "cfg" / std::string(kWindowStateFile);
  // The negative y must survive the round trip; only sizes are held to a lower bound, as the zero
  // width in the next test shows.
  WindowStates states{{"main", {10, -20, 1200, 700, true}}, {"other", {0, 0, 400, 520, false}}};
  ASSERT_TRUE(save_window_states(file, states).has_value());
  EXPECT_EQ(load_window_states(file), states);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto parsed = json::parse_strict(text);
  ASSERT_TRUE(parsed.has_value());
  const auto* main = parsed->as_object()->at(0).value.as_object();
  ASSERT_NE(main, nullptr);
  std::vector<std::string> keys;
  // Keys are gathered in the order they stand in the file, so the comparison fixes both the set of
  // fields and their order.
  for (const auto& m : *main) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"x", "y", "width", "height", "maximized"}));
  // A save goes through a sibling file ending in ".tmp", which must be gone once the save has
  // succeeded.
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
}

TEST_F(WindowStateFile, BadFilesAndEntriesAreIgnored) {
  const auto file = dir / std::string(kWindowStateFile);
  EXPECT_TRUE(load_window_states(file).empty()) << "missing file";
  struct Case {
    std::string_view text;
    std::size_t entries;
  };
  // Text that is not a JSON object yields no states. Inside an object each entry is judged alone:
  // a zero width, a wrong type, a missing key or an unknown key drops that entry only. In the last
  // case "b" is dropped and "a" stays, giving 1.
  const Case cases[] = {
      {"not json", 0},
      {"[1,2]", 0},
      {R"({"main":{"x":1,"y":2,"width":3,"height":4,"maximized":false}})", 1},
      {R"({"main":{"x":1,"y":2,"width":0,"height":4,"maximized":false}})", 0},
      {R"({"main":{"x":1,"y":2,"width":3,"height":4,"maximized":"no"}})", 0},
      {R"({"main":{"x":1,"y":2,"width":3,"height":4}})", 0},
      {R"({"main":{"x":1,"y":2,"width":3,"height":4,"maximized":false,"fullscreen":true}})", 0},
      {R"({"a":{"x":1,"y":2,"width":3,"height":4,"maximized":false},"b":7})", 1},
  };
  for (const auto& c : cases) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is loaded on the next line.
    std::ofstream(file, std::ios::trunc) << c.text;
    EXPECT_EQ(load_window_states(file).size(), c.entries) << c.text;
  }
}

TEST_F(WindowStateFile, AFailedSaveLeavesTheOldFile) {
  const auto file = dir / std::string(kWindowStateFile);
  WindowStates states{{"main", {1, 2, 3, 4, false}}};
  ASSERT_TRUE(save_window_states(file, states).has_value());
  // A folder where the temporary file must go makes the save fail.
  std::filesystem::create_directory(file.string() + ".tmp");
  WindowStates changed{{"main", {9, 9, 9, 9, true}}};
  auto saved = save_window_states(file, changed);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind, EngineErrorKind::Unavailable);
  // The states from the first save must come back whole, so a failure on the way to the temporary
  // file may not touch the real one.
  EXPECT_EQ(load_window_states(file), states);
}

TEST(StartThread, RunsWithTheAskedStack) {
  std::size_t stack = 0;
  // The body writes to a local captured by reference and the test reads it right after, so
  // run_with_stack must not return before the body has finished.
  ASSERT_TRUE(run_with_stack(kContextThreadStack, [&] {
                pthread_attr_t attr;
                ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
                pthread_attr_getstacksize(&attr, &stack);
                pthread_attr_destroy(&attr);
              }).has_value());
  // A lower bound, since the system may give a thread more stack than was asked for.
  EXPECT_GE(stack, kContextThreadStack);
  EXPECT_EQ(kContextThreadStack, 8u * 1024 * 1024);
}

}  // namespace
}  // namespace orv::shell

// What the relay raises on a 426 is what the update gate sees, and what the
// gate lowers the relay sees lowered; the gate's handles keep the values alive.
TEST(RelayUpdateFlags, GateAndRelayShareTheSameValues) {
  auto shared = std::make_shared<orv::relay::UpdateRequired>();
  orv::relay::RelayCore core;
  core.relay_update_required = shared;
  const orv::update::UpdateFlags gate = orv::shell::share_update_flags(shared);

  // One raise on the relay's side must set both the required and the demanded flag.
  orv::relay::set_update_required(core);
  EXPECT_TRUE(gate.required->snapshot());
  EXPECT_TRUE(gate.demanded->snapshot());

  gate.required->send(false);
  EXPECT_FALSE(orv::relay::update_required(core));

  // A weak pointer adds no owner. Once the test's pointer and the core's are both reset, the value
  // can be alive only through the gate's handles.
  std::weak_ptr<orv::relay::UpdateRequired> watched = shared;
  shared.reset();
  core.relay_update_required.reset();
  EXPECT_FALSE(watched.expired());
  EXPECT_TRUE(gate.demanded->snapshot());
}
