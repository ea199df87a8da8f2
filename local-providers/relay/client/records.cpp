/*
 * Turns JSON text into the typed records of the relay client. Each of the two entry readers parses
 * its text strictly into a json::Value tree first. read_server_frame then moves the strings of a
 * request or cancel frame out of its tree, while read_plaintext tries an opened body as a turn, a
 * browser call and a workspace call in that order. Below them, one small reader per record matches
 * the members against a field list and checks each value, and the first refusal ends that reading
 * with a ReadError. The name tables tie wire names to enum values and variant positions, so their
 * order is part of the protocol.
 */
#include "local-providers/relay/client/records.hpp"

#include <array>
#include <limits>

#include "local-providers/core/secret.hpp"

namespace orv::relay {
namespace {

using json::FieldSpec;
using json::Value;

// Inclusive upper bounds for json::read_unsigned. A number that passed with kU32Max fits 32 bits,
// which is why the casts to uint32_t below lose nothing.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Gives the error half alone, so a reader of any result type can return it directly. The texts
// used in these readers are fixed wording and quote nothing from the input.
std::unexpected<ReadError> refuse(std::string text) { return std::unexpected(std::move(text)); }

// Removes the decoded texts of a tree from memory before it is released; the
// tree of an opened body holds the request's contents.
void wipe_tree(Value& value) noexcept {
  // The walk goes depth first and overwrites each string where it lies. Nulls and booleans match
  // no branch, since they hold no text.
  if (auto* text = value.as_string()) {
    wipe_string(*text);
  } else if (auto* array = value.as_array()) {
    for (auto& item : *array) wipe_tree(item);
  } else if (auto* object = value.as_object()) {
    for (auto& member : *object) {
      // Keys come from the sender just as values do, so they are wiped as well.
      wipe_string(member.key);
      wipe_tree(member.value);
    }
  } else if (auto* number = std::get_if<json::Number>(&value.data)) {
    // A number keeps its source digits as a string, which would otherwise stay behind in freed
    // memory.
    wipe_string(number->literal);
  }
}

// Ties the wipe to scope exit, so each return path gets it, refusals included. It holds a
// reference, so it must be declared after the tree it guards: locals are destroyed in reverse
// order, and the wipe then runs while the tree is still alive.
struct TreeWiper {
  Value& tree;
  ~TreeWiper() { wipe_tree(tree); }
};

// Takes the slot pointer from match_record as it is; a null pointer becomes a refusal here instead
// of a dereference. The text returned is separate from the tree, so it outlives the wipe.
ReadResult<std::string> required_text(const Value* value) {
  if (value == nullptr) return refuse("a required text is missing");
  return json::read_string(*value);
}

// Two layers of result: a null slot is a success holding nullopt, while a value that is present
// but is no readable string is an error. Callers must check the outer layer before they use the
// inner one.
ReadResult<std::optional<std::string>> optional_text(const Value* value) {
  if (value == nullptr) return std::optional<std::string>();
  auto text = json::read_string(*value);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

// Same layering as optional_text. A number above 4294967295 is refused, not cut down to its low 32
// bits.
ReadResult<std::optional<std::uint32_t>> optional_u32(const Value* value) {
  if (value == nullptr) return std::optional<std::uint32_t>();
  auto number = json::read_unsigned(*value, kU32Max);
  if (!number) return std::unexpected(std::move(number.error()));
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*number));
}

// The fallback stands in for a null slot alone. A number that was sent is kept even if it is 0,
// and a bad one is refused rather than replaced.
ReadResult<std::uint32_t> defaulted_u32(const Value* value, std::uint32_t fallback) {
  if (value == nullptr) return fallback;
  auto number = json::read_unsigned(*value, kU32Max);
  if (!number) return std::unexpected(std::move(number.error()));
  return static_cast<std::uint32_t>(*number);
}

// The position of the name in the table becomes the enum value, so a table must list its names in
// the order of the enumerators, counted from 0. For example "assistant" is found at i = 2 in
// kRoleNames and gives ChatRole::Assistant. With std::size_t as Enum the result is the plain
// position, which read_tool_call uses.
template <class Enum, std::size_t N>
ReadResult<Enum> read_enum(const Value& value, const std::array<std::string_view, N>& names, std::string_view what) {
  auto name = json::read_enum_name(value);
  if (!name) return std::unexpected(std::move(name.error()));
  for (std::size_t i = 0; i < N; ++i)
    if (*name == names[i]) return static_cast<Enum>(i);
  return refuse(std::string(what) + " is not one of its names");
}

constexpr std::array<std::string_view, 3> kRoleNames = {"system", "user", "assistant"};
// Checks the table against the wire names at compile time: reordering either one stops the build
// instead of silently swapping roles.
static_assert(kRoleNames[0] == chat_role_wire_name(ChatRole::System) &&
              kRoleNames[1] == chat_role_wire_name(ChatRole::User) &&
              kRoleNames[2] == chat_role_wire_name(ChatRole::Assistant));
// The two tables below have no such check, so their order must be kept in step with SearchMode and
// ScrollDirection by hand.
constexpr std::array<std::string_view, 2> kModeNames = {"files", "text"};
constexpr std::array<std::string_view, 2> kDirectionNames = {"up", "down"};
// Positions here serve three uses: the value of AgentTool, the alternative of AgentCall::input,
// and the number a sender may write in place of a name. Moving "local_exec" from position 5 would
// change all three.
constexpr std::array<std::string_view, 6> kAgentToolNames = {"local_list_files", "local_search_files",
                                                             "local_read_file",  "local_write_file",
                                                             "local_edit_file",  "local_exec"};
// Follows the same rule for BrowserTool and BrowserCall::input, with positions 0 to 6.
constexpr std::array<std::string_view, 7> kBrowserToolNames = {"browser_navigate",   "browser_click",
                                                               "browser_type",       "browser_scroll",
                                                               "browser_screenshot", "browser_read_dom",
                                                               "browser_wait"};

// Evaluates the expression once and leaves the whole result in `var`, so the value is reached as
// `*var`. It expands to two statements, one of them a declaration: it needs a braced block of its
// own, and a name can be used once per scope.
#define ORV_TRY(var, expr)                                     \
  auto var = (expr);                                           \
  if (!var) return std::unexpected(std::move(var.error()))

// ---- Frames ----

ReadResult<std::string> take_text(Value& value) {
  // Moves the string out and leaves the tree's value hollow, so each value may be taken once. That
  // suits frames, whose tree is dropped after the reading.
  if (auto* text = value.as_string()) return std::move(*text);
  return refuse("a frame field is not a string");
}

enum class Tag { Request, Cancel };

ReadResult<Tag> read_tag(const Value& value) {
  const std::string* text = value.as_string();
  if (text == nullptr) return refuse("the frame's type is not a string");
  if (*text == "request") return Tag::Request;
  if (*text == "cancel") return Tag::Cancel;
  return refuse("the frame's type is unknown");
}

// Keys may come in any order, so the loop only records where each value stands, and the checks
// that depend on the type wait until all members were seen.
ReadResult<ServerFrame> frame_from_object(json::Object& members) {
  std::optional<Tag> tag;
  Value* id = nullptr;
  Value* enc = nullptr;
  Value* ct = nullptr;
  std::size_t others = 0;
  for (auto& member : members) {
    if (member.key == "type") {
      if (tag) return refuse("the frame's type stands twice");
      ORV_TRY(read, read_tag(member.value));
      tag = *read;
      continue;
    }
    // Points at the local pointer that belongs to the key. A slot that is already filled means the
    // key was repeated.
    Value** slot = member.key == "id" ? &id : member.key == "enc" ? &enc : member.key == "ct" ? &ct : nullptr;
    if (slot == nullptr) return refuse("the frame has an unknown key");
    if (*slot != nullptr) return refuse("a frame key stands twice");
    *slot = &member.value;
    // Counts id, enc and ct, but not type. A cancel frame must end at exactly 1: with an added
    // "enc" the count is 2 and the frame is refused.
    ++others;
  }
  if (!tag) return refuse("the frame has no type");
  if (id == nullptr) return refuse("the frame has no id");
  ORV_TRY(id_text, take_text(*id));
  if (*tag == Tag::Cancel) {
    if (others != 1) return refuse("a cancel frame has a key of a request");
    return ServerFrame{ServerFrame::Cancel{std::move(*id_text)}};
  }
  // No count is needed for a request: unknown and repeated keys were refused in the loop, so three
  // filled slots are the whole frame.
  if (enc == nullptr || ct == nullptr) return refuse("a request frame lacks a key");
  ORV_TRY(enc_text, take_text(*enc));
  ORV_TRY(ct_text, take_text(*ct));
  return ServerFrame{ServerFrame::Request{std::move(*id_text), std::move(*enc_text), std::move(*ct_text)}};
}

// The positional form is [type, id] for a cancel and [type, id, enc, ct] for a request. The length
// is checked before any element past the first is touched.
ReadResult<ServerFrame> frame_from_array(json::Array& items) {
  if (items.empty()) return refuse("the frame has no type");
  ORV_TRY(tag, read_tag(items[0]));
  if (*tag == Tag::Cancel) {
    if (items.size() != 2) return refuse("a cancel frame has the wrong number of elements");
    ORV_TRY(id, take_text(items[1]));
    return ServerFrame{ServerFrame::Cancel{std::move(*id)}};
  }
  if (items.size() != 4) return refuse("a request frame has the wrong number of elements");
  ORV_TRY(id, take_text(items[1]));
  ORV_TRY(enc, take_text(items[2]));
  ORV_TRY(ct, take_text(items[3]));
  return ServerFrame{ServerFrame::Request{std::move(*id), std::move(*enc), std::move(*ct)}};
}

// ---- Chat turns ----

ReadResult<ChatMessage> read_chat_message(const Value& value) {
  static constexpr FieldSpec kFields[] = {{"role"}, {"content"}};
  ORV_TRY(fields, json::match_record(value, kFields, "ChatMessage"));
  // The slot is dereferenced without a test. This relies on match_record refusing a record that
  // lacks a field listed by name alone, and the other readers lean on the same promise.
  ORV_TRY(role, read_enum<ChatRole>(*(*fields)[0], kRoleNames, "the role"));
  ORV_TRY(content, required_text((*fields)[1]));
  return ChatMessage{*role, std::move(*content)};
}

// ---- Tool inputs ----

ReadResult<ListInput> read_list_input(const Value& value) {
  static constexpr FieldSpec kFields[] = {{"workspace", true, false}, {"path", false, true}};
  ORV_TRY(f, json::match_record(value, kFields, "ListInput"));
  ORV_TRY(workspace, optional_u32((*f)[0]));
  ListInput input{*workspace, {}};
  // Without a path the input keeps an empty string, and the request is still accepted.
  if ((*f)[1] != nullptr) {
    ORV_TRY(path, json::read_string(*(*f)[1]));
    input.path = std::move(*path);
  }
  return input;
}

ReadResult<SearchInput> read_search_input(const Value& value) {
  static constexpr FieldSpec kFields[] = {{"workspace", true, false}, {"query"}, {"mode"}};
  ORV_TRY(f, json::match_record(value, kFields, "SearchInput"));
  ORV_TRY(workspace, optional_u32((*f)[0]));
  ORV_TRY(query, required_text((*f)[1]));
  ORV_TRY(mode, read_search_mode(*(*f)[2]));
  return SearchInput{*workspace, std::move(*query), *mode};
}

ReadResult<PathInput> read_path_input(const Value& value) {
  static constexpr FieldSpec kFields[] = {{"workspace", true, false}, {"path"}};
  ORV_TRY(f, json::match_record(value, kFields, "PathInput"));
  ORV_TRY(workspace, optional_u32((*f)[0]));
  ORV_TRY(path, required_text((*f)[1]));
  return PathInput{*workspace, std::move(*path)};
}

ReadResult<WriteInput> read_write_input(const Value& value) {
  static constexpr FieldSpec kFields[] = {
      {"workspace", true, false}, {"path"}, {"content"}, {"base_sha256", true, false}};
  ORV_TRY(f, json::match_record(value, kFields, "WriteInput"));
  ORV_TRY(workspace, optional_u32((*f)[0]));
  ORV_TRY(path, required_text((*f)[1]));
  ORV_TRY(content, required_text((*f)[2]));
  // A write may come without a base hash and then carries nullopt; read_edit_input demands one
  // through required_text.
  ORV_TRY(base, optional_text((*f)[3]));
  return WriteInput{*workspace, std::move(*path), std::move(*content), std::move(*base)};
}

ReadResult<EditInput> read_edit_input(const Value& value) {
  static constexpr FieldSpec kFields[] = {
      {"workspace", true, false}, {"path"}, {"base_sha256"}, {"old_text"}, {"new_text"}};
  ORV_TRY(f, json::match_record(value, kFields, "EditInput"));
  ORV_TRY(workspace, optional_u32((*f)[0]));
  ORV_TRY(path, required_text((*f)[1]));
  ORV_TRY(base, required_text((*f)[2]));
  ORV_TRY(old_text, required_text((*f)[3]));
  ORV_TRY(new_text, required_text((*f)[4]));
  return EditInput{*workspace, std::move(*path), std::move(*base), std::move(*old_text), std::move(*new_text)};
}

ReadResult<ExecInput> read_exec_input(const Value& value) {
  static constexpr FieldSpec kFields[] = {{"workspace", true, false}, {"command"}, {"timeout_seconds", true, false}};
  ORV_TRY(f, json::match_record(value, kFields, "ExecInput"));
  ORV_TRY(workspace, optional_u32((*f)[0]));
  ORV_TRY(command, required_text((*f)[1]));
  ExecInput input{*workspace, std::move(*command), std::nullopt};
  if ((*f)[2] != nullptr) {
    // Takes the full 64-bit range and passes the number on as sent. A null slot leaves nullopt, so
    // later code can tell "not given" from 0.
    ORV_TRY(seconds, json::read_unsigned(*(*f)[2], kU64Max));
    input.timeout_seconds = *seconds;
  }
  return input;
}

ReadResult<NavigateInput> read_navigate_input(const Value& value) {
  static constexpr FieldSpec kFields[] = {{"url"}};
  ORV_TRY(f, json::match_record(value, kFields, "NavigateInput"));
  ORV_TRY(url, required_text((*f)[0]));
  return NavigateInput{std::move(*url)};
}

ReadResult<SelectorInput> read_selector_input(const Value& value) {
  static constexpr FieldSpec kFields[] = {{"selector"}};
  ORV_TRY(f, json::match_record(value, kFields, "SelectorInput"));
  ORV_TRY(selector, required_text((*f)[0]));
  return SelectorInput{std::move(*selector)};
}

ReadResult<TypeInput> read_type_input(const Value& value) {
  static constexpr FieldSpec kFields[] = {{"selector"}, {"text"}, {"submit", false, true}};
  ORV_TRY(f, json::match_record(value, kFields, "TypeInput"));
  ORV_TRY(selector, required_text((*f)[0]));
  ORV_TRY(text, required_text((*f)[1]));
  // Submit starts as false and changes only when the sender gave a value.
  TypeInput input{std::move(*selector), std::move(*text), false};
  if ((*f)[2] != nullptr) {
    ORV_TRY(submit, json::read_bool(*(*f)[2]));
    input.submit = *submit;
  }
  return input;
}

ReadResult<ScrollInput> read_scroll_input(const Value& value) {
  static constexpr FieldSpec kFields[] = {{"direction"}, {"pixels", false, true}};
  ORV_TRY(f, json::match_record(value, kFields, "ScrollInput"));
  ORV_TRY(direction, read_enum<ScrollDirection>(*(*f)[0], kDirectionNames, "the scroll direction"));
  // The distance is unsigned and the direction carries the sign; 600 applies when pixels is left
  // out.
  ORV_TRY(pixels, defaulted_u32((*f)[1], 600));
  return ScrollInput{*direction, *pixels};
}

ReadResult<EmptyInput> read_empty_input(const Value& value) {
  // The match against an empty field list is made for its refusals alone; `f` is not used after
  // the check.
  ORV_TRY(f, json::match_record(value, std::span<const FieldSpec>(), "Empty"));
  return EmptyInput{};
}

ReadResult<ReadInput> read_read_input(const Value& value) {
  static constexpr FieldSpec kFields[] = {{"selector", true, true}, {"max_bytes", false, true}};
  ORV_TRY(f, json::match_record(value, kFields, "ReadInput"));
  ORV_TRY(selector, optional_text((*f)[0]));
  // The default is 32768 bytes, that is 32 KiB. A larger number is accepted here up to the 32-bit
  // maximum.
  ORV_TRY(max_bytes, defaulted_u32((*f)[1], 32768));
  return ReadInput{std::move(*selector), *max_bytes};
}

ReadResult<WaitInput> read_wait_input(const Value& value) {
  static constexpr FieldSpec kFields[] = {{"selector", true, true}, {"timeout_ms", false, true}};
  ORV_TRY(f, json::match_record(value, kFields, "WaitInput"));
  ORV_TRY(selector, optional_text((*f)[0]));
  ORV_TRY(timeout, defaulted_u32((*f)[1], 2000));
  return WaitInput{std::move(*selector), *timeout};
}

template <class Variant, std::size_t I = 0>
ReadResult<Variant> read_input_at(std::size_t index, const Value& value) {
  if constexpr (I == std::variant_size_v<Variant>) {
    return refuse("the tool is unknown");
  } else {
    if (index != I) return read_input_at<Variant, I + 1>(index, value);
    using Input = std::variant_alternative_t<I, Variant>;
    // Starts out as a success holding a default Input. Every alternative of the variant therefore
    // needs its own branch below; a type without one would come back as that default with its JSON
    // never looked at.
    ReadResult<Input> input;
    if constexpr (std::is_same_v<Input, ListInput>) input = read_list_input(value);
    else if constexpr (std::is_same_v<Input, SearchInput>) input = read_search_input(value);
    else if constexpr (std::is_same_v<Input, PathInput>) input = read_path_input(value);
    else if constexpr (std::is_same_v<Input, WriteInput>) input = read_write_input(value);
    else if constexpr (std::is_same_v<Input, EditInput>) input = read_edit_input(value);
    else if constexpr (std::is_same_v<Input, ExecInput>) input = read_exec_input(value);
    else if constexpr (std::is_same_v<Input, NavigateInput>) input = read_navigate_input(value);
    else if constexpr (std::is_same_v<Input, SelectorInput>) input = read_selector_input(value);
    else if constexpr (std::is_same_v<Input, TypeInput>) input = read_type_input(value);
    else if constexpr (std::is_same_v<Input, ScrollInput>) input = read_scroll_input(value);
    else if constexpr (std::is_same_v<Input, EmptyInput>) input = read_empty_input(value);
    else if constexpr (std::is_same_v<Input, ReadInput>) input = read_read_input(value);
    else if constexpr (std::is_same_v<Input, WaitInput>) input = read_wait_input(value);
    if (!input) return std::unexpected(std::move(input.error()));
    // Builds the variant by position rather than by type, so the alternative held always equals
    // the tool's position.
    return Variant(std::in_place_index<I>, std::move(*input));
  }
}

// The envelope {"tool", "input"} (either order, each once, nothing else) or
// [tool name or position, input].
template <class Variant, std::size_t N>
ReadResult<Variant> read_tool_call(const Value& value, const std::array<std::string_view, N>& names) {
  // Compares the counts only; that names and alternatives stand in the same order is up to whoever
  // edits them.
  static_assert(N == std::variant_size_v<Variant>);
  const Value* tool = nullptr;
  const Value* input = nullptr;
  std::size_t index = 0;
  if (const auto* members = value.as_object()) {
    for (const auto& member : *members) {
      const Value** slot = member.key == "tool" ? &tool : member.key == "input" ? &input : nullptr;
      if (slot == nullptr) return refuse("a tool call has an unknown key");
      if (*slot != nullptr) return refuse("a tool call key stands twice");
      *slot = &member.value;
    }
    if (tool == nullptr) return refuse("the tool is missing");
    // This tests for a missing key. An explicit null is still a value and goes on to the tool's
    // own reader.
    if (input == nullptr) return refuse("the tool's input is missing");
    ORV_TRY(position, read_enum<std::size_t>(*tool, names, "the tool"));
    index = *position;
  } else if (const auto* items = value.as_array()) {
    if (items->size() != 2) return refuse("a tool call array needs two elements");
    tool = &(*items)[0];
    input = &(*items)[1];
    if (const auto* name = tool->as_string()) {
      // N is one past the last valid position and so marks "not found" during the search.
      index = N;
      for (std::size_t i = 0; i < N; ++i)
        if (*name == names[i]) index = i;
      if (index == N) return refuse("the tool is unknown");
    } else if (tool->as_number() != nullptr) {
      // The bound is inclusive: with the seven browser tools, 6 is the highest position accepted.
      // The index handed to read_input_at is thus below N in each branch.
      ORV_TRY(position, json::read_unsigned(*tool, N - 1));
      index = static_cast<std::size_t>(*position);
    } else {
      return refuse("the tool is neither a name nor a position");
    }
  } else {
    return refuse("a tool call is neither an object nor an array");
  }
  return read_input_at<Variant>(index, *input);
}

}  // namespace

