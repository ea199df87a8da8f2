// The call executor on a real runtime with a folder granted with approval and
// the person's answers given by a scripted dialog.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "app/workspace/agent/call.hpp"
#include "app/workspace/agent/prompt.hpp"
#include "local-providers/runtime/runtime.hpp"
#include "local-providers/workspace/paths.hpp"
#include "platform/dialogs/scripted_dialogs.hpp"

namespace orv::workspace {

class CallFixture : public ::testing::Test {
 protected:
  // A fresh folder `base` from the mkdtemp pattern `pattern`.
  void make_base(std::string pattern) {
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base = *canonical_path(pattern);
  }
  // Grants `root` (made below `base`) as folder `id`, asking before changes.
  void grant_folder(std::uint32_t id, const std::filesystem::path& root, const std::filesystem::path& home) {
    std::filesystem::create_directories(root);
    auto folder = std::make_shared<OpenFolder>();
    folder->id = id;
    folder->name = root.filename().string();
    folder->root = root;
    folder->picked = folder->root;
    folder->home = home;
    grant.folder = folder;
    grant.mode = GrantMode::Ask;
    grant.revoked = revoked_rx;
  }
  void TearDown() override {
    runtime.shutdown();
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }
  rt::TaskHandle<Result<AgentResult>> start(relay::AgentCall call) {
    return runtime.spawn(run_agent_call(grant, h, std::move(call)));
  }
  Result<AgentResult> run(relay::AgentCall call) {
    auto done = start(std::move(call)).wait_blocking();
    EXPECT_TRUE(done.has_value());
    return done ? std::move(*done) : std::unexpected(command_error(EngineErrorKind::Protocol, "no result"));
  }
  std::filesystem::path folder() const { return grant.folder->root; }

  rt::Runtime runtime;
  std::filesystem::path base;
  std::shared_ptr<dialogs::ScriptedDialogs> fake = std::make_shared<dialogs::ScriptedDialogs>();
  rt::WatchSender<bool> revoked_tx = rt::watch_channel<bool>(false).first;
  RevokedFlag revoked_rx = revoked_tx.subscribe();
  ActiveGrant grant;
  // Asks through `fake`.
  std::shared_ptr<AgentHost> h = [this] {
    auto made = std::make_shared<AgentHost>();
    made->prompt = std::make_shared<DialogPrompt>(fake);
    return made;
  }();
};

}  // namespace orv::workspace
