/*
 * Holds two secret containers and their wipe functions to strict memory rules: no copying except
 * by clone, moves that leave the source empty, and a string whose capacity is fixed when it is
 * made. Several checks compare addresses or read a buffer again after a wipe, since contents alone
 * would not show a stray copy.
 */
#include "local-providers/core/secret.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>

namespace orv {
namespace {

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Checked while compiling, so an implicit copy, which would leave a second set of the bytes in
// memory, cannot slip in unnoticed.
static_assert(!std::is_copy_constructible_v<SecretBytes> && !std::is_copy_assignable_v<SecretBytes>);
static_assert(!std::is_copy_constructible_v<SecretString> && !std::is_copy_assignable_v<SecretString>);
static_assert(std::is_nothrow_move_constructible_v<SecretBytes> && std::is_nothrow_move_assignable_v<SecretString>);

TEST(SecretBytes, HoldsMovesAndClones) {
  SecretBytes zeros(5);
  ASSERT_EQ(zeros.size(), 5u);
  for (std::size_t i = 0; i < zeros.size(); ++i) EXPECT_EQ(zeros[i], 0);

  SecretBytes key(as_bytes("key material"));
  const std::uint8_t* where = key.data();
  SecretBytes moved(std::move(key));
  EXPECT_TRUE(key.empty());  // NOLINT(bugprone-use-after-move): a moved-from secret is empty
  EXPECT_EQ(key.data(), nullptr);
  EXPECT_EQ(moved.data(), where);  // moving never copies the bytes elsewhere
  EXPECT_TRUE(moved.equals(as_bytes("key material")));

  SecretBytes copy = moved.clone();
  EXPECT_NE(copy.data(), moved.data());
  copy[0] = 'K';
  EXPECT_TRUE(moved.equals(as_bytes("key material")));
  // Only the clone's first byte was changed: the original must not follow, and equal length with
  // different content compares unequal.
  EXPECT_FALSE(moved.equals(copy.span()));
  EXPECT_FALSE(moved.equals(as_bytes("key materia")));  // another length

  moved = std::move(copy);
  EXPECT_TRUE(moved.equals(as_bytes("Key material")));
  moved.reset();
  EXPECT_TRUE(moved.empty());
  EXPECT_TRUE(moved.equals({}));
  EXPECT_TRUE(SecretBytes().equals({}));
}

TEST(SecretString, FixedCapacityNeverGrows) {
  // The two appends take 5 + 3 = 8 bytes and fill the capacity exactly. One more byte is refused
  // and leaves the text as it was, because growing would need a new buffer; an empty append still
  // fits.
  SecretString s = SecretString::with_capacity(8);
  EXPECT_EQ(s.capacity(), 8u);
  EXPECT_STREQ(s.c_str(), "");
  const char* buffer = s.c_str();
  EXPECT_TRUE(s.append("user:"));
  EXPECT_TRUE(s.append("pwd"));
  EXPECT_EQ(s.view(), "user:pwd");
  EXPECT_FALSE(s.append("!"));  // refused rather than reallocated
  EXPECT_TRUE(s.append(""));
  EXPECT_EQ(s.view(), "user:pwd");
  EXPECT_EQ(s.c_str(), buffer);
  EXPECT_STREQ(s.c_str(), "user:pwd");

  SecretString empty;
  EXPECT_STREQ(empty.c_str(), "");
  EXPECT_FALSE(empty.append("x"));
  EXPECT_TRUE(empty.view().empty());
}

TEST(SecretString, TakeWipesTheSourceAndComparesByContent) {
  std::string typed = "sk-" + std::string(40, 'q');  // long enough to live on the heap
  const char* old_buffer = typed.data();
  const std::size_t old_capacity = typed.capacity();
  SecretString key = SecretString::take(typed);
  EXPECT_EQ(key.view(), "sk-" + std::string(40, 'q'));
  EXPECT_TRUE(typed.empty());
  // An assertion, because the loop below reads through old_buffer and may do so only while typed
  // still owns it.
  ASSERT_EQ(typed.data(), old_buffer);  // the same buffer, wiped in place
  // The scan runs to the old capacity, not just over the 43 characters of the key, so leftovers
  // behind the text count too.
  for (std::size_t i = 0; i < old_capacity; ++i) EXPECT_EQ(old_buffer[i], '\0') << i;

  EXPECT_TRUE(key == SecretString("sk-" + std::string(40, 'q')));
  EXPECT_FALSE(key == SecretString("sk-"));
  EXPECT_TRUE(SecretString() == SecretString(""));
  SecretString copy = key.clone();
  EXPECT_TRUE(copy == key);
  EXPECT_NE(copy.c_str(), key.c_str());
  SecretString moved = std::move(copy);
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(moved == key);
  moved.reset();
  EXPECT_TRUE(moved.empty());
  EXPECT_STREQ(moved.c_str(), "");
}

TEST(WipeString, ClearsTheWholeBufferOfShortAndLongStrings) {
  for (const std::size_t length : {std::size_t{5}, std::size_t{100}}) {
    std::string text(length, 'p');
    // 5 becomes 2 and 100 becomes 50. Common libraries keep the short text inside the string
    // object and the long one on the heap, so both kinds of storage are tried.
    text.resize(length / 2);  // the tail beyond the size still holds old bytes
    const char* buffer = text.data();
    const std::size_t capacity = text.capacity();
    wipe_string(text);
    EXPECT_TRUE(text.empty());
    ASSERT_EQ(text.data(), buffer);
    for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(buffer[i], '\0') << i;
  }
}

TEST(SecureWipe, ZeroesTheRange) {
  char buffer[16];
  std::memset(buffer, 'x', sizeof buffer);
  // Bytes 4 to 11 are cleared; the untouched x on either side shows that the wipe keeps to its
  // length.
  secure_wipe(buffer + 4, 8);
  EXPECT_EQ(std::string(buffer, 4), "xxxx");
  EXPECT_EQ(std::string(buffer + 4, 8), std::string(8, '\0'));
  EXPECT_EQ(std::string(buffer + 12, 4), "xxxx");
  // An empty range with a null pointer must be accepted.
  secure_wipe(nullptr, 0);
}

}  // namespace
}  // namespace orv
