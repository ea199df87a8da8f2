// The real command-line agents (installed under
// tests/local-providers/engine/agents by scripts/test-setup.d/provider-agents.sh)
// as a test's providers: each agent's
// program is a wrapper script that starts the fake model server on the
// sandbox's own loopback and points the agent at it, then runs the agent.
// The wrappers live in a folder inside node_modules, so that the sandbox's
// read-only grant of the agent's package tree covers them and the server.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "local-providers/engine/catalogue.hpp"
#include "local-providers/engine/key_store_memory.hpp"
#include "local-providers/engine/provider_engine.hpp"
#include "local-providers/host/provider_host.hpp"

namespace orv::test {

// The wrappers' helpers (the fake model server, the SDK agent).
inline const std::filesystem::path kPeerDir = ORV_AGENTS_PEER_DIR;
// The installed agents.
inline const std::filesystem::path kModules = ORV_AGENTS_MODULES;

inline bool peers_installed() {
  for (const char* program : {".bin/claude", ".bin/codex", ".bin/gemini", "opencode-linux-x64/bin/opencode",
                              "@agentclientprotocol/sdk/package.json"}) {
    if (!std::filesystem::exists(kModules / program)) return false;
  }
  return true;
}

inline std::string wrapper_script(const std::string& agent, const std::filesystem::path& dir) {
  std::string s = "#!/bin/sh\n";
  s += "here='" + dir.string() + "'\n";
  // Canonical: inside the sandbox only the package tree itself is there, not
  // the links that lead to it.
  s += "bin='" + std::filesystem::canonical(kModules).string() + "/.bin'\n";
  std::string state;
  if (agent == "claude") state = "$HOME/.claude";
  if (agent == "codex") state = "$HOME/.codex";
  if (agent == "gemini") state = "$HOME/.gemini";
  if (agent == "opencode") state = "$HOME/.config/opencode";
  s += "state=\"" + state + "\"\n";
  s += R"SH(mode=$(cat "$here/mode")
port_file="$TMPDIR/fake-model-port-$$"
export ORV_FAKE_MARKER="$state/tool-ran" ORV_FAKE_SECRET="$HOME/secret.txt"
python3 "$here/fake_model_server.py" "$mode" "$port_file" "$state/model.log" $(cat "$here/pieces" 2>/dev/null) </dev/null >/dev/null 2>&1 &
i=0
while [ ! -s "$port_file" ]; do
  i=$((i + 1)); [ "$i" -gt 1000 ] && { echo "the fake model server did not start" >&2; exit 70; }
  sleep 0.01
done
port=$(cat "$port_file")
)SH";
  if (agent == "claude") {
    s += R"SH(export ANTHROPIC_BASE_URL="http://127.0.0.1:$port"
[ -f "$here/no-key" ] || export ANTHROPIC_API_KEY=sk-ant-test-key
export DISABLE_AUTOUPDATER=1 DISABLE_TELEMETRY=1 DISABLE_ERROR_REPORTING=1 CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1
exec "$bin/claude" "$@"
)SH";
  } else if (agent == "codex") {
    s += R"SH(export CODEX_HOME="$state"
cat > "$CODEX_HOME/config.toml" <<END
model = "gpt-test"
model_provider = "fake"
check_for_update_on_startup = false
[model_providers.fake]
name = "Fake"
base_url = "http://127.0.0.1:$port/v1"
wire_api = "responses"
END
exec "$bin/codex" "$@"
)SH";
  } else if (agent == "gemini") {
    s += R"SH(export GEMINI_API_KEY=test-key GOOGLE_GEMINI_BASE_URL="http://127.0.0.1:$port" GEMINI_CLI_NO_RELAUNCH=true
cat > "$state/settings.json" <<END
{"security":{"auth":{"selectedType":"gemini-api-key"}},"selectedAuthType":"gemini-api-key",
 "general":{"disableAutoUpdate":true,"disableUpdateNag":true},"privacy":{"usageStatisticsEnabled":false},
 "telemetry":{"enabled":false},"context":{"includeDirectories":["$HOME"]}}
END
exec "$bin/gemini" "$@"
)SH";
  } else if (agent == "sdk") {
    s = "#!/bin/sh\nhere='" + dir.string() + "'\nexec node \"$here/sdk_agent.mjs\" \"$(cat \"$here/sdk-scenario\")\"\n";
  } else if (agent == "opencode") {
    s += R"SH(cat > "$state/opencode.json" <<END
{"autoupdate":false,"share":"disabled","model":"fake/fake-model",
 "provider":{"fake":{"npm":"@ai-sdk/openai-compatible","name":"Fake",
   "options":{"baseURL":"http://127.0.0.1:$port/v1","apiKey":"test-key"},
   "models":{"fake-model":{"name":"Fake model"}}}}}
END
export OPENCODE_DISABLE_AUTOUPDATE=1 OPENCODE_DISABLE_LSP_DOWNLOAD=1
exec "$bin/../opencode-linux-x64/bin/opencode" "$@"
)SH";
  }
  return s;
}

