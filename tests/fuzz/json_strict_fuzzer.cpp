// Feeds arbitrary bytes to the strict JSON reader. Whatever it accepts must
// hold only valid UTF-8, nest no deeper than the bound, write back to a text
// that reads as an equal tree, and survive the record and field readers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "local-providers/core/json.hpp"
#include "local-providers/core/utf8.hpp"

namespace {

using namespace orv::json;

void check(bool condition) {
  if (!condition) std::abort();
}

void walk(const Value& value, std::size_t depth) {
  if (const auto* s = value.as_string()) check(orv::utf8::is_valid(*s));
  if (const auto* n = value.as_number()) {
    check(!n->literal.empty());
    (void)read_unsigned(value, UINT64_MAX);
    (void)read_signed(value, INT64_MIN, INT64_MAX);
  }
  if (const auto* a = value.as_array()) {
    check(depth < 127);
    for (const Value& element : *a) walk(element, depth + 1);
  }
  if (const auto* o = value.as_object()) {
    check(depth < 127);
    for (const Member& member : *o) {
      check(orv::utf8::is_valid(member.key));
      walk(member.value, depth + 1);
    }
  }
  (void)read_enum_name(value);
  (void)read_string_array(value);
}

constexpr std::array<FieldSpec, 4> kFields{{{"a"}, {"b", true}, {"c", false, true}, {"d", true, true}}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto tree = parse_strict(text);
  if (!tree) return 0;
  walk(*tree, 0);
  const auto again = parse_strict(write_compact(*tree));
  check(again.has_value() && *again == *tree);
  if (const auto fields = match_record(*tree, kFields, "fuzz")) check(fields->size() == kFields.size());
  (void)write_sorted(to_boost(*tree));
  return 0;
}
