/*
 * Turns JSON text into a `Value` tree and reads typed values and records out of that tree.
 * `parse_strict` runs Boost's parser, which reports each piece of the text to the builder as an
 * event; open containers wait on a stack and move into their parent when they close, until one
 * root is left. The field readers and `match_record` take the finished tree as const, and the
 * pointers and views they give point into it, so the tree must outlive them and stay unchanged
 * meanwhile. Failures come back as texts in `std::unexpected`.
 */
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <charconv>
#include <new>
#include <utility>

#include "local-providers/core/json.hpp"
#include "local-providers/core/secret.hpp"

namespace orv::json {
namespace {

namespace bj = boost::json;

// Appends a part of a string that may be secret (an opened request's text).
// A string with escapes arrives in parts; when the text must grow, its bytes
// move to a larger block and the old block is wiped before it is freed, so no
// released block keeps a copy.
void append_part(std::string& text, bj::string_view part) {
  // Compares against the free room, which cannot underflow because the size is never above the
  // capacity. With capacity 15 and size 10, a part of 6 bytes exceeds the 5 free ones, so a block
  // for at least max(30, 16) = 30 bytes is reserved.
  if (part.size() > text.capacity() - text.size()) {
    std::string grown;
    // Doubling keeps the total copying linear when many parts arrive; the second operand covers a
    // part that is longer than the doubled room.
    grown.reserve(std::max(text.capacity() * 2, text.size() + part.size()));
    grown.append(text);
    // The wipe must come before the swap: afterwards `grown` owns the old block and frees it at
    // the end of this scope.
    wipe_string(text);
    text.swap(grown);
  }
  // The room is sufficient by now, so this append does not reallocate and leave an unwiped block
  // behind.
  text.append(part.data(), part.size());
}

// Builds the tree from the parser's events. Containers under construction
// live on `stack_`; a finished value goes into the container on top, or
// becomes the root.
class TreeBuilder {
 public:
  // `basic_parser` requires these four limits from its handler. The largest `size_t` means that
  // sizes are bounded by memory alone.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit TreeBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_array_begin(bj::error_code& ec) { return open(Value{Array{}}, ec); }
  bool on_array_end(std::size_t, bj::error_code& ec) { return close(ec); }
  bool on_object_begin(bj::error_code& ec) { return open(Value{Object{}}, ec); }
  bool on_object_end(std::size_t, bj::error_code& ec) { return close(ec); }

