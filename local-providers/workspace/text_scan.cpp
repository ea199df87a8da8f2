#include "local-providers/workspace/text_scan.hpp"

#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#define ORV_SCAN_X86 1
#endif

namespace orv::workspace {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_lower_letter(unsigned char c) noexcept { return c >= 'a' && c <= 'z'; }

unsigned char ascii_lower(unsigned char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

// `text` holds the needle's length from here (the caller knows that it fits).
template <bool Caseless>
bool matches_at(const unsigned char* text, std::string_view needle) noexcept {
  for (std::size_t i = 0; i < needle.size(); ++i) {
    const unsigned char c = Caseless ? ascii_lower(text[i]) : text[i];
    if (c != static_cast<unsigned char>(needle[i])) return false;
  }
  return true;
}

// The needle byte least likely in source text and prose, by a rough rank:
// letters and the space are the commonest, then digits and punctuation that
// code is full of, then the rest (capitals among them).
int commonness(unsigned char c) noexcept {
  static constexpr std::string_view kCommonest = " etaoinsrlcdhu_pmf";
  if (const auto at = kCommonest.find(static_cast<char>(c)); at != npos) return 300 - static_cast<int>(at);
  if (is_lower_letter(c)) return 200;
  if (c >= '0' && c <= '9') return 150;
  if (c == '(' || c == ')' || c == ';' || c == ',' || c == '.' || c == '*' || c == '/' || c == '=') return 120;
  return 100;
}

// Candidates are the places where two chosen needle bytes both match; each
// is then compared in full. The first byte is always one of them, the other
// is the needle's rarest.
struct Pair {
  std::size_t other;       // the second byte's place in the needle
  unsigned char want0, want1;
  unsigned char fold0, fold1;  // bit 5 where the byte is a letter compared without case
};

template <bool Caseless>
Pair choose_pair(std::string_view needle) noexcept {
  Pair p{};
  p.other = needle.size() - 1;
  for (std::size_t k = 1; k < needle.size(); ++k) {
    if (commonness(static_cast<unsigned char>(needle[k])) < commonness(static_cast<unsigned char>(needle[p.other]))) {
      p.other = k;
    }
  }
  p.want0 = static_cast<unsigned char>(needle[0]);
  p.want1 = static_cast<unsigned char>(needle[p.other]);
  // Setting bit 5 lower-cases an ASCII letter; for a letter only its two
  // cases then equal it.
  p.fold0 = Caseless && is_lower_letter(p.want0) ? 0x20 : 0;
  p.fold1 = Caseless && is_lower_letter(p.want1) ? 0x20 : 0;
  return p;
}

#if ORV_SCAN_X86
bool has_avx2() noexcept {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// Advances `i` over blocks of 32 candidate starts (while the second load
// stays in the text); a full match ends the scan with its place.
template <bool Caseless>
__attribute__((target("avx2"))) std::size_t scan_avx2(const unsigned char* s, std::size_t& i, std::size_t last_start,
                                                      std::string_view needle, const Pair& p) noexcept {
  const __m256i want0 = _mm256_set1_epi8(static_cast<char>(p.want0));
  const __m256i want1 = _mm256_set1_epi8(static_cast<char>(p.want1));
  const __m256i fold0 = _mm256_set1_epi8(static_cast<char>(p.fold0));
  const __m256i fold1 = _mm256_set1_epi8(static_cast<char>(p.fold1));
  while (i + 32 <= last_start + 1) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + p.other));
    const __m256i hit = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, fold0), want0),
                                         _mm256_cmpeq_epi8(_mm256_or_si256(b, fold1), want1));
    auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(hit));
    while (mask != 0) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (matches_at<Caseless>(s + at, needle)) return at;
      mask &= mask - 1;
    }
    i += 32;
  }
  return npos;
}

template <bool Caseless>
std::size_t scan_sse2(const unsigned char* s, std::size_t& i, std::size_t last_start, std::string_view needle,
                      const Pair& p) noexcept {
  const __m128i want0 = _mm_set1_epi8(static_cast<char>(p.want0));
  const __m128i want1 = _mm_set1_epi8(static_cast<char>(p.want1));
  const __m128i fold0 = _mm_set1_epi8(static_cast<char>(p.fold0));
  const __m128i fold1 = _mm_set1_epi8(static_cast<char>(p.fold1));
  while (i + 16 <= last_start + 1) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + p.other));
    const __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, fold0), want0),
                                      _mm_cmpeq_epi8(_mm_or_si128(b, fold1), want1));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    while (mask != 0) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (matches_at<Caseless>(s + at, needle)) return at;
      mask &= mask - 1;
    }
    i += 16;
  }
  return npos;
}

__attribute__((target("avx2"))) std::size_t non_ascii_avx2(const unsigned char* s, std::size_t& i,
                                                           std::size_t size) noexcept {
  for (; i + 32 <= size; i += 32) {
    const auto mask =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i))));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  return npos;
}
#endif

template <bool Caseless>
std::size_t find_needle(std::string_view text, std::string_view needle, std::size_t from) noexcept {
  const std::size_t n = needle.size();
  if (n == 0 || from > text.size() || text.size() - from < n) return npos;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t last_start = text.size() - n;
  std::size_t i = from;
#if ORV_SCAN_X86
  const Pair pair = choose_pair<Caseless>(needle);
  if (has_avx2()) {
    if (const std::size_t at = scan_avx2<Caseless>(s, i, last_start, needle, pair); at != npos) return at;
  }
  if (const std::size_t at = scan_sse2<Caseless>(s, i, last_start, needle, pair); at != npos) return at;
#endif
  for (; i <= last_start; ++i) {
    if (matches_at<Caseless>(s + i, needle)) return i;
  }
  return npos;
}

}  // namespace

std::size_t find_ascii_caseless(std::string_view text, std::string_view needle, std::size_t from) noexcept {
  return find_needle<true>(text, needle, from);
}

std::size_t find_bytes(std::string_view text, std::string_view needle, std::size_t from) noexcept {
  return find_needle<false>(text, needle, from);
}

std::size_t find_non_ascii(std::string_view text, std::size_t from) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = from;
#if ORV_SCAN_X86
  if (has_avx2()) {
    if (const std::size_t at = non_ascii_avx2(s, i, text.size()); at != npos) return at;
  }
  for (; i + 16 <= text.size(); i += 16) {
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i))));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < text.size(); ++i) {
    if (s[i] >= 0x80) return i;
  }
  return npos;
}

std::size_t count_line_feeds(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t count = 0;
  std::size_t i = 0;
#if ORV_SCAN_X86
  const __m128i lf = _mm_set1_epi8('\n');
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    count += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, lf)))));
  }
#endif
  for (; i < text.size(); ++i) count += s[i] == '\n' ? 1 : 0;
  return count;
}

}  // namespace orv::workspace