std::string_view chat_role_name(ChatRole role) noexcept { return chat_role_wire_name(role); }
// This and the name functions after it index the table without a bounds check, so the argument
// must be one of the enum's declared values.
std::string_view search_mode_name(SearchMode mode) noexcept { return kModeNames[static_cast<std::size_t>(mode)]; }
std::string_view scroll_direction_name(ScrollDirection direction) noexcept {
  return kDirectionNames[static_cast<std::size_t>(direction)];
}
std::string_view agent_tool_name(AgentTool tool) noexcept { return kAgentToolNames[static_cast<std::size_t>(tool)]; }
std::string_view browser_tool_name(BrowserTool tool) noexcept {
  return kBrowserToolNames[static_cast<std::size_t>(tool)];
}

// For a mode held as plain text; read_search_mode does the same for a JSON value. Both use
// kModeNames and refuse with the same words.
ReadResult<SearchMode> search_mode_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kModeNames.size(); ++i)
    if (name == kModeNames[i]) return static_cast<SearchMode>(i);
  return refuse("the search mode is not one of its names");
}

ReadResult<SearchMode> read_search_mode(const Value& value) {
  return read_enum<SearchMode>(value, kModeNames, "the search mode");
}

ReadResult<ServerFrame> read_server_frame(std::string_view text) {
  // The tree stays mutable because the frame readers move their strings out of it.
  ORV_TRY(tree, json::parse_strict(text));
  if (auto* members = tree->as_object()) return frame_from_object(*members);
  if (auto* items = tree->as_array()) return frame_from_array(*items);
  return refuse("a frame is neither an object nor an array");
}