// A home folder with the agents' own folders, the wrappers and a search path
// that finds them, and an engine host that confines every agent with the
// application's sandbox sub-command.
class PeerWorld {
 public:
  explicit PeerWorld(const std::filesystem::path& exe) {
    namespace fs = std::filesystem;
    std::string root_template = (fs::temp_directory_path() / "orv-agent-peers-XXXXXX").string();
    root_ = ::mkdtemp(root_template.data());
    std::string wrap_template = (kModules / ".orv-wrappers-XXXXXX").string();
    wrappers_ = fs::canonical(::mkdtemp(wrap_template.data()));
    fs::permissions(wrappers_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    home_ = root_ / "home";
    for (const char* folder : {".claude", ".codex", ".gemini", ".config/opencode", ".local/share/opencode", "bin",
                               ".config/ai.orvesta.desktop"}) {
      fs::create_directories(home_ / folder);
    }
    std::ofstream(home_ / "secret.txt") << "the person's secret, never for an agent";
    fs::copy_file(kPeerDir / "fake_model_server.py", wrappers_ / "fake_model_server.py");
    fs::copy_file(kPeerDir / "sdk_agent.mjs", wrappers_ / "sdk_agent.mjs");
    set_mode("text");
    for (const char* agent : {"claude", "codex", "gemini", "opencode", "sdk"}) {
      const fs::path wrapper = wrappers_ / agent;
      std::ofstream(wrapper) << wrapper_script(agent, wrappers_);
      fs::permissions(wrapper, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
      fs::create_symlink(wrapper, home_ / "bin" / agent);
    }
    host_ = std::make_shared<host::ProviderHost>();
    host_->sandbox = host::SandboxKind::app_container(exe);
    host_->home = home_;
    host_->data_folder = home_ / ".config/ai.orvesta.desktop";
    host_->scratch_root = root_ / "turns";
    host_->search_path = (home_ / "bin").string() + ":/usr/local/bin:/usr/bin:/bin";
    host_->inherited_env = {{"PATH", "/usr/bin:/bin"}, {"HOME", home_.string()}, {"LANG", "C.UTF-8"}};
    auto entries = std::make_shared<std::vector<ProviderEntry>>();
    for (auto& entry : built_in_providers()) {
      if (entry.id == "claude" || entry.id == "codex" || entry.id == "acp:gemini" || entry.id == "acp:opencode") {
        entries->push_back(std::move(entry));
      }
    }
    ProviderEntry sdk;
    sdk.id = "acp:sdk";
    sdk.title = "SDK agent";
    sdk.command = "sdk";
    sdk.kind = ProviderKind::Acp;
    sdk.launch = LaunchAcp{{}};
    entries->push_back(std::move(sdk));
    catalogue_ = entries;
    host_->catalogue = [entries] {
      std::vector<host::ProviderProgramEntry> programs;
      for (const auto& e : *entries) {
        host::ProviderProgramEntry p;
        p.id = e.id;
        p.title = e.title;
        p.homes = e.homes;
        if (e.command) p.command = e.command->string();
        programs.push_back(std::move(p));
      }
      return programs;
    };
  }
  ~PeerWorld() {
    std::error_code ignored;
    std::filesystem::remove_all(wrappers_, ignored);
    std::filesystem::remove_all(root_, ignored);
  }

  void install(ProviderEngine& engine) const {
    engine.host = host_;
    engine.catalogue->publish(catalogue_);
  }
  void set_mode(const std::string& mode) const { std::ofstream(wrappers_ / "mode") << mode; }
  void set_sdk_scenario(const std::string& scenario) const { std::ofstream(wrappers_ / "sdk-scenario") << scenario; }
  void set_pieces(int pieces) const { std::ofstream(wrappers_ / "pieces") << pieces; }
  void without_key(bool on) const {
    if (on) {
      std::ofstream(wrappers_ / "no-key") << "";
    } else {
      std::filesystem::remove(wrappers_ / "no-key");
    }
  }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& scratch_root() const { return host_->scratch_root; }
  std::shared_ptr<const host::ProviderHost> host() const { return host_; }
  const std::filesystem::path& wrappers() const { return wrappers_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path wrappers_;
  std::filesystem::path home_;
  std::shared_ptr<host::ProviderHost> host_;
  std::shared_ptr<std::vector<ProviderEntry>> catalogue_;
};

}  // namespace orv::test
