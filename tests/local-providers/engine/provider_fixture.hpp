// A provider engine for tests: a real runtime, a credential store in memory,
// a fresh data folder, a search path of the test's own choosing (empty by
// default, so no agent is installed) and short time limits.
#pragma once

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include "local-providers/engine/catalogue.hpp"
#include "local-providers/engine/key_store_memory.hpp"
#include "local-providers/engine/provider_engine.hpp"
#include "local-providers/engine/program_entry.hpp"
#include "local-providers/host/provider_host.hpp"
#include "local-providers/runtime/runtime.hpp"
#include "tests/local-providers/engine/test_folder.hpp"

namespace orv::test {

// A loopback port that nothing listens on (bound, then closed).
inline std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

inline std::string closed_base() { return "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1"; }

// Settings that point the three local model servers at closed ports, so that
// whatever runs on this machine's usual ports never answers a test.
inline Settings quiet_settings() {
  Settings settings;
  for (const char* id : {"local:ollama", "local:lmstudio", "local:mlx"}) settings.local_endpoints[id] = closed_base();
  return settings;
}

class ProviderFixture {
 public:
  explicit ProviderFixture(std::string_view name, Settings settings = quiet_settings()) {
    folder = fresh_test_folder(name);
    data_folder = folder / "ai.orvesta.desktop";
    std::filesystem::create_directories(data_folder);
    std::filesystem::create_directories(folder / "home");
    std::filesystem::create_directories(folder / "bin");
    std::filesystem::create_directories(folder / "tmp");
    engine = make_provider_engine(runtime, store, "1.2.3");
    auto identity = std::make_shared<HttpIdentity>();
    identity->app_version = "1.2.3";
    identity->limits.quick_timeout = std::chrono::milliseconds(1500);
    engine.http = identity;
    engine.settings = std::make_shared<const Settings>(settings);
    engine.data_folder = data_folder;
    set_search_path((folder / "bin").string());
    rebuild();
  }

  // The programs are looked for in `path` only.
  void set_search_path(std::string path) {
    auto made = std::make_shared<host::ProviderHost>();
    made->sandbox = host::SandboxKind::none();
    made->data_folder = data_folder;
    made->scratch_root = folder / "tmp" / "orvesta-desktop-turns";
    made->home = folder / "home";
    made->search_path = std::move(path);
    made->inherited_env = {{"PATH", "/usr/bin:/bin"}, {"HOME", made->home.string()}};
    std::weak_ptr<ProviderCatalogue> catalogue = engine.catalogue;
    made->catalogue = [catalogue] {
      std::vector<host::ProviderProgramEntry> programs;
      if (auto shared = catalogue.lock()) {
        for (const auto& entry : *shared->snapshot()) programs.push_back(program_entry(entry));
      }
      return programs;
    };
    made->proxy = [] { return Result<std::optional<std::string>>(std::optional<std::string>()); };
    host = made;
    engine.host = made;
  }

  // Every agent run goes through the executable's sandbox sub-command.
  void confine(const std::filesystem::path& exe) {
    auto made = std::make_shared<host::ProviderHost>(*host);
    made->sandbox = host::SandboxKind::app_container(exe);
    host = made;
    engine.host = made;
  }

  void rebuild() {
    Preferences preferences;
    {
      std::lock_guard lock(engine.preferences->mutex);
      preferences = engine.preferences->value;
    }
    rebuild_provider_catalogue(*engine.catalogue, *engine.settings, preferences, data_folder);
  }

  // Replaces the catalogue with a list of the test's own.
  void publish(std::vector<ProviderEntry> list) {
    engine.catalogue->publish(std::make_shared<const std::vector<ProviderEntry>>(std::move(list)));
  }

  // Runs one awaitable to its end on the runtime (from the test's thread).
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto handle = runtime.spawn(std::move(task));
    auto result = handle.wait_blocking();
    EXPECT_TRUE(result.has_value());
    return std::move(*result);
  }

  std::uint64_t changes() const { return engine.providers_changed->snapshot(); }

  std::filesystem::path folder;
  std::filesystem::path data_folder;
  rt::Runtime runtime;
  std::shared_ptr<MemoryKeyStore> store = std::make_shared<MemoryKeyStore>();
  std::shared_ptr<host::ProviderHost> host;
  ProviderEngine engine;
};

// An executable script in `folder`.
inline void write_program(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path) << text;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::others_read);
}

}  // namespace orv::test