ReadResult<TurnRequest> read_turn_request(const Value& value) {
  static constexpr FieldSpec kFields[] = {{"provider"}, {"model"}, {"messages"}, {"max_output_bytes"}};
  ORV_TRY(f, json::match_record(value, kFields, "TurnRequest"));
  ORV_TRY(provider, required_text((*f)[0]));
  ORV_TRY(model, required_text((*f)[1]));
  // Unlike the texts, the array has no helper, so its kind is checked here. An empty array passes
  // and gives a turn with no messages, while one bad message refuses the whole turn.
  const auto* items = (*f)[2]->as_array();
  if (items == nullptr) return refuse("the messages are not an array");
  std::vector<ChatMessage> messages;
  messages.reserve(items->size());
  for (const auto& item : *items) {
    ORV_TRY(message, read_chat_message(item));
    messages.push_back(std::move(*message));
  }
  ORV_TRY(limit, json::read_unsigned(*(*f)[3], kU64Max));
  return TurnRequest{std::move(*provider), std::move(*model), std::move(messages), *limit};
}

ReadResult<BrowserCall> read_browser_call(const Value& value) {
  // The variant type is taken from the record's own field, so adding an alternative there without
  // a name in the table fails the static_assert in read_tool_call.
  ORV_TRY(input, (read_tool_call<decltype(BrowserCall::input)>(value, kBrowserToolNames)));
  return BrowserCall{std::move(*input)};
}