  // Receives the pieces of a string before its last one; `on_string` gets the last piece and
  // completes the value.
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    append_part(text_, s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
    append_part(text_, s);
    return finish(Value{std::exchange(text_, std::string())}, ec);
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    append_part(key_, s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    append_part(key_, s);
    // The key is parked on the enclosing object's frame, because its value may be a container with
    // keys of its own. In {"a":{"b":1}} the outer frame keeps "a" while the inner one handles "b".
    stack_.back().key = std::exchange(key_, std::string());
    return true;
  }

  // Holds the leading pieces of a number's text until one of the three number events below brings
  // the last piece.
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  // The converted number is ignored in all three events and only the text is kept, so "5.0" and
  // "5" stay different.
  bool on_int64(std::int64_t, bj::string_view s, bj::error_code& ec) { return number(s, ec); }
  bool on_uint64(std::uint64_t, bj::string_view s, bj::error_code& ec) { return number(s, ec); }
  bool on_double(double, bj::string_view s, bj::error_code& ec) { return number(s, ec); }

  bool on_bool(bool b, bj::error_code& ec) { return finish(Value{b}, ec); }
  bool on_null(bj::error_code& ec) { return finish(Value{nullptr}, ec); }

  // Comments are switched off in the options; refusing here too keeps the
  // rule in one place should the options ever change.
  bool on_comment_part(bj::string_view, bj::error_code& ec) { return refuse("the JSON text holds a comment", ec); }
  bool on_comment(bj::string_view, bj::error_code& ec) { return refuse("the JSON text holds a comment", ec); }

  // Moves the tree out, so it is meant to be called once, after a successful parse.
  Value take_root() { return std::move(root_); }
  const std::string& failure() const noexcept { return failure_; }

 private:
  // A container that is still open. `key` is the name waiting for its value; it stays empty while
  // the container is an array.
  struct Frame {
    Value value;
    std::string key;
  };

  // Boost stops when an event returns false and expects `ec` to be set then. The code chosen here
  // never reaches the caller, since `parse_strict` prefers the text in `failure_`.
  bool refuse(std::string text, bj::error_code& ec) {
    failure_ = std::move(text);
    ec = bj::error::exception;
    return false;
  }

  bool open(Value container, bj::error_code& ec) {
    // Checked before the push, so the size is the number of containers already open. With a limit
    // of 2, "[[[" passes at sizes 0 and 1 and is refused at 2; a limit of 0 accepts only scalars.
    if (stack_.size() >= max_depth_) {
      return refuse("the JSON text nests deeper than " + std::to_string(max_depth_) + " levels", ec);
    }
    stack_.push_back(Frame{std::move(container), {}});
    return true;
  }

  bool close(bj::error_code& ec) {
    // The container leaves the stack before `finish` runs, so that `finish` finds its parent on
    // top, or an empty stack if this was the root.
    Value done = std::move(stack_.back().value);
    stack_.pop_back();
    return finish(std::move(done), ec);
  }

  bool number(bj::string_view last, bj::error_code& ec) {
    number_.append(last.data(), last.size());
    return finish(Value{Number{std::exchange(number_, std::string())}}, ec);
  }

  // Places a completed value, scalar or container, where it belongs. Only `open` pushes frames,
  // and only with an array or an object, so whatever is not an array here must be an object.
  bool finish(Value value, bj::error_code&) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Frame& top = stack_.back();
    if (auto* array = top.value.as_array()) {
      array->push_back(std::move(value));
    } else {
      top.value.as_object()->push_back(Member{std::move(top.key), std::move(value)});
      // A moved-from string has an unspecified content; clearing it gives the next key a known
      // start.
      top.key.clear();
    }
    return true;
  }

