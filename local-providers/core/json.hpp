// Strict JSON for every record that comes from outside the process.
//
// `parse_strict` builds a tree that keeps what a record reader must judge and
// a general-purpose parser throws away: object members in their order with
// doubled keys kept (the record decides whether a doubled key is an error; a
// map-valued field may allow it), and every number as its literal text (so
// "5.0", "5e0", "-0" and out-of-range values can be refused for integers).
// It is built on boost::json::basic_parser; there is no hand-written lexer.
//
// The text must be exactly one JSON value (RFC 8259, UTF-8) followed only by
// SP, HT, CR or LF. Raw control characters in strings, escapes of lone
// surrogates, invalid UTF-8, comments, trailing commas, NaN/Infinity and
// nesting deeper than `max_depth` are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

namespace orv::json {

struct Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;  // in document order, doubled keys kept

struct Number {
  std::string literal;  // exactly as written, e.g. "-0", "5.0", "1e3"
  friend bool operator==(const Number&, const Number&) = default;
};

struct Value {
  // Default-constructs to null (the first alternative). No default member
  // initialiser: clang would instantiate the converting constructor while
  // Member is still incomplete.
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> data;

  bool is_null() const noexcept { return std::holds_alternative<std::nullptr_t>(data); }
  const bool* as_bool() const noexcept { return std::get_if<bool>(&data); }
  const Number* as_number() const noexcept { return std::get_if<Number>(&data); }
  const std::string* as_string() const noexcept { return std::get_if<std::string>(&data); }
  const Array* as_array() const noexcept { return std::get_if<Array>(&data); }
  const Object* as_object() const noexcept { return std::get_if<Object>(&data); }
  std::string* as_string() noexcept { return std::get_if<std::string>(&data); }
  Array* as_array() noexcept { return std::get_if<Array>(&data); }
  Object* as_object() noexcept { return std::get_if<Object>(&data); }

  friend bool operator==(const Value&, const Value&);
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

struct ReadOptions {
  // The deepest nesting of arrays and objects accepted: with 127, a text
  // nested 127 deep reads and one nested 128 deep fails.
  std::size_t max_depth = 127;
};

// Errors of this module are description texts for internal use; callers map
// them onto the EngineError their Part names.
using ReadError = std::string;

std::expected<Value, ReadError> parse_strict(std::string_view text, ReadOptions options = {});

// Converts to Boost.JSON for code that only needs values (doubled keys: the
// last one wins; numbers: int64/uint64 when integral literals fit, else double).
boost::json::value to_boost(const Value& value);

// ---- Field readers (exact JSON types, no coercion) ----

std::expected<std::string, ReadError> read_string(const Value& value);
std::expected<bool, ReadError> read_bool(const Value& value);
// A JSON number written as a plain non-negative integer (no sign, fraction or
// exponent) that is at most `max`.
std::expected<std::uint64_t, ReadError> read_unsigned(const Value& value, std::uint64_t max);
// A JSON number written as an integer (optionally negative) within [min, max].
std::expected<std::int64_t, ReadError> read_signed(const Value& value, std::int64_t min, std::int64_t max);
std::expected<std::vector<std::string>, ReadError> read_string_array(const Value& value);
// An enumeration value: a string naming it, or an object with exactly one key
// (the name) whose value is null. Gives the name; the caller matches it exactly.
std::expected<std::string_view, ReadError> read_enum_name(const Value& value);

// ---- Records in object or positional array form ----

struct FieldSpec {
  std::string_view name;
  // May be null (meaning none); in the object form it may also be absent.
  bool optional = false;
  // May be absent in the object form and left off the end of the array form.
  bool has_default = false;
};

// Matches a record against its fields. Object form: keys in any order; an
// unknown key, a doubled key, or a missing field that is neither optional nor
// defaulted fails. Array form: the elements are the fields in order; every
// field without a default must have its element; defaulted fields may be left
// off the end; surplus elements fail. A null given for a field that is not
// optional fails. Any other JSON type fails.
//
// The result has one entry per field: the field's value, or nullptr when it is
// absent or null (the caller then applies "none" or the default).
std::expected<std::vector<const Value*>, ReadError> match_record(
    const Value& value, std::span<const FieldSpec> fields, std::string_view record_name);

// Object members in order, refusing none; for map-valued fields.
const Object* object_members(const Value& value) noexcept;

// ---- Writers ----

// Appends `text` as a JSON string: `"` `\` and control characters escaped
// (\b \f \n \r \t, others as \u00XX), everything else raw UTF-8, "/" as is.
void append_escaped(std::string& out, std::string_view text);

// Compact or indented JSON with keys in the order they are written.
//   Writer w; w.begin_object().key("a").value(1).end_object(); w.str();
class Writer {
 public:
  explicit Writer(int indent = 0) : indent_(indent) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);
  Writer& value(std::string_view text);
  Writer& value(const char* text) { return value(std::string_view(text)); }
  Writer& value(bool flag);
  Writer& value(std::int64_t number);
  Writer& value(std::uint64_t number);
  Writer& value(int number) { return value(static_cast<std::int64_t>(number)); }
  Writer& value(unsigned number) { return value(static_cast<std::uint64_t>(number)); }
  Writer& value(double number);
  Writer& null();
  // A JSON text that is already serialised (inserted as is).
  Writer& raw(std::string_view json);
  // A Boost.JSON value, keys in their stored order.
  Writer& value(const boost::json::value& v);

  const std::string& str() const noexcept { return out_; }
  std::string take() noexcept { return std::move(out_); }

 private:
  void before_value();
  // The comma and line break before an item of the open container.
  void next_item();
  void newline();
  Writer& open(char bracket);
  Writer& close(char bracket);
  std::string out_;
  struct Level { bool empty = true; };
  std::vector<Level> stack_;
  bool after_key_ = false;
  int indent_ = 0;
};

// Compact JSON of a Boost.JSON value with object keys sorted by their bytes,
// recursively (JSON-RPC lines, byte-exact bodies).
std::string write_sorted(const boost::json::value& value);
// Compact JSON of a Boost.JSON value with keys in their stored order.
std::string write_compact(const boost::json::value& value);
// Compact JSON of a tree read by `parse_strict`: members in their order
// (doubled keys written as they stand) and numbers as their literal text, so
// that reading the result gives an equal tree.
std::string write_compact(const Value& value);
// Writes `write_compact(value)`, so that test failures show trees as JSON.
std::ostream& operator<<(std::ostream& out, const Value& value);

// Overwrites every string, key and number text in the tree with zeros, whole
// buffers included, and leaves them empty: for arguments that may carry a
// secret (an API key, a proxy password).
void wipe_strings(Value& value) noexcept;

}  // namespace orv::json
