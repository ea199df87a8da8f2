/*
 * Pins down Base64 coding in two alphabets: the standard one with padding and the url one without.
 * A table of known texts drives encoding, decoding and decoding into a secret, and round trips
 * then cover more lengths and byte values. Two refusal tables list texts that the encoders would
 * not produce and that decoding must turn down. The final test compares the encoders with OpenSSL
 * on generated bytes, deriving the url text from the padded one.
 */
#include "local-providers/core/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orv {
namespace {

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Base64, KnownVectors) {
  // RFC 4648 section 10, and bytes that use the last two symbols.
  const struct {
    std::string bytes, standard, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/", "-_-_"},
      {"\xFB\xFF", "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(base64_encode(as_bytes(c.bytes)), c.standard);
    // The url encoder is called once with text and once with bytes, so both argument forms must
    // give the same unpadded result.
    EXPECT_EQ(base64url_encode(c.bytes), c.url);
    EXPECT_EQ(base64url_encode(as_bytes(c.bytes)), c.url);
    const auto standard = base64_decode(c.standard);
    ASSERT_TRUE(standard) << standard.error();
    EXPECT_EQ(as_text(*standard), c.bytes);
    const auto url = base64url_decode(c.url);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(as_text(*url), c.bytes);
    const auto secret = base64url_decode_secret(c.url);
    ASSERT_TRUE(secret) << secret.error();
    EXPECT_TRUE(secret->equals(as_bytes(c.bytes)));
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::vector<std::uint8_t> bytes;
  // The check comes before the push, so lengths 0 to 299 are tried, starting with empty input.
  // Since 7 is odd, n * 7 + 3 runs through 256 different byte values before it repeats: 3, 10, 17
  // and so on.
  for (int n = 0; n < 300; ++n) {
    const auto url = base64url_decode(base64url_encode(bytes));
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, bytes);
    const auto standard = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(standard);
    EXPECT_EQ(*standard, bytes);
    bytes.push_back(static_cast<std::uint8_t>(n * 7 + 3));
  }
}

TEST(Base64Url, RefusesNonCanonicalTexts) {
  // One byte takes two symbols, 12 bits for 8, which leaves four spare bits. In Zg the last symbol
  // is 32, binary 100000, with the spare bits zero; in Zh it is 33, which would give the same byte
  // a second spelling.
  const std::string refused[] = {
      "Zg==",   // padding
      "Zm8=",   // padding
      "+/8",    // the standard alphabet
      "-_+",
      "ab/c",
      "Zm9vY",  // length 4n+1
      "Z",
      "Zh",     // unused bits of the last symbol not zero
      "Zm9",
      " Zg",    // white space anywhere
      "Zg\n",
      "Zm 9v",
      std::string("Zg\0", 3),
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_FALSE(base64url_decode(text));
    EXPECT_FALSE(base64url_decode_secret(text));
  }
}

TEST(Base64Standard, RefusesNonCanonicalTexts) {
  const std::string refused[] = {
      "Zg",        // padding missing
      "Zm8",
      "Zg=",       // not a multiple of four
      "Zh==",      // unused bits not zero
      "Zm9=",
      "-_8=",      // the url alphabet
      "Z===",      // too much padding
      "====",
      "Zg==Zg==",  // padding inside
      "Z=g=",
      " Zg=",
      "Zm9v\n",
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(base64_decode(text));
  }
}

}  // namespace
}  // namespace orv

#include <openssl/evp.h>

#include <random>

namespace orv {
namespace {

// OpenSSL's encoder writes the same padded text for every input.
TEST(Base64, EncoderAgreesWithOpenSsl) {
  std::mt19937 random(7);
  for (std::size_t n = 0; n < 200; ++n) {
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    // Four symbols for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock appends: n = 4 gives 4 * 2 + 1 = 9.
    std::string expected(4 * ((n + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()), bytes.data(),
                                        static_cast<int>(n));
    // The returned count leaves out the NUL, so this drops it; for n = 0 the text becomes empty.
    expected.resize(static_cast<std::size_t>(written));
    ASSERT_EQ(base64_encode(bytes), expected);
    std::string url = expected;
    while (!url.empty() && url.back() == '=') url.pop_back();
    for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
    ASSERT_EQ(base64url_encode(bytes), url);
  }
}

}  // namespace
}  // namespace orv
