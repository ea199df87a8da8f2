/*
 * Clears the text of a whole `Value` tree in place by recursion, handing each string, key and
 * number literal to `wipe_string`; containers keep their elements, and null and booleans stay as
 * they are.
 */
#include "local-providers/core/json.hpp"
#include "local-providers/core/secret.hpp"

namespace orv::json {

void wipe_strings(Value& value) noexcept {
  if (std::string* text = value.as_string()) {
    wipe_string(*text);
  } else if (auto* number = std::get_if<Number>(&value.data)) {
    wipe_string(number->literal);
  } else if (Array* array = value.as_array()) {
    for (auto& item : *array) wipe_strings(item);
  } else if (Object* object = value.as_object()) {
    for (auto& member : *object) {
      wipe_string(member.key);
      wipe_strings(member.value);
    }
  }
}

}  // namespace orv::json
