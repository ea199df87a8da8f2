// Feeds one input to both relay readers, as a frame and as an opened body,
// and opens it when it reads as a request frame.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "local-providers/relay/client/records.hpp"
#include "local-providers/relay/client/request_opening.hpp"
#include "local-providers/relay/crypto/device_keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orv::relay;
  static const auto keys =
      device_keys_from(std::vector<std::uint8_t>(32, 1), std::vector<std::uint8_t>(32, 2));
  if (!keys) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto frame = read_server_frame(text)) {
    if (const auto* request = frame->request()) {
      if (auto opened = open_request(keys->keys, *request)) (void)read_plaintext(opened->body.span());
    }
  }
  if (auto body = read_plaintext(text)) {
    if (const auto* turn = std::get_if<TurnRequest>(&*body)) {
      for (const auto& message : turn->messages) (void)chat_role_name(message.role);
    }
  }
  return 0;
}
