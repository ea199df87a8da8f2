// The parser keeps no state between calls except the UTS 46 converter,
// which every thread shares: parsing from many threads at once must give
// the answers of one thread.
#include "local-providers/url/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(UrlThreads, ParseFromManyThreadsAtOnce) {
  const std::vector<std::string> inputs = {
      "https://b\xC3\xBC" "cher.example/a/../b?q#f", "https://\xE2\x98\x83.net/", "https://fa\xC3\x9F.de/",
      "http://0x7f.1:8080/", "http://[::ffff:1.2.3.4]/", "socks5://u:p@h:1080", "https://a\xE2\x80\x8D" "b/",
      "file:///C|/x/../y", "orvesta://chat/c/1?x",
  };
  std::vector<std::string> expected;
  for (const auto& input : inputs) {
    const auto url = orv::url::parse(input);
    expected.push_back(url ? url->href() : std::string(orv::url::error_text(url.error())));
  }
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < mismatches.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        for (std::size_t i = 0; i < inputs.size(); ++i) {
          const auto url = orv::url::parse(inputs[i]);
          const std::string got = url ? url->href() : std::string(orv::url::error_text(url.error()));
          if (got != expected[i]) ++mismatches[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
