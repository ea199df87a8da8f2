// A URL's password may be a secret (a proxy's). The global allocation
// functions are replaced so that every block handed back while a check runs
// can be searched for the password before it is freed: no scratch copy, no
// outgrown buffer and no destroyed, copied or moved-from `Url` may give it
// back unwiped.
#include "local-providers/url/url.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace {

std::string_view g_secret;  // searched for while not empty
int g_leaks = 0;

void check_release(void* p) noexcept {
  if (p == nullptr || g_secret.empty()) return;
  const std::size_t size = ::malloc_usable_size(p);
  if (::memmem(p, size, g_secret.data(), g_secret.size()) != nullptr) ++g_leaks;
}

// Counts the blocks released with `secret` in them while `body` runs.
template <class Body>
int leaks_while(std::string_view secret, Body&& body) {
  g_leaks = 0;
  g_secret = secret;
  body();
  g_secret = {};
  return g_leaks;
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  check_release(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  check_release(p);
  std::free(p);
}

namespace {

TEST(UrlWipe, NoReleasedBlockHoldsThePassword) {
  struct Row {
    std::string_view input;
    std::string_view secret;  // as it stands in the parsed URL
  };
  const Row rows[] = {
      {"socks5://proxy-user:LongSecretPassword-0123456789@proxy.example:1080", "LongSecretPassword-0123456789"},
      {"http://LongSecretUserName-0123456789:pw@proxy.example:3128", "LongSecretUserName-0123456789"},
      // Tabs and newlines are removed into a scratch copy first.
      {" https://u:Long\tSecret\nPassword-0123456789@h/ ", "LongSecretPassword-0123456789"},
      // Invalid UTF-8 makes the parser repair its scratch copy.
      {"https://u:LongSecretPassword-0123456789@h/\xFF", "LongSecretPassword-0123456789"},
      // A second "@" shifts the buffer.
      {"http://a@b:LongSecretPassword-0123456789@h/", "LongSecretPassword-0123456789"},
      // A long userinfo that the buffer and the texts grow to hold.
      {"http://u:LongSecretPassword-0123456789LongSecretPassword-0123456789LongSecretPassword-0123456789"
       "LongSecretPassword-0123456789@h/",
       "LongSecretPassword-0123456789"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(leaks_while(row.secret,
                          [&] {
                            auto url = orv::url::parse(row.input);
                            ASSERT_TRUE(url);
                            ASSERT_TRUE(url->username() == row.secret || url->password().starts_with(row.secret));
                            orv::url::Url copy = *url;
                            orv::url::Url moved = std::move(*url);
                            copy = moved;
                          }),
              0)
        << row.input;
  }
}

TEST(UrlWipe, ResolvingAgainstABaseWithCredentialsReleasesNoPassword) {
  constexpr std::string_view secret = "LongSecretPassword-0123456789";
  EXPECT_EQ(leaks_while(secret,
                        [&] {
                          const auto with_base =
                              orv::url::parse("../x?y", "https://u:LongSecretPassword-0123456789@h/a/b");
                          ASSERT_TRUE(with_base);
                          EXPECT_EQ(with_base->password(), secret);
                        }),
            0);
}

}  // namespace
