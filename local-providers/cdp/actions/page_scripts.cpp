#include "local-providers/cdp/actions/page_scripts.hpp"

#include "local-providers/core/json.hpp"

namespace orv::cdp {

namespace {

// The line and paragraph separators are E2 80 A8 and E2 80 A9 in UTF-8; the
// writer leaves them raw, and older engines end a string literal there.
void append_script_safe(std::string& out, std::string_view json) {
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json[i] == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
        (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out.append(json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      i += 2;
      continue;
    }
    out.push_back(json[i]);
  }
}

}  // namespace

std::string script_call(std::string_view script, std::initializer_list<boost::json::value> arguments) {
  std::string out(script);
  out.push_back('(');
  bool first = true;
  for (const auto& argument : arguments) {
    if (!first) out.append(", ");
    first = false;
    append_script_safe(out, json::write_compact(argument));
  }
  out.push_back(')');
  return out;
}

}  // namespace orv::cdp
