// Our updater service: looks for a release at the manifest endpoint, streams
// its package into a private file beside the program it will replace,
// checks the package's minisign signature, and installs it by renaming the
// file over the running program. A restart (install.hpp) then executes the
// new file in this same process.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "local-providers/core/error.hpp"
#include "local-providers/http/client.hpp"
#include "platform/updater/manifest.hpp"
#include "platform/updater/minisign.hpp"

namespace orv::updater {

struct UpdaterConfig {
  // The manifest address, "{{target}}" and "{{arch}}" not yet filled in.
  std::string endpoint;
  // The release signer's minisign public key (the file, or its base64).
  std::string public_key;
  // The running version; a release is offered when its version differs.
  std::string running_version;
  // The program file a release replaces.
  std::filesystem::path target;
  std::string platform_key = std::string(kTarget) + "-" + std::string(kArch);
  std::uint64_t max_package_bytes = std::uint64_t{512} << 20;
  std::size_t max_manifest_bytes = std::size_t{64} << 10;
  std::chrono::milliseconds check_timeout{30'000};
  std::chrono::milliseconds connect_timeout{10'000};
  std::string user_agent;
  ProxyRoute route = ProxyRoute::System;
  // A CA bundle in place of the system's (tests).
  std::optional<std::string> ca_file;
};

// A downloaded package in its own 0600 file beside the target, hashed as it
// arrived. The file is removed when the object goes, unless it was installed.
class StagedPackage {
 public:
  StagedPackage(std::filesystem::path path, int fd, Prehash prehash, std::uint64_t size);
  ~StagedPackage();
  StagedPackage(const StagedPackage&) = delete;
  StagedPackage& operator=(const StagedPackage&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  const Prehash& prehash() const noexcept { return prehash_; }
  std::uint64_t size() const noexcept { return size_; }
  int fd() const noexcept { return fd_; }
  // The file now lives at the target: nothing is removed.
  void installed() noexcept { installed_ = true; }
  // The whole package has arrived with this hash and length.
  void complete(const Prehash& prehash, std::uint64_t size) noexcept {
    prehash_ = prehash;
    size_ = size;
  }

 private:
  std::filesystem::path path_;
  int fd_;
  Prehash prehash_;
  std::uint64_t size_;
  bool installed_ = false;
};

// One downloaded chunk of `chunk` bytes; `total` is the announced length.
using ChunkHook = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  virtual ~Updater() = default;
  // None when the manifest's version equals the running one.
  virtual boost::asio::awaitable<Result<std::optional<Release>>> check() = 0;
  virtual boost::asio::awaitable<Result<std::unique_ptr<StagedPackage>>> download(const Release& release,
                                                                                ChunkHook on_chunk) = 0;
  // The signature, its key, its trusted comment and the version it states.
  virtual Result<void> verify(const Release& release, const StagedPackage& package) = 0;
  // Renames the package over the target, flushed to disk first.
  virtual Result<void> install(const Release& release, StagedPackage& package) = 0;
};

// The real updater; fails when the public key cannot be read.
Result<std::unique_ptr<Updater>> make_updater(UpdaterConfig config);

inline constexpr std::string_view kNotHttps = "the update package address must use https";

}  // namespace orv::updater
