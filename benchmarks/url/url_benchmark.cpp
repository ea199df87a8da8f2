// Prints how many URLs per second the parser reads, for a few typical
// addresses of this application. Run a release build for real figures:
//   cmake --preset release && cmake --build --preset release --target url_benchmark
//   build/release/benchmarks/url/url_benchmark
#include "local-providers/url/url.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace {

struct Sample {
  const char* name;
  std::string_view input;
  std::string_view base;  // empty: absolute
};

constexpr Sample samples[] = {
    {"typical https URL", "https://chat.example/c/0b1c4d2e-8f3a-4b5c-9d6e-7f8a9b0c1d2e?model=large#end", {}},
    {"loopback model server", "http://127.0.0.1:11434/v1/chat/completions", {}},
    {"proxy with credentials", "socks5://user:secret@proxy.example:1080", {}},
    {"international domain", "https://b\xC3\xBC" "cher.example/\xC3\xA4?q=\xE2\x82\xAC", {}},
    {"relative reference", "../d/./e?x#y", "https://chat.example/a/b/c"},
};

// Parses the sample for about `budget` and returns parses per second, or
// nothing when the sample does not parse.
std::optional<double> measure(const Sample& sample, std::chrono::milliseconds budget, std::size_t& sink) {
  std::optional<orv::url::Url> base;
  if (!sample.base.empty()) {
    auto parsed = orv::url::parse(sample.base);
    if (!parsed) return std::nullopt;
    base = std::move(*parsed);
  }
  if (!orv::url::parse(sample.input, base ? &*base : nullptr)) return std::nullopt;
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  std::size_t count = 0;
  clock::duration elapsed{};
  do {
    for (int i = 0; i < 1000; ++i) {
      const auto url = orv::url::parse(sample.input, base ? &*base : nullptr);
      sink += url ? url->hostname().size() : 1;
    }
    count += 1000;
    elapsed = clock::now() - start;
  } while (elapsed < budget);
  return static_cast<double>(count) / std::chrono::duration<double>(elapsed).count();
}

}  // namespace

int main() {
  std::size_t sink = 0;
  for (const auto& sample : samples) {
    const auto rate = measure(sample, std::chrono::milliseconds(500), sink);
    if (!rate) {
      std::fprintf(stderr, "sample does not parse: %s\n", sample.name);
      return 1;
    }
    std::printf("%-24s %12.0f parses/s  %8.1f ns/parse\n", sample.name, *rate, 1e9 / *rate);
  }
  const auto url = *orv::url::parse(samples[0].input);
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  std::size_t count = 0;
  while (clock::now() - start < std::chrono::milliseconds(500)) {
    for (int i = 0; i < 1000; ++i) sink += url.href().size();
    count += 1000;
  }
  const double seconds = std::chrono::duration<double>(clock::now() - start).count();
  std::printf("%-24s %12.0f hrefs/s\n", "serialising href", static_cast<double>(count) / seconds);
  return sink == 0 ? 1 : 0;
}
