// One message of a chat turn as the engine receives it: its role and text.
// The relay reads these from its turn request; the engine takes them over.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orv {

enum class ChatRole : std::uint8_t { System = 0, User = 1, Assistant = 2 };

struct ChatMessage {
  ChatRole role = ChatRole::User;
  std::string content;  // UTF-8
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

// "system", "user", "assistant".
constexpr std::string_view chat_role_wire_name(ChatRole role) noexcept {
  switch (role) {
    case ChatRole::System: return "system";
    case ChatRole::User: return "user";
    case ChatRole::Assistant: return "assistant";
  }
  return "user";
}

}  // namespace orv