  std::size_t max_depth_;
  std::vector<Frame> stack_;
  // These three buffers gather tokens that arrive in pieces. Each is exchanged for an empty string
  // when its token completes, so nothing carries over into the next one.
  std::string text_;
  std::string key_;
  std::string number_;
  Value root_;
  // Empty unless the builder itself refused the text; that is how `parse_strict` tells its own
  // refusals from the parser's errors.
  std::string failure_;
};

// Words for errors that the parser raised itself; codes without a wording of their own fall
// through to Boost's message.
std::string describe(const bj::error_code& ec) {
  if (ec == bj::error::illegal_leading_surrogate || ec == bj::error::illegal_trailing_surrogate) {
    return "the JSON text escapes a lone surrogate";
  }
  if (ec == bj::error::too_deep) return "the JSON text nests too deep";
  if (ec == bj::error::incomplete) return "the JSON text ends early";
  if (ec == bj::error::exponent_overflow) return "the JSON text holds a number whose exponent is too large";
  return "the JSON text is malformed (" + ec.message() + ")";
}

// Empty text gives false, so a lone "-" whose sign was cut off does not pass as a number.
bool is_plain_digits(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Compares the alternative first and then its content. Numbers are equal only when their literals
// match, so 1 and 1.0 differ, and objects with the same members in another order differ too.
bool operator==(const Value& a, const Value& b) { return a.data == b.data; }

std::expected<Value, ReadError> parse_strict(std::string_view text, ReadOptions options) {
  try {
    bj::parse_options parse_options;
    // The builder counts the depth itself; the parser's own bound sits one
    // level above so that the builder's message is the one reported.
    parse_options.max_depth = options.max_depth < static_cast<std::size_t>(-1) ? options.max_depth + 1 : options.max_depth;
    parse_options.allow_comments = false;
    parse_options.allow_trailing_commas = false;
    parse_options.allow_invalid_utf8 = false;
    // The arguments after the options go to the constructor of `TreeBuilder`.
    bj::basic_parser<TreeBuilder> parser(parse_options, options.max_depth);
    bj::error_code ec;
    // `false` says that no more text will follow, so a value cut short is reported as incomplete
    // instead of being left pending.
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) {
      const std::string& own = parser.handler().failure();
      return std::unexpected(own.empty() ? describe(ec) : own);
    }
    // The parser stops after the value and the white space that follows it
    // (space, tab, carriage return, line feed); anything left is refused.
    if (used != text.size()) return std::unexpected(std::string("the JSON text goes on after its value"));
    return parser.handler().take_root();
  } catch (const std::bad_alloc&) {
    // Running out of memory becomes an ordinary read error, so callers handle it like malformed
    // text.
    return std::unexpected(std::string("the JSON text is too large to read"));
  } catch (const std::length_error&) {
    return std::unexpected(std::string("the JSON text is too large to read"));
  }
}

// Follows the keys from object to object and gives a pointer into `value`, or nullptr when a key
// is missing or a step meets something other than an object. An empty path gives `value` itself,
// and a JSON null at the end gives a pointer to that null, not nullptr.
const boost::json::value* find_path(const boost::json::value& value, std::initializer_list<std::string_view> path) {
  const boost::json::value* at = &value;
  for (std::string_view key : path) {
    const boost::json::object* object = at->if_object();
    if (object == nullptr) return nullptr;
    auto it = object->find(key);
    if (it == object->end()) return nullptr;
    at = &it->value();
  }
  return at;
}

boost::json::value to_boost(const Value& value) {
  struct Visitor {
    bj::value operator()(std::nullptr_t) const { return nullptr; }
    bj::value operator()(bool b) const { return b; }
    bj::value operator()(const Number& n) const {
      bj::error_code ec;
      // Parsing the literal again leaves the choice of type to Boost: "5" becomes int64,
      // "18446744073709551615" uint64 and "5.0" double.
      bj::value v = bj::parse(n.literal, ec);
      if (ec) return nullptr;  // a literal that the parser gave us always reads again
      return v;
    }
    bj::value operator()(const std::string& s) const { return bj::string(s); }
    bj::value operator()(const Array& a) const {
      bj::array out;
      out.reserve(a.size());
      for (const Value& v : a) out.push_back(to_boost(v));
      return out;
    }
    bj::value operator()(const Object& o) const {
      bj::object out;
      out.reserve(o.size());
      // For {"a":1,"b":2,"a":3} the second "a" overwrites the value in place, so the result is
      // {"a":3,"b":2}.
      for (const Member& m : o) out.insert_or_assign(m.key, to_boost(m.value));
      return out;
    }
  };
  return std::visit(Visitor{}, value.data);
}

std::expected<std::string, ReadError> read_string(const Value& value) {
  if (const auto* s = value.as_string()) return *s;
  return std::unexpected(std::string("a string is expected"));
}

std::expected<bool, ReadError> read_bool(const Value& value) {
  if (const auto* b = value.as_bool()) return *b;
  return std::unexpected(std::string("true or false is expected"));
}

std::expected<std::uint64_t, ReadError> read_unsigned(const Value& value, std::uint64_t max) {
  const auto* n = value.as_number();
  if (n == nullptr) return std::unexpected(std::string("an integer is expected"));
  const std::string_view literal = n->literal;
  // Must come before the conversion, since `from_chars` would read the 5 of "5.0" and stop there.
  // It also refuses "-0" and "5e0".
  if (!is_plain_digits(literal)) {
    return std::unexpected("the number " + n->literal + " is not a non-negative integer without fraction or exponent");
  }
  std::uint64_t result = 0;
  const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), result);
  // On overflow `from_chars` leaves `result` at 0, which would pass the comparison with `max`, so
  // the error code has to be tested as well. With a `max` of 255, "256" fails by comparison and
  // "18446744073709551616" by the code.
  if (ec != std::errc() || end != literal.data() + literal.size() || result > max) {
    return std::unexpected("the number " + n->literal + " is above " + std::to_string(max));
  }
  return result;
}

