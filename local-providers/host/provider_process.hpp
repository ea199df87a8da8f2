// Starting one provider process confined, with piped standard streams, a
// kill-on-close job and the tail of its error stream; and the one-shot run
// that probes use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "local-providers/core/error.hpp"
#include "local-providers/host/provider_host.hpp"
#include "local-providers/process/job.hpp"
#include "local-providers/process/spawn.hpp"

namespace orv::host {

inline constexpr std::size_t kStderrReadBytes = 4096;
inline constexpr std::size_t kStderrTailBytes = 16384;
inline constexpr std::size_t kMaxProviderOutput = 1048576;

// The last bytes of a provider's error stream, filled by its reader thread.
class StderrTail {
 public:
  explicit StderrTail(std::size_t limit = kStderrTailBytes) : limit_(limit) {}
  void append(const char* data, std::size_t size);
  void finish();
  std::string snapshot() const;
  // True once the reader reached the end of the stream (within `bound`).
  bool wait_finished(std::chrono::milliseconds bound) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable finished_cv_;
  std::string bytes_;
  bool finished_ = false;
  std::size_t limit_;
};

// A running provider. Dropping it ends its whole process tree.
class ProviderChild {
 public:
  ProviderChild(ProviderChild&&) noexcept = default;
  ProviderChild& operator=(ProviderChild&&) = delete;
  ~ProviderChild();

  // How long the drop waits for the error stream's end before it stops the
  // reader (a process that escaped the tree may hold the pipe open).
  static constexpr std::chrono::milliseconds kDrainBound{2000};

  process::Child& process() noexcept { return child_; }
  process::UniqueFd& stdin_pipe() noexcept { return child_.stdin_pipe; }
  process::UniqueFd& stdout_pipe() noexcept { return child_.stdout_pipe; }

  // Closes the job: every process in it ends.
  void close_job() noexcept;
  // Kills the process tree now.
  void kill() noexcept;

  // The error stream's last bytes. A provider that has just exited may still
  // have bytes in the pipe that the reader has not taken yet: this waits for
  // the reader's end (at most `bound`) before it copies the tail, so the
  // message that decides a failure is not lost.
  std::string stderr_tail(std::chrono::milliseconds bound = std::chrono::seconds(2)) const;
  const std::shared_ptr<StderrTail>& tail() const noexcept { return tail_; }

 private:
  friend Result<ProviderChild> spawn_provider(const ProviderLaunchSpec& spec, const ProviderHost& host);
  ProviderChild() = default;
  process::Child child_;
  std::optional<process::Job> job_;
  std::shared_ptr<StderrTail> tail_;
  process::UniqueFd reader_stop_;  // an eventfd that ends the reader at once
  std::jthread reader_;
};

// The launcher's command for the spec under the host's sandbox kind (the own
// executable with "--orvesta-sandbox" and the encoded launch when confined).
struct ProviderCommand {
  std::string program;
  std::vector<std::string> args;
};
Result<ProviderCommand> provider_command(const ProviderLaunchSpec& spec, const ProviderHost& host);

// The seatbelt profile of a provider (macOS variant), from its denied and
// writable folders.
Result<std::string> provider_seatbelt_profile(const std::vector<std::filesystem::path>& denied,
                                              const std::vector<std::filesystem::path>& writable);

Result<ProviderChild> spawn_provider(const ProviderLaunchSpec& spec, const ProviderHost& host);

struct TimeLimit {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
};
// The monotonic instant `limit` from now; none when it does not fit (the
// deadline then never comes).
std::optional<std::chrono::steady_clock::time_point> deadline_after(TimeLimit limit);

struct ProviderRun {
  bool success = false;
  std::string output;  // standard output, UTF-8 with U+FFFD for bad bytes
};

struct RunOptions {
  std::size_t max_output = kMaxProviderOutput;
  std::stop_token stop;  // a stop request ends the run and its process tree
};

// Scratch folder, program lookup, environment, confined start, then the whole
// standard output (at most 1 MiB) and the exit, within the time limit.
// Blocks the calling thread: run it on a blocking thread.
Result<ProviderRun> run_provider_command(const ProviderHost& host, const ProviderProgramEntry& entry,
                                         std::vector<std::string> args, TimeLimit limit, RunOptions options = {});

}  // namespace orv::host
