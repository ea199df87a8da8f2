// One terminal: a confined shell on a pseudo-terminal, an output reader that
// turns what the shell prints into events, and an input writer fed through a
// bounded queue so that a page never waits for a shell that does not read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "local-providers/core/error.hpp"
#include "local-providers/process/fd.hpp"
#include "local-providers/process/scratch.hpp"
#include "local-providers/process/spawn.hpp"

namespace orv::terminal {

inline constexpr std::uint16_t kMinRows = 2, kMaxRows = 500, kMinCols = 2, kMaxCols = 1000;
inline constexpr std::size_t kMaxInputBytes = 65536;
inline constexpr std::size_t kOutputChunk = 3072;

struct TerminalSize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
};
bool size_in_range(TerminalSize size) noexcept;

// Receives each event text; a failed send is ignored.
using EventSink = std::function<void(std::string json)>;

// What a terminal needs of its surroundings; tests point these elsewhere.
struct TerminalConfig {
  std::filesystem::path launcher;  // this executable, which confines the shell
  std::filesystem::path home;
  std::filesystem::path shell;       // absolute
  std::filesystem::path scratch_root;  // where each terminal's scratch folder is made
  std::vector<std::pair<std::string, std::string>> environment;  // the application's own
  std::size_t input_capacity = 256;
};

// The configuration of this process: its own executable, $HOME, the person's
// shell, the per-user temporary folder and the process environment.
Result<TerminalConfig> terminal_config_from_process();

// The shell's environment: the given one without ORVESTA_* names, the session
// bus and the runtime folder, then TERM, COLORTERM, TMPDIR, TMP and TEMP.
std::vector<std::pair<std::string, std::string>> terminal_environment(
    const std::vector<std::pair<std::string, std::string>>& base, const std::filesystem::path& scratch);

// {"kind":"output","data":BASE64} and {"kind":"exit"}.
std::string output_event(std::string_view bytes);
std::string exit_event();

class TerminalSession {
 public:
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Starts the shell in `folder` (checked here before anything is made),
  // with `command` run through "-c" when given.
  static Result<std::unique_ptr<TerminalSession>> open(const TerminalConfig& config, const std::filesystem::path& folder,
                                                       TerminalSize size, std::optional<std::string> command,
                                                       EventSink events);

  const std::filesystem::path& folder() const noexcept { return folder_; }
  const std::filesystem::path& scratch_path() const noexcept { return scratch_path_; }

  // Queues the bytes without waiting: "the shell is not reading its input"
  // when the queue is full, "the shell has gone" once the writer stopped.
  Result<void> write(std::string bytes);
  Result<void> resize(TerminalSize size);
  // Ends the shell and waits for it, the threads and the scratch folder; idempotent.
  void close() noexcept;

 private:
  TerminalSession() = default;
  void output_loop(EventSink events);
  void input_loop();

  std::filesystem::path folder_;
  std::filesystem::path scratch_path_;
  std::optional<process::ScratchDir> scratch_;
  process::UniqueFd master_;
  process::UniqueFd stop_;     // an eventfd: ends the input writer
  process::UniqueFd abandon_;  // an eventfd: ends the output reader early
  std::chrono::milliseconds abandon_after_{2000};
  process::Child child_;
  std::thread output_;
  std::thread input_;

  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::string> queue_;
  std::size_t capacity_ = 256;
  bool writer_stopped_ = false;
  bool closing_ = false;
  bool closed_ = false;
  bool output_done_ = false;
};

}  // namespace orv::terminal
