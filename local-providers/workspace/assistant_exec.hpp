// One shell command of the service's assistant in an open folder: checked,
// given a scratch folder of its own and a cleaned environment, run through
// this executable's sandbox (write access on the folder and the scratch
// folder only, no network) as `/bin/sh -c COMMAND`, with its output captured
// under caps and its whole process tree ended at its time limit. Asking the
// person lies above this module: nothing here starts before `run` is called.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "local-providers/core/error.hpp"
#include "local-providers/host/provider_host.hpp"
#include "local-providers/process/fd.hpp"
#include "local-providers/process/scratch.hpp"

namespace orv::workspace {

inline constexpr std::size_t kMaxCommandBytes = 1500;
inline constexpr std::uint64_t kDefaultCommandTimeout = 30;
inline constexpr std::uint64_t kMaxCommandTimeout = 120;
// What runs the command, inside the sandbox's view of the system.
inline constexpr std::string_view kCommandShell = "/bin/sh";

inline constexpr std::string_view kCommandEmptyOrLong = "the command is empty or too long";
inline constexpr std::string_view kCommandTimeoutRange = "timeout_seconds must be 1 to 120";
inline constexpr std::string_view kNoCommandSandbox = "this system has no sandbox for the assistant's commands";
inline constexpr std::string_view kCommandNotStarted = "the command could not be started in the sandbox";
inline constexpr std::string_view kCommandEndUnread = "the command's end could not be read";
inline constexpr std::string_view kCommandStopped = "the command was stopped";
inline constexpr std::string_view kPrivateKeyNotice = "[the output holds a private key and is not shown]";

struct CommandLimits {
  std::size_t stdout_cap = 65536;
  std::size_t stderr_cap = 16384;
  std::size_t read_size = 8192;
  // After the command ended: how long its output may still take to close.
  std::chrono::milliseconds pump_wait = std::chrono::seconds(2);
  // After the command was killed: how long it may take to end.
  std::chrono::milliseconds kill_wait = std::chrono::seconds(2);
};

// Where commands run and what they inherit.
struct CommandSite {
  host::SandboxKind sandbox;  // AppContainer: the executable that confines
  std::filesystem::path scratch_root;
  host::EnvPairs environment;  // the application's own, in its order
  CommandLimits limits;
};

// The effective time limit in seconds, or invalid_request: the command must
// hold something besides white space and be at most 1500 bytes as given; the
// limit is 30 when absent, else 1 to 120.
Result<std::uint64_t> check_command_input(std::string_view command, std::optional<std::uint64_t> timeout_seconds);

// The command's environment: the passable variables of `app`, TMPDIR, TMP
// and TEMP on the scratch folder, NO_COLOR=1, GIT_CONFIG_GLOBAL=/dev/null,
// and no proxy or agent-home variable in any letter case.
host::EnvPairs command_environment(const host::EnvPairs& app, const std::filesystem::path& scratch);

struct CommandOutcome {
  std::optional<std::int32_t> exit_code;  // none when stopped at its time limit
  std::string stdout_text;
  std::string stderr_text;
  bool truncated = false;
  bool timed_out = false;
};

// Ends a running command from another thread (the call that owns it was
// dropped): its process tree is killed and `run` answers kCommandStopped.
class CommandStop {
 public:
  CommandStop();
  void stop() noexcept;
  int fd() const noexcept { return fd_.get(); }

 private:
  process::UniqueFd fd_;
};

// A checked command with its scratch folder and its sandbox launch built;
// nothing of it runs yet. Dropping it removes the scratch folder.
class PreparedCommand {
 public:
  PreparedCommand(PreparedCommand&&) noexcept = default;
  PreparedCommand& operator=(PreparedCommand&&) noexcept = default;

  const std::string& command() const noexcept { return command_; }  // as given, as it runs
  std::uint64_t timeout_seconds() const noexcept { return timeout_; }
  const std::filesystem::path& folder() const noexcept { return folder_; }  // canonical
  const std::filesystem::path& scratch() const noexcept { return scratch_.path(); }

  // Starts the command, waits for its end or its limit and collects its
  // output; `stop` (optional) ends it early. A command that runs and fails
  // is no error: its code and output are the outcome. Once only.
  Result<CommandOutcome> run(const CommandStop* stop = nullptr) &&;

 private:
  friend Result<PreparedCommand> prepare_command(const CommandSite& site, const std::filesystem::path& folder,
                                                 const std::filesystem::path& home, std::string_view command,
                                                 std::optional<std::uint64_t> timeout_seconds);
  PreparedCommand(process::ScratchDir scratch) : scratch_(std::move(scratch)) {}

  process::ScratchDir scratch_;
  std::string command_;
  std::uint64_t timeout_ = kDefaultCommandTimeout;
  std::filesystem::path folder_;
  std::filesystem::path launcher_;
  std::string launch_text_;
  host::EnvPairs env_;
  CommandLimits limits_;
};

// Checks the input, the folder (as a terminal's would be, against `home`)
// and the sandbox kind, makes the scratch folder and builds the launch.
Result<PreparedCommand> prepare_command(const CommandSite& site, const std::filesystem::path& folder,
                                        const std::filesystem::path& home, std::string_view command,
                                        std::optional<std::uint64_t> timeout_seconds);

// The exit code of the confined command as this system reports it: the
// launcher's code (the command's, or 1 when the launcher failed), or
// 128 + the signal that ended the launcher.
std::int32_t command_exit_code(bool exited, int code) noexcept;

// The text of one captured stream: the notice when the bytes hold a private
// key, else the bytes as UTF-8 with each invalid sequence replaced.
std::string captured_text(std::string_view bytes);

// Appends the note of a scratch folder kept after the command.
void append_scratch_note(std::string& stderr_text, const std::filesystem::path& kept);

}  // namespace orv::workspace
