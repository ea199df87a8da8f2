// Readers shared by the two settings files, the hand-written provider settings
// and the saved preferences, on top of the strict JSON records.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local-providers/core/json.hpp"

namespace orv::settings_json {

// An object of text pairs, or an empty map when the field is absent; a
// repeated key keeps its later value. Anything but an object fails with `not_object`.
inline std::expected<std::map<std::string, std::string>, json::ReadError> read_text_map(const json::Value* value,
                                                                                       std::string_view not_object) {
  std::map<std::string, std::string> map;
  if (value == nullptr) return map;
  const auto* members = json::object_members(*value);
  if (members == nullptr) return std::unexpected(std::string(not_object));
  for (const auto& member : *members) {
    auto text = json::read_string(member.value);
    if (!text) return std::unexpected(std::move(text.error()));
    map.insert_or_assign(member.key, std::move(*text));
  }
  return map;
}

// The first fields of a matched record, each a required text, into `targets` in order.
inline std::expected<void, json::ReadError> read_texts(std::span<const json::Value* const> fields,
                                                      std::span<std::string* const> targets) {
  for (std::size_t i = 0; i < targets.size(); ++i) {
    auto text = json::read_string(*fields[i]);
    if (!text) return std::unexpected(std::move(text.error()));
    *targets[i] = std::move(*text);
  }
  return {};
}

// An array of records, each read by `read(item)` (an expected Record), or an
// empty list when the field is absent. Anything but an array fails with `not_array`.
template <class Record, class Read>
std::expected<std::vector<Record>, json::ReadError> read_list(const json::Value* value, std::string_view not_array,
                                                              Read read) {
  std::vector<Record> list;
  if (value == nullptr) return list;
  const auto* items = value->as_array();
  if (items == nullptr) return std::unexpected(std::string(not_array));
  for (const auto& item : *items) {
    auto record = read(item);
    if (!record) return std::unexpected(std::move(record.error()));
    list.push_back(std::move(*record));
  }
  return list;
}

}  // namespace orv::settings_json
