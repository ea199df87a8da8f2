// Launch records: what the application hands the container launcher
// ("--orvesta-sandbox") and what the launcher hands the contained runner
// ("--orvesta-sandbox-run"), as compact JSON in unpadded base64url.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-providers/core/error.hpp"

namespace orv::process {

struct Grant {
  std::string path;    // an absolute folder
  bool write = false;  // true: writable (created first when missing)
  friend bool operator==(const Grant&, const Grant&) = default;
};

struct ContainerLaunch {
  std::string container;
  std::vector<Grant> grants;
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> raw;
  bool console = false;
  bool network = true;
  // A port of the host's 127.0.0.1 forwarded to the same port on the
  // program's own loopback for this launch only (a sign-in's browser
  // callback); needs `network`. None: the launch exposes no host port.
  std::optional<std::uint16_t> loopback_forward;
  friend bool operator==(const ContainerLaunch&, const ContainerLaunch&) = default;
};

struct ContainedRun {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> raw;
  bool console = false;
  friend bool operator==(const ContainedRun&, const ContainedRun&) = default;
};

// The longest encoded record: keeps the whole command line short.
inline constexpr std::size_t kMaxLaunchText = 30000;

// Compact JSON, every field present, keys in declared order; none when a
// text is not valid UTF-8.
std::optional<std::string> container_launch_json(const ContainerLaunch& launch);
std::optional<std::string> contained_run_json(const ContainedRun& run);

// Kind Sandbox "the launch cannot be encoded" or
// "the launch is too long for a command line".
Result<std::string> encode_container_launch(const ContainerLaunch& launch, std::size_t limit = kMaxLaunchText);
Result<std::string> encode_contained_run(const ContainedRun& run, std::size_t limit = kMaxLaunchText);

// Strict readers of the decoded JSON bytes (object or positional array form).
// The error text is for internal use only; it is never shown.
std::expected<ContainerLaunch, std::string> read_container_launch(std::string_view json);
std::expected<ContainedRun, std::string> read_contained_run(std::string_view json);

// Decode the command-line text: unpadded base64url, then the strict reader.
std::expected<ContainerLaunch, std::string> decode_container_launch(std::string_view text);
std::expected<ContainedRun, std::string> decode_contained_run(std::string_view text);

// A path or argument as Unicode text, or kind Sandbox
// "a launch path or argument is not Unicode".
Result<std::string> launch_text(std::string_view value);
inline Result<std::string> launch_text(const std::filesystem::path& value) {
  return launch_text(std::string_view(value.native()));
}

}  // namespace orv::process
