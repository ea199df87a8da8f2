/*
 * Turns the result of a workspace call into a JSON object by visiting the variant with one
 * overload per result type. Lists are built first through the per-entry helpers and then moved
 * into the object. Boost.JSON objects keep insertion order, so the order of the assignments is the
 * order on the wire, and a new key has to be inserted at its sorted place.
 */
#include "app/workspace/agent/agent_result.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace orv::workspace {
namespace {

namespace json = boost::json;

// Tests presence, not the value: an exit code of 0 is written as 0 and an absent one as null. The
// key is there in both cases.
template <class T>
json::value optional_value(const std::optional<T>& value) {
  if (!value) return nullptr;
  return json::value(*value);
}

json::value entry_value(const ListingEntry& entry) {
  json::object out;
  // The character is written as a text of length one, so 'x' becomes "x".
  out["git"] = entry.git ? json::value(std::string(1, *entry.git)) : json::value(nullptr);
  out["kind"] = entry_kind_name(entry.kind);
  out["link"] = entry.link;
  out["name"] = entry.name;
  out["path"] = entry.path;
  out["sensitive"] = entry.sensitive;
  out["size_bytes"] = optional_value(entry.size_bytes);
  return out;
}

json::value hit_value(const SearchHit& hit) {
  json::object out;
  out["line"] = optional_value(hit.line);
  out["path"] = hit.path;
  out["text"] = optional_value(hit.text);
  return out;
}

// Every object below is filled in byte order of its keys.
struct ToValue {
  json::value operator()(const Listing& listing) const {
    json::array entries;
    // An empty listing still gives an "entries" array, just with no elements.
    entries.reserve(listing.entries.size());
    for (const auto& entry : listing.entries) entries.push_back(entry_value(entry));
    json::object out;
    out["entries"] = std::move(entries);
    out["path"] = listing.path;
    out["truncated"] = listing.truncated;
    out["type"] = "listing";
    return out;
  }
  json::value operator()(const SearchResult& search) const {
    json::array hits;
    hits.reserve(search.hits.size());
    for (const auto& hit : search.hits) hits.push_back(hit_value(hit));
    json::object out;
    out["hits"] = std::move(hits);
    out["truncated"] = search.truncated;
    out["type"] = "search";
    return out;
  }
  json::value operator()(const FileContent& file) const {
    json::object out;
    out["binary"] = file.binary;
    out["content"] = optional_value(file.content);
    out["path"] = file.path;
    out["sha256"] = optional_value(file.sha256);
    out["size_bytes"] = file.size_bytes;
    out["truncated"] = file.truncated;
    out["type"] = "file";
    return out;
  }
  json::value operator()(const Written& written) const {
    json::object out;
    out["created"] = written.created;
    out["path"] = written.path;
    out["sha256"] = written.sha256;
    out["size_bytes"] = written.size_bytes;
    out["type"] = "written";
    return out;
  }
  json::value operator()(const ExecResult& exec) const {
    json::object out;
    // Null here and "timed_out" are filled from separate fields; neither is derived from the
    // other.
    out["exit_code"] = optional_value(exec.exit_code);
    out["stderr"] = exec.stderr_text;
    out["stdout"] = exec.stdout_text;
    out["timed_out"] = exec.timed_out;
    out["truncated"] = exec.truncated;
    out["type"] = "exec";
    return out;
  }
};

}  // namespace

// std::visit needs an overload for each alternative, so a type added to AgentResult does not
// compile until ToValue handles it.
boost::json::value agent_result_value(const AgentResult& result) { return std::visit(ToValue{}, result); }

}  // namespace orv::workspace
