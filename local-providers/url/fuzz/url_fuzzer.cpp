// Fuzzes the URL parser. The input is "base\ninput" (or only an input): the
// parser must not fail on any bytes, and whatever it accepts must serialise
// to a text that parses back to the same URL.
#include "local-providers/url/url.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view input = text;
  std::optional<orv::url::Url> base;
  if (const auto newline = text.find('\n'); newline != std::string_view::npos) {
    auto parsed = orv::url::parse(text.substr(0, newline));
    if (parsed) base = std::move(*parsed);
    input = text.substr(newline + 1);
  }
  const auto url = orv::url::parse(input, base ? &*base : nullptr);
  if (!url) return 0;
  const std::string href = url->href();
  const auto again = orv::url::parse(href);
  if (!again || again->href() != href || *again != *url) std::abort();
  (void)url->origin();
  return 0;
}