ReadResult<AgentCall> read_agent_call(const Value& value) {
  ORV_TRY(input, (read_tool_call<decltype(AgentCall::input)>(value, kAgentToolNames)));
  return AgentCall{std::move(*input)};
}

ReadResult<Plaintext> read_plaintext(std::string_view body) {
  ORV_TRY(tree, json::parse_strict(body));
  // Placed before the attempts so that the tree is wiped after success and refusal alike. The
  // readers take the tree as const, so a failed attempt leaves it whole for the next one.
  const TreeWiper wiper{*tree};
  // The body carries no tag for its kind; the first reader that accepts it decides.
  // {"tool":"local_exec",…} fails as a turn and as a browser call, then matches position 5 of the
  // workspace tools. The order matters for arrays that give a position: [1, input] becomes a
  // workspace call only if the input does not fit browser tool 1.
  if (auto turn = read_turn_request(*tree)) return Plaintext(std::in_place_index<0>, std::move(*turn));
  if (auto browser = read_browser_call(*tree)) return Plaintext(std::in_place_index<1>, std::move(*browser));
  if (auto agent = read_agent_call(*tree)) return Plaintext(std::in_place_index<2>, std::move(*agent));
  // The separate reasons of the three attempts are dropped, since none of them says which kind the
  // sender meant.
  return refuse("the body is neither a turn request, a browser call nor a workspace call");
}

#undef ORV_TRY

}  // namespace orv::relay
