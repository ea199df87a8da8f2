// Watches the release of secret buffers: the global array allocation
// functions are replaced (on malloc and free) so that the bytes of a watched
// buffer can be read at the moment it is handed back, before it is freed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "local-providers/core/base64.hpp"
#include "local-providers/core/secret.hpp"

namespace {

// A test calls watch() on a live buffer, makes its owner let go, then reads g_released and
// g_all_zero, which check_release sets from inside the replaced operator delete[]. These globals
// hold one watch at a time without locking, so results must be read before the next watch() resets
// them.
const void* g_watched = nullptr;
std::size_t g_watched_size = 0;
int g_released = 0;
bool g_all_zero = false;

void check_release(void* p) noexcept {
  if (p == nullptr || p != g_watched) return;
  const auto* bytes = static_cast<const unsigned char*>(p);
  // Starts true, so a watched size of 0 would pass without a byte read.
  g_all_zero = true;
  for (std::size_t i = 0; i < g_watched_size; ++i) g_all_zero = g_all_zero && bytes[i] == 0;
  ++g_released;
  // Ends the watch, since malloc may hand the same address out again and a later release would be
  // counted too.
  g_watched = nullptr;
}

void watch(const void* p, std::size_t size) {
  g_watched = p;
  g_watched_size = size;
  g_released = 0;
  g_all_zero = false;
}

}  // namespace

void* operator new[](std::size_t size) {
  // malloc(0) may return null, which would be mistaken for exhausted memory.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete[](void* p) noexcept {
  check_release(p);
  std::free(p);
}
// The compiler may pick the sized or the unsized form, so both must check.
void operator delete[](void* p, std::size_t) noexcept {
  check_release(p);
  std::free(p);
}

namespace orv {
namespace {

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(SecretRelease, EveryPathWipesTheWholeAllocationFirst) {
  {
    SecretBytes key(as_bytes("0123456789abcdef0123456789abcdef"));
    watch(key.data(), key.size());
  }
  EXPECT_EQ(g_released, 1);
  EXPECT_TRUE(g_all_zero) << "destructor";

  SecretBytes key(as_bytes("reset me"));
  watch(key.data(), key.size());
  key.reset();
  EXPECT_EQ(g_released, 1);
  EXPECT_TRUE(g_all_zero) << "reset";

  SecretBytes target(as_bytes("overwritten by a move"));
  watch(target.data(), target.size());
  // Only target's old buffer is watched, so releases at other addresses leave the count at 1.
  target = SecretBytes(as_bytes("new"));
  EXPECT_EQ(g_released, 1);
  EXPECT_TRUE(g_all_zero) << "move assignment";

  {
    SecretString password("hunter2 with a longer tail");
    // Covers the unused capacity and the terminator, not just the text.
    watch(password.c_str(), password.capacity() + 1);
  }
  EXPECT_EQ(g_released, 1);
  EXPECT_TRUE(g_all_zero) << "secret string";

  {
    auto decoded = base64url_decode_secret("c2WswqF3RQegqRXpzLKqmy");
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->equals(as_bytes("secret key bytes")));
    watch(decoded->data(), decoded->size());
  }
  EXPECT_EQ(g_released, 1);
  EXPECT_TRUE(g_all_zero) << "decoded secret";
}

}  // namespace
}  // namespace orv
