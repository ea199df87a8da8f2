// Feeds arbitrary text to the strict decoders. Both are canonical: a text they
// accept is exactly what the encoder writes for the decoded bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "local-providers/core/base64.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto bytes = orv::base64url_decode(text);
  const auto secret = orv::base64url_decode_secret(text);
  check(bytes.has_value() == secret.has_value());
  if (bytes) {
    check(orv::base64url_encode(*bytes) == text);
    check(secret->equals(*bytes));
  }
  if (const auto standard = orv::base64_decode(text)) check(orv::base64_encode(*standard) == text);
  return 0;
}
