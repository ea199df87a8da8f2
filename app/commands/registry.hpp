// The page commands: one table of the 35 names with the arguments each reads,
// from which the dispatcher, the permissions and the authority are all made.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv::json {
struct Value;
}

namespace orv::commands {

// How an argument is read from the page's argument object.
enum class ArgType : std::uint8_t {
  Bool,          // a JSON boolean
  Text,          // a JSON string
  OptionalText,  // a JSON string, null or absent
  U16,           // a whole number 0 to 65535
  U32,           // a whole number 0 to 4294967295
  Channel,       // a page channel (a `Channel` object of the page API)
  Value,         // any JSON value but null (read further by the command)
  OptionalValue, // any JSON value, null or absent
};

// A further test of a Value argument's form: false makes it an argument
// error like a missing key.
using ArgCheck = bool (*)(const json::Value& value);

struct ArgSpec {
  std::string_view key;
  ArgType type;
  ArgCheck check = nullptr;
};

struct CommandSpec {
  std::string_view name;
  std::span<const ArgSpec> args;  // in reading order
};

inline constexpr std::size_t kCommandCount = 35;
// The names are 12 to 23 bytes long: any other length is unknown at once.
inline constexpr std::size_t kShortestName = 12;
inline constexpr std::size_t kLongestName = 23;

// The 35 commands in registry order.
std::span<const CommandSpec> command_table() noexcept;
// The 35 names in registry order (the page API lists them).
std::vector<std::string> command_names();
// The command of that exact name (byte for byte), or null.
const CommandSpec* find_command(std::string_view name) noexcept;

}  // namespace orv::commands
