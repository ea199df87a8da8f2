/*
 * Runs build_engine against a throwaway home folder and an in-memory key store, then inspects the
 * engine setup it returns. Each test alters one ingredient first (a configuration file, a saved
 * secret, a start input or the temporary folder), since build_engine takes these in during the
 * call. The cases separate three outcomes: a complete setup, a setup that succeeds but carries a
 * degraded part such as a proxy error or an unavailable sandbox, and an outright error. The
 * fixture's runtime and store are shared by every build within one test.
 */
#include "app/setup/engine_setup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "local-providers/engine/catalogue.hpp"
#include "local-providers/engine/key_store_memory.hpp"
#include "local-providers/engine/proxy.hpp"
#include "local-providers/runtime/runtime.hpp"

namespace orv::setup {
namespace {

namespace fs = std::filesystem;

class EngineSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/orv-setup-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // The folder must exist before write() is used, because an ofstream creates a file but not its
    // parent folders.
    fs::create_directories(root_ / "home" / ".config" / "ai.orvesta.desktop");
    inputs_.home = (root_ / "home").string();
    inputs_.environment = {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
    inputs_.sandbox = host::SandboxKind::app_container("/usr/bin/orvesta-desktop");
    inputs_.temp_folder = root_ / "tmp";
    inputs_.version = "0.2.2";
    store_ = std::make_shared<MemoryKeyStore>();
  }
  void TearDown() override {
    // The runtime stops before the tree is deleted, so its work does not run on against folders
    // that are disappearing.
    runtime_.shutdown();
    fs::remove_all(root_);
  }
  void write(const fs::path& relative, std::string_view text) {
    std::ofstream(root_ / "home" / ".config" / "ai.orvesta.desktop" / relative) << text;
  }
  std::vector<std::string> provider_ids(const EngineSetup& setup) {
    std::vector<std::string> ids;
    for (const auto& entry : *setup.engine.catalogue->snapshot()) ids.push_back(entry.id);
    return ids;
  }

  // Parent of the home and the temporary folder, so one remove_all clears everything a test made.
  fs::path root_;
  // Inputs of a start that succeeds; a test changes only the part it is about.
  StartInputs inputs_;
  std::shared_ptr<MemoryKeyStore> store_;
  rt::Runtime runtime_;
};

TEST_F(EngineSetupTest, BuildsTheEngineFromTheFiles) {
  write("desktop-providers.json",
        R"({"acp_agents":[{"id":"my-agent","title":"My agent","command":"/opt/agent/bin/agent","args":[]}]})");
  // The address carries a user and password on purpose: the display form below must lose them,
  // while the host's form must keep them.
  ASSERT_TRUE(store_->key_store_save("network:proxy", SecretString("http://user:pw@127.0.0.1:3128")));
  auto setup = build_engine(inputs_, runtime_, store_);
  ASSERT_TRUE(setup) << setup.error();
  EXPECT_EQ(setup->config_folder, root_ / "home" / ".config" / "ai.orvesta.desktop");
  EXPECT_EQ(setup->user_agent, "Orvesta-Desktop/0.2.2 Linux");
  const auto ids = provider_ids(*setup);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "acp:custom:my-agent"), ids.end());
  EXPECT_EQ(setup->host->home, fs::canonical(root_ / "home"));
  EXPECT_EQ(setup->host->scratch_root, root_ / "tmp" / "orvesta-desktop-turns");
  EXPECT_TRUE(fs::is_directory(root_ / "tmp"));  // checked, and made 0700 when missing
  // The colon at the end of the prefix shows that the inherited PATH comes first and that further
  // folders follow it.
  EXPECT_TRUE(setup->host->search_path.starts_with("/usr/bin:/bin:"));
  EXPECT_EQ(setup->host->inherited_env, inputs_.environment);
  auto proxy = read_proxy_setting(*setup->engine.proxy);
  // Two layers are tested: the outer one says whether reading worked, the inner one whether a
  // proxy is set at all.
  ASSERT_TRUE(proxy && *proxy);
  EXPECT_EQ((*proxy)->display_url, "http://127.0.0.1:3128");
  auto through_host = setup->host->proxy();
  ASSERT_TRUE(through_host && *through_host);
  EXPECT_EQ(**through_host, "http://user:pw@127.0.0.1:3128");
  EXPECT_EQ(setup->engine.turn_counter->load(), 1u);
  bool listed = false;
  // The host has its own program list, so finding the agent in the engine's catalogue above does
  // not prove it is here too.
  for (const auto& program : setup->host->catalogue()) listed = listed || program.id == "acp:custom:my-agent";
  EXPECT_TRUE(listed);
}

