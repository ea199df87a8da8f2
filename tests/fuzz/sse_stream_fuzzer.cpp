// Feeds arbitrary bytes to the event-stream splitter, cut into chunks that the
// first byte chooses, and every payload to the one-pass stream reader.
// However a body is cut, the splitter gives the payloads that splitting the
// whole body at its line feeds gives; every payload is valid UTF-8 without a
// line feed; the bytes it holds are the unfinished line and never exceed its
// bound; and the one-pass reader agrees with the tree reader on every payload.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <source_location>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "local-providers/core/utf8.hpp"
#include "local-providers/openai_compat/stream.hpp"

namespace {

using namespace orv;

// Names the broken property before the fuzzer records the input.
void check(bool condition, std::source_location where = std::source_location::current()) {
  if (condition) return;
  std::fprintf(stderr, "property broken at %s:%u\n", where.file_name(), static_cast<unsigned>(where.line()));
  std::abort();
}

bool same_step(const StreamStep& a, const StreamStep& b) {
  if (a.index() != b.index()) return false;
  if (const auto* delta = std::get_if<StreamDelta>(&a)) return delta->text == std::get<StreamDelta>(b).text;
  if (const auto* error = std::get_if<EngineError>(&a)) return *error == std::get<EngineError>(b);
  return true;
}

// What the splitter must give: every complete line, made valid UTF-8, read as
// a "data:" line.
std::vector<std::string> reference_payloads(std::string_view body) {
  std::vector<std::string> payloads;
  std::size_t from = 0;
  for (std::size_t lf = body.find('\n'); lf != std::string_view::npos; lf = body.find('\n', from)) {
    const std::string line = utf8::lossy(body.substr(from, lf + 1 - from));
    if (auto payload = sse_data_payload(line)) payloads.emplace_back(*payload);
    from = lf + 1;
  }
  return payloads;
}

// Feeds the body in chunks of the sizes that `cuts` gives in turn (1 to 16
// bytes, or the whole rest for a cut of 0). None when the splitter refused.
std::optional<std::vector<std::string>> split(std::string_view body, std::string_view cuts, std::size_t max_line,
                                              std::size_t& held) {
  SseSplitter splitter(max_line);
  std::vector<std::string> payloads;
  std::size_t turn = 0;
  while (!body.empty()) {
    std::size_t size = body.size();
    if (!cuts.empty()) {
      const auto cut = static_cast<unsigned char>(cuts[turn++ % cuts.size()]) % 17;
      if (cut != 0) size = std::min<std::size_t>(cut, body.size());
    }
    auto fed = splitter.feed(body.substr(0, size));
    if (!fed) return std::nullopt;
    check(splitter.buffered() <= max_line);
    for (std::string_view payload : *fed) payloads.emplace_back(payload);
    body.remove_prefix(size);
  }
  held = splitter.buffered();
  return payloads;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut_count = static_cast<unsigned char>(input[0]) % 8;
  if (input.size() < 1 + cut_count) return 0;
  const std::string_view cuts = input.substr(1, cut_count);
  const std::string_view body = input.substr(1 + cut_count);

  const auto expected = reference_payloads(body);
  const std::size_t last_lf = body.rfind('\n');
  const std::size_t unfinished = last_lf == std::string_view::npos ? body.size() : body.size() - last_lf - 1;

  std::size_t held = 0;
  const auto whole = split(body, {}, 1 << 20, held);
  check(whole.has_value());
  check(*whole == expected);
  check(held == unfinished);
  const auto chunked = split(body, cuts, 1 << 20, held);
  check(chunked.has_value() && *chunked == expected);
  check(held == unfinished);
  // A tight bound: a refusal only when some line outgrew it.
  if (const auto tight = split(body, cuts, 24, held)) {
    check(*tight == expected);
  } else {
    bool long_line = false;
    std::size_t from = 0;
    for (;;) {
      const std::size_t lf = body.find('\n', from);
      const std::size_t length = (lf == std::string_view::npos ? body.size() : lf) - from;
      if (length > 24) long_line = true;
      if (lf == std::string_view::npos) break;
      from = lf + 1;
    }
    check(long_line);
  }

  StreamReader reader;  // one per stream: its parser is reused between payloads
  for (const auto& payload : expected) {
    check(utf8::is_valid(payload));
    check(payload.find('\n') == std::string::npos);
    check(same_step(reader.read(payload), read_stream_payload_tree(payload)));
  }
  if (utf8::is_valid(body)) check(same_step(reader.read(body), read_stream_payload_tree(body)));
  return 0;
}
