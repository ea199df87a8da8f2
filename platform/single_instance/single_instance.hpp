// One running instance per user. The first start takes a lock in the user's
// runtime folder and listens on a socket beside it; a later start finds the
// lock taken, hands its arguments and working folder over that socket, and
// ends. The first instance receives each hand-over through its callback.
//
// Files: "$XDG_RUNTIME_DIR/<name>.lock" and "<name>.sock". Without a usable
// XDG_RUNTIME_DIR they live in a per-user folder "<name>-<uid>" under $TMPDIR
// (or /tmp), made 0700 and checked before use. Only peers of the same user are
// heard (SO_PEERCRED).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "local-providers/core/error.hpp"

namespace orv::single_instance {

struct Options {
  std::string name = "ai.orvesta.desktop";
  // The folder of the lock and the socket; default as described above.
  std::optional<std::filesystem::path> folder;
  // How long a later start keeps trying to reach the first one (which may
  // hold the lock but not yet listen) and waits for its answer.
  std::chrono::milliseconds connect_wait{5000};
  std::chrono::milliseconds retry_pause{50};
  // How long the first instance gives one peer to send its hand-over.
  std::chrono::milliseconds io_limit{2000};
  std::size_t max_message = std::size_t{1} << 20;
};

struct Handover {
  std::vector<std::string> args;  // the later start's arguments, program path first
  std::string cwd;
  friend bool operator==(const Handover&, const Handover&) = default;
};

// The first instance: holds the lock while it lives and answers later starts
// on its own thread. Hand-overs that arrive before a callback is set wait for
// it. Destroying the guard stops listening, removes the socket and frees the lock.
class Guard {
 public:
  using Callback = std::function<void(Handover)>;
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Called on the guard's thread for every hand-over, in order of arrival.
  void set_callback(Callback callback);
  const std::filesystem::path& socket_path() const noexcept;

  struct Impl;
  explicit Guard(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// A later start whose arguments the first instance has taken.
struct HandedOver {};

using Claim = std::variant<std::unique_ptr<Guard>, HandedOver>;

// Becomes the first instance, or hands `args` and `cwd` to the running one.
// Fails with `unavailable` when neither works (no usable folder, a running
// instance that does not answer).
Result<Claim> claim(const std::vector<std::string>& args, const std::string& cwd, const Options& options = {});

// The folder used when Options::folder is not given.
Result<std::filesystem::path> default_folder(const std::string& name);

}  // namespace orv::single_instance