TEST_F(EngineSetupTest, UnusableFilesAreDroppedSilently) {
  // Valid JSON that breaks a rule (a relative program path) drops the whole file.
  write("desktop-providers.json",
        R"({"binaries":{"claude":"bin/claude"},"acp_agents":[{"id":"a","title":"A","command":"/x","args":[]}]})");
  write("preferences.json", "{not json");
  ASSERT_TRUE(store_->key_store_save("network:proxy", SecretString("ftp://nowhere")));
  auto setup = build_engine(inputs_, runtime_, store_);
  ASSERT_TRUE(setup) << setup.error();
  EXPECT_EQ(setup->settings, Settings{});
  const auto ids = provider_ids(*setup);
  EXPECT_EQ(std::find(ids.begin(), ids.end(), "acp:custom:a"), ids.end());
  auto proxy = read_proxy_setting(*setup->engine.proxy);
  // Unlike the two files, a bad proxy leaves a trace: the build succeeds, and the error comes out
  // when the setting is read.
  ASSERT_FALSE(proxy);
  EXPECT_EQ(proxy.error().message, "the saved proxy setting is invalid");
}

TEST_F(EngineSetupTest, FatalSteps) {
  struct Row {
    const char* name;
    std::function<void(StartInputs&)> change;
    EngineError want;
  };
  // The relative home row also sets xdg_config_home, so a configuration folder can still be found
  // and the start gets as far as the check on the home itself.
  const std::vector<Row> rows = {
      {"no home", [](StartInputs& i) { i.home.reset(); },
       {EngineErrorKind::Unavailable, ""}},  // no configuration folder either
      {"relative home", [](StartInputs& i) { i.home = "home"; i.xdg_config_home = "/tmp/orv-setup-config"; },
       {EngineErrorKind::Sandbox, "the home directory is unknown"}},
      {"own executable unknown",
       [](StartInputs& i) { i.sandbox = std::unexpected(new_engine_error(EngineErrorKind::Sandbox, "x")); },
       {EngineErrorKind::Sandbox, "the app's own executable is unknown"}},
  };
  for (const auto& row : rows) {
    // A fresh copy for each row keeps one row's damage out of the next.
    StartInputs inputs = inputs_;
    row.change(inputs);
    auto setup = build_engine(inputs, runtime_, store_);
    ASSERT_FALSE(setup) << row.name;
    EXPECT_EQ(setup.error().kind, row.want.kind) << row.name;
    // An empty wanted message means that only the error kind is compared.
    if (!row.want.message.empty()) {
      EXPECT_EQ(setup.error().message, row.want.message) << row.name;
    }
  }
}

// The per-user temporary folder holds every scratch folder a sandbox gets
// writable: made 0700 at set-up, and when it is unsafe (a link, or another
// user's) nothing runs confined.
TEST_F(EngineSetupTest, TheTemporaryFolderIsCheckedBeforeAnythingRunsConfined) {
  auto setup = build_engine(inputs_, runtime_, store_);
  ASSERT_TRUE(setup) << setup.error();
  struct stat st{};
  // lstat does not follow a final link, so a link to a folder would fail the directory check
  // below.
  ASSERT_EQ(::lstat(inputs_.temp_folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700U);
  EXPECT_EQ(setup->host->sandbox, host::SandboxKind::app_container("/usr/bin/orvesta-desktop"));

  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  const Case cases[] = {
      {"a link to another folder",
       [this](const fs::path& p) {
         // The target is a real folder of the same user, which leaves the link itself as the only
         // reason for refusal.
         fs::create_directories(root_ / "elsewhere");
         fs::create_symlink(root_ / "elsewhere", p);
       }},
      {"another user's folder",
       [](const fs::path& p) {
         fs::create_directories(p);
         // Giving a folder away needs privilege on Linux, so this case fails when the test runs as
         // an ordinary user.
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       }},
  };
  for (const Case& c : cases) {
    StartInputs inputs = inputs_;
    // The loop variable is a reference into the array, so the pointer difference is the index:
    // planted-0, then planted-1.
    inputs.temp_folder = root_ / (std::string("planted-") + std::to_string(&c - cases));
    c.plant(inputs.temp_folder);
    auto planted = build_engine(inputs, runtime_, store_);
    ASSERT_TRUE(planted) << c.name;
    // The inputs still ask for the app container; the build succeeds but replaces that choice.
    EXPECT_EQ(planted->host->sandbox.kind, host::SandboxKind::Kind::Unavailable) << c.name;
  }
}

// The probe's network refusal reaches the host that confined starts read.
TEST_F(EngineSetupTest, TheProbesNetworkRefusalReachesTheHost) {
  inputs_.network_refusal = "the network of a confined program cannot be isolated on this machine: x";
  auto setup = build_engine(inputs_, runtime_, store_);
  ASSERT_TRUE(setup) << setup.error();
  EXPECT_EQ(setup->host->network_refusal, inputs_.network_refusal);
}

TEST_F(EngineSetupTest, ACredentialStoreFailureIsKeptInTheProxySlot) {
  // The failure is planted before the build, and its message must come back unchanged instead of
  // turning into "no proxy".
  store_->fail(MemoryKeyStore::Operation::Read, new_engine_error(EngineErrorKind::Unavailable, "the keyring is locked"));
  auto setup = build_engine(inputs_, runtime_, store_);
  ASSERT_TRUE(setup) << setup.error();
  auto proxy = read_proxy_setting(*setup->engine.proxy);
  ASSERT_FALSE(proxy);
  EXPECT_EQ(proxy.error().message, "the keyring is locked");
}

}  // namespace
}  // namespace orv::setup