std::expected<std::int64_t, ReadError> read_signed(const Value& value, std::int64_t min, std::int64_t max) {
  const auto* n = value.as_number();
  if (n == nullptr) return std::unexpected(std::string("an integer is expected"));
  std::string_view literal = n->literal;
  // The sign is removed only for the digit check. `from_chars` gets the whole literal, so the
  // smallest int64 reads without a negation that would overflow; "-0" reads as 0.
  const std::string_view digits = literal.starts_with('-') ? literal.substr(1) : literal;
  if (!is_plain_digits(digits)) {
    return std::unexpected("the number " + n->literal + " is not an integer without fraction or exponent");
  }
  std::int64_t result = 0;
  const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), result);
  if (ec != std::errc() || end != literal.data() + literal.size() || result < min || result > max) {
    return std::unexpected("the number " + n->literal + " is outside " + std::to_string(min) + " to " +
                           std::to_string(max));
  }
  return result;
}

// One element of another type fails the whole array; an empty array gives an empty vector.
std::expected<std::vector<std::string>, ReadError> read_string_array(const Value& value) {
  const auto* array = value.as_array();
  if (array == nullptr) return std::unexpected(std::string("an array of strings is expected"));
  std::vector<std::string> out;
  out.reserve(array->size());
  for (const Value& element : *array) {
    const auto* s = element.as_string();
    if (s == nullptr) return std::unexpected(std::string("an array of strings holds something else"));
    out.push_back(*s);
  }
  return out;
}

// The view points into `value`. "x" and {"x":null} both give x, while {"x":1} and an object with
// two keys fail.
std::expected<std::string_view, ReadError> read_enum_name(const Value& value) {
  if (const auto* s = value.as_string()) return std::string_view(*s);
  if (const auto* o = value.as_object(); o != nullptr && o->size() == 1 && o->front().value.is_null()) {
    return std::string_view(o->front().key);
  }
  return std::unexpected(std::string("a name is expected"));
}

// Entry i of the result belongs to `fields[i]`, whatever the order in the text. For a required
// field a and a defaulted field b, {"b":2,"a":1} gives pointers to 1 and 2, and [1] gives a
// pointer to 1 and nullptr.
std::expected<std::vector<const Value*>, ReadError> match_record(const Value& value, std::span<const FieldSpec> fields,
                                                                 std::string_view record_name) {
  // Builds the error text, such as: record: missing field "a". An empty `field` leaves out the
  // quoted name.
  const auto failure = [&](std::string_view what, std::string_view field) {
    std::string text(record_name);
    text.append(": ");
    text.append(what);
    if (!field.empty()) {
      text.append(" \"");
      text.append(field);
      text.push_back('"');
    }
    return std::unexpected(std::move(text));
  };

  std::vector<const Value*> result(fields.size(), nullptr);
  if (const auto* object = value.as_object()) {
    // Kept apart from `result`, where a null leaves nullptr: without it, {"a":null,"a":1} would
    // not be noticed as a doubled key.
    std::vector<bool> seen(fields.size(), false);
    for (const Member& member : *object) {
      std::size_t index = 0;
      while (index < fields.size() && fields[index].name != member.key) ++index;
      if (index == fields.size()) return failure("unknown key", member.key);
      if (seen[index]) return failure("doubled key", member.key);
      seen[index] = true;
      if (member.value.is_null()) {
        // A default does not permit null; only `optional` does.
        if (!fields[index].optional) return failure("null for the field", fields[index].name);
      } else {
        result[index] = &member.value;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && !fields[i].optional && !fields[i].has_default) return failure("missing field", fields[i].name);
    }
    return result;
  }
  if (const auto* array = value.as_array()) {
    if (array->size() > fields.size()) return failure("too many elements", {});
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= array->size()) {
        // Unlike the object form, `optional` alone does not allow an element to be left off; null
        // must stand in its place. The loop goes on past a defaulted field because a later one may
        // still be required.
        if (!fields[i].has_default) return failure("missing element for the field", fields[i].name);
        continue;
      }
      const Value& element = (*array)[i];
      if (element.is_null()) {
        if (!fields[i].optional) return failure("null for the field", fields[i].name);
      } else {
        result[i] = &element;
      }
    }
    return result;
  }
  return failure("an object or an array is expected", {});
}

const Object* object_members(const Value& value) noexcept { return value.as_object(); }

}  // namespace orv::json
