/*
 * Produces JSON text from Boost values, from trees read by `parse_strict`, and from step-by-step
 * calls on `Writer`. All of these append to a string and share `append_escaped`, so strings are
 * escaped alike everywhere. `Writer` keeps one level per open container and derives commas, line
 * breaks and indentation from it. Its callers must pair each begin with the matching end, and
 * inside an object give a key before each value.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <ostream>
#include <vector>

#include "local-providers/core/json.hpp"

namespace orv::json {
namespace {

namespace bj = boost::json;

// Examples: 1 gives "1.0", 1e21 gives "1e21" and 1.5e-7 gives "1.5e-7".
void append_double(std::string& out, double number) {
  // JSON has no NaN or infinity.
  if (!std::isfinite(number)) {
    out.append("null");
    return;
  }
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
  if (ec != std::errc()) {
    out.append("null");
    return;
  }
  // The shortest form that reads back to the same double, written as
  // "1.0" rather than "1" and "1e21" rather than "1e+21".
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  // Without an exponent `e` is npos, and the mantissa is then the whole text.
  const std::size_t e = text.find('e');
  const std::string_view mantissa = text.substr(0, e);
  out.append(mantissa);
  // The ".0" marks the number as a double for readers that tell 1 from 1.0; an exponent already
  // does so.
  if (mantissa.find('.') == std::string_view::npos && e == std::string_view::npos) out.append(".0");
  if (e != std::string_view::npos) {
    out.push_back('e');
    // `to_chars` writes a sign and at least two exponent digits, as in "1e-07". The plus and the
    // leading zeros are dropped, but the last digit is kept.
    std::string_view exponent = text.substr(e + 1);
    if (exponent.starts_with('+')) {
      exponent.remove_prefix(1);
    } else if (exponent.starts_with('-')) {
      out.push_back('-');
      exponent.remove_prefix(1);
    }
    while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
    out.append(exponent);
  }
}

// The longest int64 and uint64 texts have 20 characters, so 24 bytes suffice and the conversion
// cannot fail.
void append_integer(std::string& out, auto number) {
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
  out.append(buffer, static_cast<std::size_t>(end - buffer));
}

// Recurses through arrays and objects and passes `sorted` down, so the order applies at every
// depth.
void write_value(std::string& out, const bj::value& value, bool sorted) {
  switch (value.kind()) {
    case bj::kind::null: out.append("null"); return;
    case bj::kind::bool_: out.append(value.get_bool() ? "true" : "false"); return;
    case bj::kind::int64: append_integer(out, value.get_int64()); return;
    case bj::kind::uint64: append_integer(out, value.get_uint64()); return;
    case bj::kind::double_: append_double(out, value.get_double()); return;
    case bj::kind::string: {
      const bj::string& s = value.get_string();
      append_escaped(out, std::string_view(s.data(), s.size()));
      return;
    }
    case bj::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const bj::value& element : value.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, element, sorted);
      }
      out.push_back(']');
      return;
    }
    case bj::kind::object: {
      const bj::object& object = value.get_object();
      // Sorting pointers leaves the object itself untouched and copies no member.
      std::vector<const bj::key_value_pair*> members;
      members.reserve(object.size());
      for (const bj::key_value_pair& member : object) members.push_back(&member);
      if (sorted) {
        // string_view compares as unsigned bytes, which is the order wanted.
        std::sort(members.begin(), members.end(),
                  [](const bj::key_value_pair* a, const bj::key_value_pair* b) {
                    return std::string_view(a->key().data(), a->key().size()) <
                           std::string_view(b->key().data(), b->key().size());
                  });
      }
      out.push_back('{');
      bool first = true;
      for (const bj::key_value_pair* member : members) {
        if (!first) out.push_back(',');
        first = false;
        append_escaped(out, std::string_view(member->key().data(), member->key().size()));
        out.push_back(':');
        write_value(out, member->value(), sorted);
      }
      out.push_back('}');
      return;
    }
  }
}

// Numbers are written as they were read: 1e3 stays "1e3", whereas the way through `to_boost` would
// give "1000.0".
void write_tree(std::string& out, const Value& value) {
  if (value.is_null()) {
    out.append("null");
  } else if (const bool* b = value.as_bool()) {
    out.append(*b ? "true" : "false");
  } else if (const Number* n = value.as_number()) {
    out.append(n->literal);
  } else if (const std::string* s = value.as_string()) {
    append_escaped(out, *s);
  } else if (const Array* a = value.as_array()) {
    out.push_back('[');
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (i != 0) out.push_back(',');
      write_tree(out, (*a)[i]);
    }
    out.push_back(']');
  } else if (const Object* o = value.as_object()) {
    out.push_back('{');
    for (std::size_t i = 0; i < o->size(); ++i) {
      if (i != 0) out.push_back(',');
      append_escaped(out, (*o)[i].key);
      out.push_back(':');
      write_tree(out, (*o)[i].value);
    }
    out.push_back('}');
  }
}

}  // namespace

// Copies stretches without special characters in one go. For a"b the quote at index 1 first
// appends a, then its escape, and moves `run` to 2; the last append adds b.
void append_escaped(std::string& out, std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t run = 0;  // start of the pending stretch copied as is
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where `char` is signed, UTF-8 bytes from 0x80 up would be negative and be taken for control
    // characters without this cast.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        break;
    }
  }
  // After a final escape `run` equals the size, which `substr` accepts and answers with an empty
  // view.
  out.append(text.substr(run));
  out.push_back('"');
}

// The depth is the current stack size, so callers must push or pop before calling this.
void Writer::newline() {
  if (indent_ <= 0) return;
  out_.push_back('\n');
  out_.append(stack_.size() * static_cast<std::size_t>(indent_), ' ');
}

void Writer::next_item() {
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  newline();
}

// A value after a key stays on the key's line, and `key` has already written the comma; any other
// value is an item of its own.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  next_item();
}

Writer& Writer::open(char bracket) {
  // Must run before the push, so that the comma and the line break are decided by the parent's
  // level.
  before_value();
  out_.push_back(bracket);
  stack_.push_back(Level{});
  return *this;
}

Writer& Writer::close(char bracket) {
  if (stack_.empty()) return *this;
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  // The level is already popped, so the closing bracket aligns with the line that opened it. An
  // empty container gets no break and prints as {} or [].
  if (!empty) newline();
  out_.push_back(bracket);
  return *this;
}

Writer& Writer::begin_object() { return open('{'); }

Writer& Writer::end_object() { return close('}'); }

Writer& Writer::begin_array() { return open('['); }

Writer& Writer::end_array() { return close(']'); }

Writer& Writer::key(std::string_view name) {
  next_item();
  append_escaped(out_, name);
  out_.push_back(':');
  if (indent_ > 0) out_.push_back(' ');
  // Tells the next value, or the next opening bracket, to skip its separator.
  after_key_ = true;
  return *this;
}

Writer& Writer::value(std::string_view text) {
  before_value();
  append_escaped(out_, text);
  return *this;
}

Writer& Writer::value(bool flag) {
  before_value();
  out_.append(flag ? "true" : "false");
  return *this;
}

Writer& Writer::value(std::int64_t number) {
  before_value();
  append_integer(out_, number);
  return *this;
}

Writer& Writer::value(std::uint64_t number) {
  before_value();
  append_integer(out_, number);
  return *this;
}

Writer& Writer::value(double number) {
  before_value();
  append_double(out_, number);
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_.append("null");
  return *this;
}

// Counts as one item for commas, so `json` must be one complete value; its own layout is kept even
// when the writer indents.
Writer& Writer::raw(std::string_view json) {
  before_value();
  out_.append(json);
  return *this;
}

Writer& Writer::value(const boost::json::value& v) {
  before_value();
  // The value is written compactly, even inside an indented document.
  write_value(out_, v, false);
  return *this;
}

std::string write_sorted(const boost::json::value& value) {
  std::string out;
  write_value(out, value, true);
  return out;
}

std::string write_compact(const Value& value) {
  std::string out;
  write_tree(out, value);
  return out;
}

std::ostream& operator<<(std::ostream& out, const Value& value) { return out << write_compact(value); }

std::string write_compact(const boost::json::value& value) {
  std::string out;
  write_value(out, value, false);
  return out;
}

}  // namespace orv::json
